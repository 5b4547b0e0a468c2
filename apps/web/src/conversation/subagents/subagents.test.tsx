import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { subagentNotice, taskTitle, type SubagentRecord } from './notices';
import { SubagentToasts } from './SubagentToasts';

const worker = (id: string, status: SubagentRecord['status'], result = ''): SubagentRecord => ({
  id,
  task: `## План\nЗадача ${id}`,
  status,
  result,
});

afterEach(() => vi.restoreAllMocks());

describe('subagent notices', () => {
  it('five workers finishing at once show the last four; a focused window sends no desktop notification', () => {
    const notify = vi.fn();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const ids = ['1', '2', '3', '4', '5'];
    const view = render(<SubagentToasts workers={ids.map((id) => worker(id, 'running'))} bridge={{ notify }} />);
    expect(screen.queryAllByText(/^Субагент/)).toHaveLength(0);
    view.rerender(<SubagentToasts workers={ids.map((id) => worker(id, 'done'))} bridge={{ notify }} />);
    expect(screen.getAllByText(/^Субагент/).map((n) => n.textContent)).toEqual(
      ['2', '3', '4', '5'].map((id) => `Субагент «Задача ${id}» завершил работу`),
    );
    expect(notify).not.toHaveBeenCalled();
    // The same finish seen again is never announced twice.
    view.rerender(<SubagentToasts workers={ids.map((id) => worker(id, 'done'))} bridge={{ notify }} />);
    expect(screen.getAllByText(/^Субагент/)).toHaveLength(4);
  });

  it('an unfocused window also sends the notice through the bridge, secrets taken out; notices go after 9 s', () => {
    vi.useFakeTimers();
    const notify = vi.fn();
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    const view = render(<SubagentToasts workers={[worker('w', 'running')]} bridge={{ notify }} />);
    view.rerender(
      <SubagentToasts
        workers={[worker('w', 'failed', 'Authorization: Bearer abcdefghijklmnop1234567890\nдальше')]}
        bridge={{ notify }}
      />,
    );
    expect(notify).toHaveBeenCalledOnce();
    const [title, body] = notify.mock.calls[0]!;
    expect(title).toBe('Субагент «Задача w» завершился с ошибкой');
    expect(body).not.toContain('abcdefghijklmnop1234567890');
    act(() => void vi.advanceTimersByTime(9000));
    expect(screen.queryByText(/^Субагент/)).toBeNull();
    vi.useRealTimers();
  });

  it.each([
    ['done', '', 'Результат в карточке субагента.'],
    ['stopped', '', 'Подробности в карточке субагента.'],
    ['done', '\n\n**Готово**: всё `ок`', 'Готово: всё ок'],
  ] as const)('a %s worker with result %j says %j', (status, result, body) => {
    expect(subagentNotice(worker('x', status, result), 1).body).toBe(body);
  });

  it('the task title skips headings and cuts at a word', () => {
    expect(taskTitle('# Заголовок\n\n- Проверить **все** тесты проекта целиком', 20)).toBe('Проверить все тесты…');
  });
});
