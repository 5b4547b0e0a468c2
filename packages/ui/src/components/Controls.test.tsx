import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { ARMED_CONFIRM_TIMEOUT_MS, useArmedConfirm } from '../hooks/use-armed-confirm';
import { Button } from './Button';
import { SegmentedControl } from './SegmentedControl';
import { LoadingPlaceholder } from './Skeleton';
import { Switch } from './Switch';
import { TextField } from './TextField';

describe('Button', () => {
  it('while loading cannot be pressed and shows its spinner before its text', async () => {
    const onClick = vi.fn();
    render(
      <Button loading onClick={onClick} variant="primary">
        Сохранить
      </Button>,
    );
    const button = screen.getByRole('button');
    expect(button).toHaveProperty('disabled', true);
    expect(button.firstElementChild?.className).toBe('quor-btn__spinner');
    expect(button.firstElementChild?.getAttribute('aria-hidden')).toBe('true');
    await userEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
    expect(button.className).toBe('quor-btn quor-btn--primary quor-btn--md quor-motion quor-press');
  });
});

describe('TextField', () => {
  it('names its error in aria-describedby and marks the input invalid', () => {
    render(<TextField label="Ключ" value="" onChange={() => {}} error="Ключ не подходит" />);
    const input = screen.getByLabelText('Ключ');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    const error = screen.getByRole('alert');
    expect(input.getAttribute('aria-describedby')).toBe(error.id);
    expect(error.textContent).toBe('Ключ не подходит');
  });

  it('calls onChange with the text', () => {
    const onChange = vi.fn();
    render(<TextField label="Имя" value="" onChange={onChange} />);
    fireEvent.change(screen.getByLabelText('Имя'), { target: { value: 'Аня' } });
    expect(onChange).toHaveBeenCalledWith('Аня');
  });
});

describe('SegmentedControl and Switch', () => {
  it('a press calls onChange also for the current option', async () => {
    const onChange = vi.fn();
    render(
      <SegmentedControl
        ariaLabel="Вид"
        value="chat"
        onChange={onChange}
        options={[
          { value: 'chat', label: 'Чат' },
          { value: 'timeline', label: 'Ход работы' },
        ]}
      />,
    );
    const current = screen.getByRole('button', { name: 'Чат' });
    expect(current.getAttribute('aria-pressed')).toBe('true');
    await userEvent.click(current);
    await userEvent.click(screen.getByRole('button', { name: 'Ход работы' }));
    expect(onChange.mock.calls).toEqual([['chat'], ['timeline']]);
  });

  it('a switch reports the new value and is named by its label', async () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onChange={onChange} label="Фон" />);
    await userEvent.click(screen.getByRole('switch', { name: 'Фон' }));
    expect(onChange).toHaveBeenCalledWith(true);
  });
});

describe('LoadingPlaceholder', () => {
  it.each<['rows' | 'lines', number | undefined, number]>([
    ['rows', undefined, 4],
    ['lines', undefined, 5],
    ['lines', 8, 8],
  ])('%s with count %s draws %d rows, widths repeating', (shape, count, rows) => {
    const { container } = render(<LoadingPlaceholder shape={shape} count={count} label="Загрузка панели…" />);
    const grid = container.querySelector('.quor-loading__grid')!;
    expect(grid.children).toHaveLength(rows);
    const widths = [...container.querySelectorAll<HTMLElement>('.quor-skeleton')]
      .map((s) => s.style.width)
      .filter((w) => w.endsWith('%'));
    expect(widths[0]).toBe(shape === 'rows' ? '74%' : '100%');
    if (rows > 6) expect(widths[6]).toBe(widths[0]);
    expect(screen.getByRole('status').textContent).toBe('Загрузка панели…');
  });
});

describe('useArmedConfirm', () => {
  it('the first press arms for 5000 ms; a second press in time runs the action once', () => {
    vi.useFakeTimers();
    const action = vi.fn();
    const { result } = renderHook(() => useArmedConfirm());
    act(() => result.current.press(action));
    expect(result.current.armed).toBe(true);
    expect(action).not.toHaveBeenCalled();
    act(() => result.current.press(action));
    expect(action).toHaveBeenCalledOnce();
    expect(result.current.armed).toBe(false);

    act(() => result.current.press(action));
    act(() => {
      vi.advanceTimersByTime(ARMED_CONFIRM_TIMEOUT_MS);
    });
    expect(result.current.armed).toBe(false);
    act(() => result.current.press(action));
    expect(action).toHaveBeenCalledOnce();
    vi.useRealTimers();
  });
});
