import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { JobsPanel } from './JobsPanel';
import type { JobRecord, JobsClient } from './jobs';

const job = (id: string, status = 'done', extra: Partial<JobRecord> = {}): JobRecord => ({
  id,
  status,
  command: `run ${id}`,
  ...extra,
});

function client(list: JobsClient['listJobs'], extra: Partial<JobsClient> = {}): JobsClient {
  return {
    listJobs: list,
    getJob: vi.fn(),
    readJobOutput: vi.fn(),
    killJob: vi.fn(),
    ...extra,
  };
}

describe('JobsPanel', () => {
  it('shows the valid jobs with the note about skipped records', async () => {
    render(
      <JobsPanel
        workspace="/w"
        client={client(async () => ({ ok: true, value: { jobs: [job('j1')], skipped: 2 } }))}
      />,
    );
    await screen.findByText('run j1');
    expect(
      screen.getByText('Демон вернул 2 записи не по контракту — они не показаны (ничего не выдумано).'),
    ).toBeTruthy();
  });

  it('after a workspace change shows only the new workspace jobs', async () => {
    let releaseOld: (() => void) | null = null;
    const list = vi.fn(async (workspace: string | null) => {
      if (workspace === '/old') await new Promise<void>((resolve) => (releaseOld = resolve));
      return { ok: true as const, value: { jobs: [job(workspace === '/old' ? 'old-job' : 'new-job')], skipped: 0 } };
    });
    const c = client(list);
    const view = render(<JobsPanel workspace="/old" client={c} />);
    view.rerender(<JobsPanel workspace="/new" client={c} />);
    await screen.findByText('run new-job');
    await act(async () => releaseOld?.());
    expect(screen.queryByText('run old-job')).toBeNull();
  });

  it('shows a failed or impossible read as a failure, never as an empty list', async () => {
    const view = render(
      <JobsPanel workspace="/w" client={client(async () => Promise.reject(new Error('ECONNREFUSED')))} />,
    );
    await screen.findByText('Задания недоступны');
    expect(
      screen.getByText('Не удалось прочитать список заданий: ECONNREFUSED. Список не получен — это не «заданий нет».'),
    ).toBeTruthy();
    expect(screen.queryByText('Фоновых заданий нет')).toBeNull();
    view.unmount();
    render(<JobsPanel workspace="/w" />);
    await screen.findByText('Задания недоступны');
  });

  it('opens a tail at the byte count, reads more from there, and asks before stopping', async () => {
    const running = job('j1', 'running', { bytesOut: 10, bytesErr: 2 });
    const readJobOutput = vi.fn(async () => ({
      ok: true as const,
      value: { chunk: ' more', nextOffset: 17, eof: true, truncated: false },
    }));
    const killJob = vi.fn(async () => ({ ok: true as const, value: { id: 'j1', status: 'killed' } }));
    const c = client(async () => ({ ok: true, value: { jobs: [running], skipped: 0 } }), {
      getJob: async () => ({ ok: true, value: { job: running, tail: 'hello', truncated: true } }),
      readJobOutput,
      killJob,
    });
    render(<JobsPanel workspace="/w" client={c} pollMs={60_000} />);
    fireEvent.click(await screen.findByText('run j1'));
    expect(await screen.findByLabelText('Вывод задания j1')).toHaveProperty('textContent', 'hello');
    expect(screen.getByText(/старшие байты отброшены демоном/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Показать ещё' }));
    await screen.findByText('Конец вывода: дальше байтов нет.');
    expect(readJobOutput).toHaveBeenCalledWith('j1', 12, '/w');
    expect(screen.getByLabelText('Вывод задания j1').textContent).toBe('hello more');

    fireEvent.click(screen.getByRole('button', { name: 'Остановить' }));
    expect(killJob).not.toHaveBeenCalled();
    expect(screen.getByText('Остановить j1? Процесс будет завершён.')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Остановить' })[0]!);
    await waitFor(() => expect(killJob).toHaveBeenCalledWith('j1', '/w'));
  });
});
