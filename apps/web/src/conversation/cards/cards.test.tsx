import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { PendingApproval } from '../../engine/tools/approvalDesk';
import type { PendingQuestion } from '../../engine/tools/brokers';
import { ApprovalCard } from './ApprovalCard';
import { DecisionBars, type DecisionBarsProps } from './DecisionBars';
import { PendingQuestionCard } from './PendingQuestionCard';
import { formatQuestionCountdown, originLabel, unescapeDisplay } from './cardText';

const NOW = 1_700_000_000_000;

const approval = (over: Partial<PendingApproval> = {}): PendingApproval => ({
  callId: 'call-1',
  approvalId: 'ap-1',
  command: 'npm test',
  approvalKind: 'shell',
  origin: 'main',
  askedAt: NOW,
  expiresAt: NOW + 300_000,
  ...over,
});

const question = (over: Partial<PendingQuestion> = {}): PendingQuestion => ({
  id: 'q1',
  question: 'Какой порт?',
  options: [
    { id: 'a', label: '8080' },
    { id: 'b', label: '3000' },
  ],
  allowText: false,
  askedAt: NOW,
  expiresAt: NOW + 600_000,
  origin: 'main',
  ...over,
});

const noop = () => {};

// The bars with nothing pending, inside a workspace, on the test clock; each test sets what it checks.
const bars = (over: Partial<DecisionBarsProps> = {}) => (
  <DecisionBars
    approvals={[]}
    questions={[]}
    workspaceSelected
    onAllow={noop}
    onDeny={noop}
    onAnswer={noop}
    now={NOW}
    {...over}
  />
);

describe('card texts', () => {
  it('undoes escapes in at most two passes', () => {
    expect(unescapeDisplay('echo a\\nb \\"q\\" \\u0041\\t.')).toBe('echo a\nb "q" A\t.');
    // A doubly escaped quote takes both passes; a third level stays.
    expect(unescapeDisplay('say \\\\"hi\\\\"')).toBe('say "hi"');
    expect(unescapeDisplay('\\\\\\\\"')).toBe('\\\\"');
  });

  it('names the origin and counts down', () => {
    expect(originLabel('main', undefined)).toBe('сессия');
    expect(originLabel('subagent', '## **Проверить**  `тесты`\n- сразу')).toBe('субагент: Проверить тесты сразу');
    expect(originLabel('subagent', '## **')).toBe('субагент');
    expect(formatQuestionCountdown(NOW + 61_000, NOW)).toBe('1:01');
    expect(formatQuestionCountdown(NOW + 65_900, NOW)).toBe('1:05');
    expect(formatQuestionCountdown(NOW - 5, NOW)).toBe('0:00');
  });
});

describe('ApprovalCard', () => {
  it('asks about a command with the time left, its keys and "Всегда"', () => {
    const onAllow = vi.fn();
    const onAlways = vi.fn();
    const { container } = render(
      <ApprovalCard
        entry={approval({ command: 'ls\\n-la' })}
        approvalNow={NOW}
        onAllow={onAllow}
        onDeny={noop}
        onAllowAlways={onAlways}
        allowKey="Ctrl+Y"
        denyKey="Ctrl+⌫"
      />,
    );
    expect(container.querySelector('[data-kind="command"]')).not.toBeNull();
    expect(screen.getByText('Агент хочет выполнить команду')).toBeTruthy();
    expect(container.querySelector('.decision-command-text')?.textContent).toBe('ls\n-la');
    expect(screen.getByText('осталось 5:00')).toBeTruthy();
    const allow = screen.getByRole('button', { name: 'Разрешить действие: ls\n-la' });
    expect(allow.getAttribute('aria-keyshortcuts')).toBe('Meta+Y Control+Y');
    expect(allow.textContent).toBe('РазрешитьCtrl+Y');
    fireEvent.click(allow);
    expect(onAllow).toHaveBeenCalledWith('call-1');
    fireEvent.click(screen.getByRole('button', { name: 'Разрешать всегда в этом проекте: ls\n-la' }));
    expect(onAlways).toHaveBeenCalledWith('call-1');
  });

  it('never offers "Всегда" for a write, and shows its diff', () => {
    const preview = { path: 'src/a.ts', before: 'a\n', after: 'b\n' };
    const { container } = render(
      <ApprovalCard
        entry={approval({ approvalKind: 'shell', preview, command: 'write src/a.ts' })}
        approvalNow={NOW}
        onAllow={noop}
        onDeny={noop}
        onAllowAlways={noop}
      />,
    );
    expect(screen.getByText('Агент хочет изменить файл')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Разрешать всегда/ })).toBeNull();
    expect(screen.getByText('src/a.ts · +1 −1')).toBeTruthy();
    expect(container.querySelector('.decision-prompt')).toBeNull();
    expect(container.querySelector('.dsh-tool-fix-diff')).not.toBeNull();
  });

  it('reports a lapse once the controller takes it, and again while it refuses', () => {
    const onExpire = vi.fn().mockReturnValueOnce(false).mockReturnValue(true);
    const entry = approval({ expiresAt: NOW });
    const { rerender } = render(
      <ApprovalCard entry={entry} approvalNow={NOW} onAllow={noop} onDeny={noop} onExpire={onExpire} />,
    );
    expect(screen.getByText('истёк')).toBeTruthy();
    expect(onExpire).toHaveBeenCalledTimes(1);
    rerender(<ApprovalCard entry={entry} approvalNow={NOW + 1000} onAllow={noop} onDeny={noop} onExpire={onExpire} />);
    rerender(<ApprovalCard entry={entry} approvalNow={NOW + 2000} onAllow={noop} onDeny={noop} onExpire={onExpire} />);
    expect(onExpire).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('button', { name: 'Разрешить действие: npm test' })).toHaveProperty('disabled', true);
  });

  it('ticks on its own clock', () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    try {
      render(<ApprovalCard entry={approval({ expiresAt: NOW + 3000 })} onAllow={noop} onDeny={noop} />);
      expect(screen.getByText('осталось 0:03')).toBeTruthy();
      act(() => {
        vi.advanceTimersByTime(3000);
      });
      expect(screen.getByText('истёк')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('PendingQuestionCard', () => {
  it('answers by option and by text, and never lapses without a deadline', () => {
    const onAnswer = vi.fn();
    const { rerender } = render(
      <PendingQuestionCard
        question={question({ allowText: true, noDeadline: true, expiresAt: NOW - 1 })}
        now={NOW}
        text="  "
        onText={noop}
        onAnswer={onAnswer}
      />,
    );
    expect(screen.getByText('без срока')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Ответить «3000»' }));
    expect(onAnswer).toHaveBeenLastCalledWith('q1', 'b');
    expect(screen.getByRole('button', { name: 'Ответить текстом' })).toHaveProperty('disabled', true);
    rerender(
      <PendingQuestionCard
        question={question({ allowText: true })}
        now={NOW}
        text="любой"
        onText={noop}
        onAnswer={onAnswer}
      />,
    );
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Свой ответ' }), { key: 'Enter' });
    expect(onAnswer).toHaveBeenLastCalledWith('q1', { text: 'любой' });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Свой ответ' }), { key: 'Enter', keyCode: 229 });
    expect(onAnswer).toHaveBeenCalledTimes(2);
  });

  it('disables everything once expired', () => {
    render(
      <PendingQuestionCard
        question={question({ expiresAt: NOW })}
        now={NOW + 1}
        text=""
        onText={noop}
        onAnswer={noop}
      />,
    );
    expect(screen.getByText('истёк')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Ответить «8080»' })).toHaveProperty('disabled', true);
  });
});

describe('DecisionBars', () => {
  it('gives the digit keys to the first question only, and to the next once it is answered', () => {
    const onAnswer = vi.fn();
    const both = [question(), question({ id: 'q2', options: [{ id: 'x', label: 'X' }] })];
    const { rerender } = render(bars({ questions: both, onAnswer }));
    expect(screen.getByRole('region', { name: 'Нужен ответ: 2' })).toBeTruthy();
    fireEvent.keyDown(window, { key: '2' });
    expect(onAnswer).toHaveBeenLastCalledWith('q1', 'b');
    fireEvent.keyDown(window, { key: '1', ctrlKey: true });
    expect(onAnswer).toHaveBeenCalledTimes(1);
    rerender(bars({ questions: both.slice(1), onAnswer }));
    fireEvent.keyDown(window, { key: '1' });
    expect(onAnswer).toHaveBeenLastCalledWith('q2', 'x');
  });

  it('ignores digits typed into a field and while an overlay is open', () => {
    const onAnswer = vi.fn();
    render(
      <>
        <input aria-label="поле" />
        {bars({ questions: [question()], onAnswer })}
      </>,
    );
    const field = screen.getByRole('textbox', { name: 'поле' });
    field.focus();
    fireEvent.keyDown(field, { key: '1' });
    field.blur();
    const overlay = document.createElement('div');
    overlay.className = 'quor-overlay';
    overlay.dataset.state = 'open';
    document.body.appendChild(overlay);
    fireEvent.keyDown(window, { key: '1' });
    overlay.remove();
    expect(onAnswer).not.toHaveBeenCalled();
  });

  it('approves the first approval with Ctrl+Y, denies with Ctrl+Backspace, and hides "Всегда" outside a workspace', () => {
    const onAllow = vi.fn();
    const onDeny = vi.fn();
    const entries = [approval(), approval({ callId: 'call-2', command: 'make' })];
    render(
      bars({
        approvals: entries,
        questions: [question()],
        workspaceSelected: false,
        onAllow,
        onDeny,
        onAllowAlways: noop,
      }),
    );
    const bar = screen.getByRole('region', { name: 'Нужно решение: 2' });
    expect(within(bar).queryByRole('button', { name: /Разрешать всегда/ })).toBeNull();
    expect(within(bar).getByTitle('Решение 2 из 2')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'y', ctrlKey: true });
    expect(onAllow).toHaveBeenCalledWith('call-1');
    fireEvent.keyDown(window, { key: 'Backspace', ctrlKey: true });
    expect(onDeny).toHaveBeenCalledWith('call-1');
    expect(screen.getByRole('status').textContent).toBe('Нужен ответ: 1. Нужно решение: 2');
  });

  it('takes the approval keys from inside the composer, where focus stays after sending, without eating typing', () => {
    const onAllow = vi.fn();
    const onDeny = vi.fn();
    render(
      <>
        <div className="composer-capsule">
          <textarea aria-label="задача" defaultValue="" />
        </div>
        <input aria-label="другое поле" />
        {bars({ approvals: [approval()], onAllow, onDeny })}
      </>,
    );
    const composer = screen.getByRole('textbox', { name: 'задача' }) as HTMLTextAreaElement;
    const other = screen.getByRole('textbox', { name: 'другое поле' });
    other.focus();
    fireEvent.keyDown(other, { key: 'y', ctrlKey: true });
    expect(onAllow).not.toHaveBeenCalled();

    composer.focus();
    expect(fireEvent.keyDown(composer, { key: 'y', ctrlKey: true })).toBe(false);
    expect(onAllow).toHaveBeenCalledWith('call-1');
    // With words before the caret Ctrl+Backspace deletes a word: the press is left to the field.
    composer.value = 'проверь тесты';
    composer.setSelectionRange(13, 13);
    expect(fireEvent.keyDown(composer, { key: 'Backspace', ctrlKey: true })).toBe(true);
    expect(onDeny).not.toHaveBeenCalled();
    composer.value = '';
    composer.setSelectionRange(0, 0);
    expect(fireEvent.keyDown(composer, { key: 'Backspace', ctrlKey: true })).toBe(false);
    expect(onDeny).toHaveBeenCalledWith('call-1');
  });

  it('draws attention to a newly pending approval for a moment', () => {
    vi.useFakeTimers();
    try {
      const { rerender, container } = render(bars({ approvals: [approval()] }));
      expect(container.querySelector('[data-attention]')).toBeNull();
      rerender(bars({ approvals: [approval(), approval({ callId: 'new' })] }));
      expect(container.querySelector('[data-attention="true"]')).not.toBeNull();
      act(() => {
        vi.advanceTimersByTime(1600);
      });
      expect(container.querySelector('[data-attention]')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
