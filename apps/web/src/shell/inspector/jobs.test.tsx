import '../app-state/testing/engineParts';
import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installShell, resetPage, setPageUrl, stubBuild } from '../../daemon/testing';
import type { SettingsValue } from '../app-state/AppProvider';

afterEach(() => resetPage());

/** The panel's daemon client in a shell page whose daemon answers from `reply`; the requests are kept. */
async function daemonClient(reply: (url: URL) => { status?: number; body: unknown }) {
  stubBuild();
  setPageUrl('http://quor.localhost/');
  installShell(vi.fn(async () => ({ url: 'http://127.0.0.1:8789', token: 'tok', source: 'sidecar', detail: null })));
  const urls: URL[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      const at = new URL(url);
      urls.push(at);
      const { status = 200, body } = reply(at);
      return new Response(JSON.stringify(body), { status });
    }),
  );
  vi.resetModules();
  const { daemonJobsClient } = await import('./jobs');
  return { client: daemonJobsClient('s-1'), urls };
}

/** The context pane on its jobs tab in task s-1 of the project in /w, with the daemon module as fresh as the client's. */
async function jobsTab() {
  const { ContextRail } = await import('./ContextRail');
  const { SettingsContext } = await import('../app-state/AppProvider');
  const settings = { sessions: [], currentSessionId: 's-1', currentWorkspacePath: '/w' } as unknown as SettingsValue;
  render(
    <SettingsContext.Provider value={settings}>
      <ContextRail initialTab="jobs" />
    </SettingsContext.Provider>,
  );
}

const record = { id: 'job-1', status: 'running', command: 'sleep 5', startedAt: '2026-01-01T00:00:00.000Z' };

describe('the daemon jobs client of the panel', () => {
  it('asks for the jobs of the current session in the workspace, and reads, follows and stops one', async () => {
    const { client, urls } = await daemonClient((url) => {
      if (url.pathname === '/jobs') return { body: { jobs: [record, { id: 'broken' }] } };
      if (url.pathname === '/jobs/job-1') return { body: { job: record, tail: 'tick 1\n' } };
      if (url.pathname === '/jobs/job-1/output') return { body: { chunk: 'tick 2\n', nextOffset: 14, eof: true } };
      return { body: { id: 'job-1', status: 'killed' } };
    });
    const list = await client.listJobs('/w', new AbortController().signal);
    expect(list).toEqual({ ok: true, value: { jobs: [expect.objectContaining(record)], skipped: 1 } });
    expect(await client.getJob('job-1', '/w')).toEqual({
      ok: true,
      value: { job: expect.objectContaining(record), tail: 'tick 1\n', truncated: false },
    });
    expect(await client.readJobOutput('job-1', 7, '/w')).toEqual({
      ok: true,
      value: { chunk: 'tick 2\n', nextOffset: 14, eof: true, truncated: false },
    });
    expect(await client.killJob('job-1', '/w')).toEqual({ ok: true, value: { id: 'job-1', status: 'killed' } });
    // The daemon lists only the jobs of the session that started them.
    for (const url of urls.slice(0, 3)) {
      expect(url.searchParams.get('session_id')).toBe('s-1');
      expect(url.searchParams.get('workspace')).toBe('/w');
    }
    expect(urls[2]!.searchParams.get('offset')).toBe('7');
  });

  it('is what the context pane lists the task jobs with', async () => {
    const { urls } = await daemonClient(() => ({ body: { jobs: [record] } }));
    await jobsTab();
    expect(await screen.findByText('sleep 5')).toBeTruthy();
    expect(urls[0]!.searchParams.get('session_id')).toBe('s-1');
  });

  it.each([
    ['not_found', { status: 404, body: { code: 'JOB_NOT_FOUND', error: 'no such job' } }, /^Задание job-1 не найдено/],
    [
      'daemon',
      { status: 500, body: { code: 'BOOM', error: 'disk full' } },
      /^Демон отклонил запрос заданий: BOOM: disk full\.$/,
    ],
    ['malformed', { body: { job: { id: 'job-1' } } }, /не соответствует контракту заданий/],
  ])('gives a failed read its kind: %s', async (kind, reply, text) => {
    const { client } = await daemonClient(() => reply);
    const answer = await client.getJob('job-1', '/w');
    expect(answer.ok).toBe(false);
    if (answer.ok) return;
    expect(answer.failure.kind).toBe(kind);
    expect(answer.failure.text).toMatch(text);
  });
});
