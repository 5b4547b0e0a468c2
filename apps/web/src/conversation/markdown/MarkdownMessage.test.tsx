import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { MarkdownMessage } from './MarkdownMessage';
import { copyText } from './copyText';
import { createEnterMotion } from './motion';

afterEach(() => {
  installMatchMedia(() => false);
  vi.useRealTimers();
});

describe('MarkdownMessage', () => {
  it('renders blocks and inline forms as elements, never as HTML', () => {
    const { container } = render(
      <MarkdownMessage
        text={
          '# Head\n\nA **b** `c` [site](https://ex.com) [bad](javascript:alert(1)) <img src=x onerror=alert(1)>\n\n| x | y |\n|:-:|--:|\n| 1 | 2 |'
        }
      />,
    );
    expect(container.querySelector('h1')?.textContent).toBe('Head');
    const link = screen.getByRole('link', { name: 'site' });
    expect(link.getAttribute('href')).toBe('https://ex.com');
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    expect(screen.queryByRole('link', { name: 'bad' })).toBeNull();
    expect(container.textContent).toContain('[bad](javascript:alert(1))');
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.message-inline-code')?.textContent).toBe('c');
    const cells = container.querySelectorAll<HTMLElement>('.message-table td');
    expect([cells[0]!.style.textAlign, cells[1]!.style.textAlign]).toEqual(['center', 'right']);
  });

  it('keys repeated paragraphs apart and keeps settled blocks across a re-render', () => {
    const { container, rerender } = render(<MarkdownMessage text={'same\n\nsame\n\nother'} />);
    const keys = [...container.querySelectorAll('[data-block-key]')].map((el) => el.getAttribute('data-block-key'));
    expect(keys[1]).toBe(`${keys[0]}~1`);
    const first = container.querySelector('p');
    rerender(<MarkdownMessage text={'same\n\nsame\n\nother and more'} />);
    expect(container.querySelector('p')).toBe(first);
  });

  it.each([
    ['```js', (c: HTMLElement) => expect(c.querySelector('.message-code-block code')?.textContent).toBe('')],
    ['text **bo', (c: HTMLElement) => expect(c.querySelector('strong')?.textContent).toBe('bo')],
    ['item\n-', (c: HTMLElement) => expect(c.textContent).toBe('item')],
  ])('repairs the live tail of %j', (text, check) => {
    installMatchMedia(() => true);
    const { container } = render(<MarkdownMessage text={text} live />);
    check(container);
  });

  it('shows the half-written tail as typed once the text settles', () => {
    const { container } = render(<MarkdownMessage text="text **bo" />);
    expect(container.querySelector('strong')).toBeNull();
    expect(container.textContent).toBe('text **bo');
  });

  it('reveals only words that arrive while live, each once, and stops when settled', () => {
    vi.useFakeTimers();
    const { container, rerender } = render(<MarkdownMessage text="Old words here" live />);
    expect(container.querySelectorAll('.gv-word')).toHaveLength(0);
    rerender(<MarkdownMessage text="Old words here and new (ones)," live />);
    const words = [...container.querySelectorAll('.gv-word')].map((el) => el.textContent);
    expect(words).toEqual(['and', 'new', '(ones),']);
    act(() => {
      vi.advanceTimersByTime(600);
    });
    rerender(<MarkdownMessage text="Old words here and new (ones), x" live />);
    expect([...container.querySelectorAll('.gv-word')].map((el) => el.textContent)).toEqual(['x']);
    rerender(<MarkdownMessage text="Old words here and new (ones), x" />);
    act(() => {
      vi.advanceTimersByTime(700);
    });
    expect(container.querySelectorAll('.gv-word')).toHaveLength(0);
  });

  it('marks glued and unusual words flat and reveals nothing under reduced motion', () => {
    const { container, rerender } = render(<MarkdownMessage text="a" live />);
    rerender(<MarkdownMessage text={'a foo**bar** https://x.y/z'} live />);
    const flat = [...container.querySelectorAll('.gv-word--flat')].map((el) => el.textContent);
    expect(flat).toEqual(['foo', 'bar', 'https://x.y/z']);
    installMatchMedia(() => true);
    rerender(<MarkdownMessage text={'a foo**bar** https://x.y/z more'} live />);
    expect(container.querySelectorAll('.gv-word')).toHaveLength(0);
  });

  it('copies a code block and reports the outcome on its button', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'));
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    Object.defineProperty(document, 'execCommand', { configurable: true, value: () => false });
    const { container } = render(<MarkdownMessage text={'```sh\nls -la\n```'} />);
    expect(container.querySelector('pre[aria-label="Блок кода, sh"]')?.textContent).toBe('ls -la');
    const button = screen.getByRole('button', { name: 'Скопировать код' });
    expect(button.textContent).toBe('Копировать');
    await act(async () => {
      fireEvent.click(button);
    });
    expect(writeText).toHaveBeenCalledWith('ls -la');
    expect(button.textContent).toBe('Готово');
    expect(button.getAttribute('aria-label')).toBe('Скопировано');
    await act(async () => {
      fireEvent.click(button);
    });
    expect(button.textContent).toBe('Ошибка');
    expect(button.getAttribute('title')).toBe('Не удалось скопировать текст: denied');
  });
});

describe('copyText', () => {
  it('says why nothing could be copied', async () => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
    Object.defineProperty(document, 'execCommand', { configurable: true, value: () => false });
    expect(await copyText('x')).toEqual({
      ok: false,
      error: 'Браузер отклонил копирование: document.execCommand("copy") вернул false.',
    });
    Object.defineProperty(document, 'execCommand', { configurable: true, value: () => true });
    expect(await copyText('x')).toEqual({ ok: true });
  });
});

describe('createEnterMotion', () => {
  const rows = (n: number) =>
    Array.from({ length: n }, () => {
      const el = document.createElement('div');
      document.body.appendChild(el);
      return el;
    });

  it('animates new live rows of an armed controller once per signature, in document order', async () => {
    let frame: (() => void) | null = null;
    const motion = createEnterMotion({ reducedMotion: () => false, requestFrame: (cb) => (frame = cb) });
    const [a, b, c] = rows(3);
    motion.register(a!, { live: true, signature: 'x' });
    await Promise.resolve();
    expect(a!.hasAttribute('data-gv-enter')).toBe(false);
    motion.arm();
    motion.register(c!, { live: true, signature: 'c' });
    motion.register(b!, { live: true, signature: 'b' });
    await Promise.resolve();
    expect(b!.style.getPropertyValue('--gv-enter-i')).toBe('0');
    expect(c!.style.getPropertyValue('--gv-enter-i')).toBe('1');
    frame!();
    const [d, e] = rows(2);
    motion.register(d!, { live: true, signature: 'b' });
    motion.register(e!, { live: false, signature: 'e' });
    await Promise.resolve();
    expect(d!.hasAttribute('data-gv-enter')).toBe(false);
    expect(e!.hasAttribute('data-gv-enter')).toBe(false);
  });

  it('stays still while held and when more than eight rows arrive in one frame', async () => {
    let clock = 1000;
    const motion = createEnterMotion({ reducedMotion: () => false, now: () => clock, requestFrame: () => {} });
    motion.arm();
    motion.hold(720);
    const [held] = rows(1);
    motion.register(held!, { live: true, signature: 'h' });
    await Promise.resolve();
    expect(held!.hasAttribute('data-gv-enter')).toBe(false);
    clock += 721;
    const many = rows(9);
    many.forEach((el, i) => motion.register(el, { live: true, signature: `m${i}` }));
    await Promise.resolve();
    expect(many.some((el) => el.hasAttribute('data-gv-enter'))).toBe(false);
  });
});
