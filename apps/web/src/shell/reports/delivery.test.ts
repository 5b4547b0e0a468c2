import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DaemonUnreachableError,
  ReportRequestError,
  createReport,
  reportFullySent,
  reportOutcomeText,
  sendReportToServer,
  type FetchFn,
  type ReportOutcome,
  type ServerReportBody,
} from './delivery';
import { createReportSubmitter, type ReportDraft } from './submission';
import { freshClient, installShell, resetPage, setPageUrl, stubBuild } from '../../daemon/testing';
import type { DaemonFetchOptions } from '../../daemon/transport';

function reply(status: number, body: unknown, type = 'application/json'): Response {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return new Response(status === 204 ? null : text, { status, headers: { 'content-type': type } });
}

const LOCAL = { kind: 'bug' as const, title: 't', description: 'd', app_version: '0.10.2', os: 'UA' };
const SERVER: ServerReportBody = { ...LOCAL, os: 'Linux', diagnostics: '', client_id: 'quor-1' };

describe('local delivery to the daemon', () => {
  afterEach(resetPage);

  it('posts JSON through the daemon transport with the token only in its header and answers the report id', async () => {
    stubBuild();
    setPageUrl('http://quor.localhost/');
    installShell(
      vi.fn(async () => ({ url: 'http://127.0.0.1:9/', token: 'tok-secret', source: 'sidecar', detail: null })),
    );
    await freshClient();
    const delivery = await import('./delivery');
    const fetchFn = vi.fn(async (_url: string, _init: RequestInit) => reply(200, { report: { id: 'r-7' } }));
    vi.stubGlobal('fetch', fetchFn);
    await expect(delivery.createReport(LOCAL)).resolves.toBe('r-7');
    const [url, init] = fetchFn.mock.calls[0]!;
    expect(url).toBe('http://127.0.0.1:9/reports');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({
      'content-type': 'application/json',
      accept: 'application/json',
      'x-quor-token': 'tok-secret',
    });
    expect(String(init.body)).not.toContain('tok-secret');
  });

  it.each<[string, Response | Error, (e: unknown) => void]>([
    [
      '401 without JSON',
      reply(401, 'no'),
      (e) =>
        expect(e).toMatchObject({
          name: 'DaemonRequestError',
          status: 401,
          code: '',
          message: 'Демон ответил ошибкой 401',
        }),
    ],
    [
      'an HTML page from a dev server',
      reply(200, '<html>', 'text/html'),
      (e) => expect((e as Error).message).toBe('Ответ не от демона: маршрут /reports не проксируется (vite.config.ts)'),
    ],
    [
      'a success that is not JSON',
      reply(200, 'ok', 'text/plain'),
      (e) => expect((e as Error).message).toBe('Демон ответил не JSON'),
    ],
    [
      'a failure that is not JSON',
      reply(502, 'bad gateway', 'text/plain'),
      (e) => expect(e).toBeInstanceOf(DaemonUnreachableError),
    ],
    [
      'a transport failure',
      new DaemonUnreachableError(
        'http://127.0.0.1:9/reports',
        'Локальный демон не отвечает по адресу http://127.0.0.1:9.',
      ),
      (e) => expect(e).toBeInstanceOf(DaemonUnreachableError),
    ],
    [
      'isError with a token code',
      reply(200, { isError: true, error: 'token mismatch', code: 'DAEMON_TOKEN_INVALID' }),
      (e) => {
        expect(e).toBeInstanceOf(ReportRequestError);
        expect(e).toMatchObject({ status: 200, code: 'DAEMON_TOKEN_INVALID', denied: false });
        expect((e as Error).message).toMatch(/^token mismatch — Проверьте x-quor-token/);
      },
    ],
    [
      'a policy refusal',
      reply(403, { error: 'denied', code: 'POLICY_DENIED', denied: true }),
      (e) => expect(e).toMatchObject({ status: 403, denied: true, message: 'denied' }),
    ],
    [
      'a failed status with a JSON body',
      reply(500, { error: 'disk full' }),
      (e) => expect(e).toMatchObject({ status: 500, message: 'disk full' }),
    ],
    [
      'an empty id',
      reply(200, { report: { id: '' } }),
      (e) => expect((e as Error).message).toBe('Демон не вернул id репорта'),
    ],
  ])('%s', async (_name, answer, check) => {
    const daemonFetch = async (_path: string, _options: DaemonFetchOptions) => {
      if (answer instanceof Error) throw answer;
      return answer;
    };
    const failure = await createReport(LOCAL, { daemonFetch }).then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).not.toBeNull();
    check(failure);
  });
});

describe('server delivery', () => {
  it('sends no credentials and reads a complete answer', async () => {
    const fetchFn = vi.fn<FetchFn>(async () =>
      reply(201, { id: ' rep-1 ', status: 'new', created_at: '2026-01-01T00:00:00Z' }),
    );
    await expect(sendReportToServer(SERVER, { fetch: fetchFn })).resolves.toEqual({
      ok: true,
      id: 'rep-1',
      status: 'new',
    });
    const [url, init] = fetchFn.mock.calls[0]!;
    expect(url).toBe('https://market.plenara.dev/v1/reports');
    expect(init.credentials).toBe('omit');
    expect(Object.keys(init.headers as object)).toEqual(['content-type', 'accept']);
  });

  it.each<[string, Response | Error | null, string]>([
    ['no request function', null, 'Сервер отчётов недоступен: сетевой запрос недоступен в этом окружении'],
    ['a network failure', new TypeError('Failed to fetch'), 'Сервер отчётов недоступен: Failed to fetch'],
    [
      'a success without created_at',
      reply(200, { id: 'a', status: 'new' }),
      'Сервер отчётов ответил неожиданным форматом',
    ],
    [
      'a refusal with a code and no message',
      reply(429, { code: 'report_limit' }),
      'Сервер отчётов отклонил отчёт: report_limit (код ответа 429).',
    ],
    [
      'a refusal with a message',
      reply(400, { code: 'x', message: ' Слишком длинный заголовок ' }),
      'Слишком длинный заголовок',
    ],
    ['a bare failure', reply(503, 'down', 'text/plain'), 'Сервер отчётов ответил ошибкой 503.'],
  ])('%s', async (_name, answer, message) => {
    const fetchFn: FetchFn | null =
      answer === null
        ? null
        : async () => {
            if (answer instanceof Error) throw answer;
            return answer;
          };
    const result = await sendReportToServer(SERVER, { fetch: fetchFn });
    expect(result).toMatchObject({ ok: false, message });
  });
});

describe('outcome text', () => {
  it.each<[string, ReportOutcome, string, boolean]>([
    [
      'both',
      { local: { ok: true, id: 'L1' }, server: { ok: true, id: 'S1', status: 'new' } },
      'Отчёт отправлен на сервер QuorBench. Локальная копия: L1.',
      true,
    ],
    [
      'only local',
      { local: { ok: true, id: 'L1' }, server: { ok: false, status: 500, message: 'Ошибка 500. ' } },
      'Сохранено локально (L1), но отправить на сервер не удалось: Ошибка 500.',
      false,
    ],
    [
      'only server',
      { local: { ok: false, message: 'Демон спит...' }, server: { ok: true, id: 'S1', status: 'new' } },
      'Сервер QuorBench принял отчёт (S1), но локальную копию сохранить не удалось: Демон спит.',
      false,
    ],
    [
      'neither',
      { local: { ok: false, message: 'a.' }, server: { ok: false, status: null, message: 'b' } },
      'Не удалось отправить репорт: a. Отправить на сервер тоже не удалось: b.',
      false,
    ],
  ])('%s', (_name, outcome, text, full) => {
    expect(reportOutcomeText(outcome)).toBe(text);
    expect(reportFullySent(outcome)).toBe(full);
  });
});

describe('submitting', () => {
  const draft: ReportDraft = {
    kind: 'bug',
    title: ' Сбой ',
    description: ' ключ sk-abcdefghijkl в /home/ann/work ',
    diagnostics: 'Диагностика',
  };
  const fixed = {
    environment: () => ({ appVersion: '0.10.2', platform: 'Linux' }),
    userAgent: () => 'UA',
    clientId: () => 'quor-x',
  };

  it.each([
    ['a blank title', { ...draft, title: '  ' }],
    ['a blank description', { ...draft, description: '\n' }],
  ])('%s: asks to fill in and sends nothing', async (_name, bad) => {
    const local = vi.fn(async () => 'id');
    const server = vi.fn(async () => ({ ok: true as const, id: 's', status: 'new' }));
    const result = await createReportSubmitter({ ...fixed, createReport: local, sendReportToServer: server }).submit(
      bad,
    );
    expect(result).toEqual({ status: 'invalid', error: 'Заполните заголовок и описание' });
    expect(local).not.toHaveBeenCalled();
    expect(server).not.toHaveBeenCalled();
  });

  it('sends the local copy first, then the server copy, both scrubbed; the block rides only with the local description', async () => {
    const order: string[] = [];
    const local = vi.fn(async () => {
      order.push('local');
      return 'L1';
    });
    const server = vi.fn(async () => {
      order.push('server');
      return { ok: true as const, id: 'S1', status: 'new' };
    });
    const result = await createReportSubmitter({ ...fixed, createReport: local, sendReportToServer: server }).submit(
      draft,
    );
    expect(order).toEqual(['local', 'server']);
    expect(local.mock.calls[0]).toEqual([
      {
        kind: 'bug',
        title: 'Сбой',
        description: 'ключ [секрет скрыт] в [путь скрыт]\n\n--- Диагностика ---\n\nДиагностика',
        app_version: '0.10.2',
        os: 'UA',
      },
    ]);
    expect(server.mock.calls[0]).toEqual([
      {
        kind: 'bug',
        title: 'Сбой',
        description: 'ключ [секрет скрыт] в [путь скрыт]',
        app_version: '0.10.2',
        os: 'Linux',
        diagnostics: 'Диагностика',
        client_id: 'quor-x',
      },
    ]);
    expect(result.status === 'done' && reportFullySent(result.outcome)).toBe(true);
  });

  it('a daemon that is down still lets the server copy go, and the local message names the daemon', async () => {
    const submitter = createReportSubmitter({
      ...fixed,
      createReport: async () => {
        throw new DaemonUnreachableError(
          'http://127.0.0.1:9/reports',
          'Локальный демон не отвечает по адресу http://127.0.0.1:9. Запустите локальный демон quor и повторите.',
        );
      },
      sendReportToServer: async () => ({ ok: true, id: 'S2', status: 'new' }),
    });
    const result = await submitter.submit(draft);
    expect(result.status).toBe('done');
    if (result.status !== 'done') return;
    expect(reportOutcomeText(result.outcome)).toBe(
      'Сервер QuorBench принял отчёт (S2), но локальную копию сохранить не удалось: Локальный демон не отвечает по адресу http://127.0.0.1:9. Запустите локальный демон quor и повторите.',
    );
  });

  it('a refused local copy names its code; an unexpected failure becomes the server result', async () => {
    const refused = await createReportSubmitter({
      ...fixed,
      createReport: async () => {
        throw new ReportRequestError('Нельзя', 403, 'DAEMON_ORIGIN_FORBIDDEN');
      },
      sendReportToServer: async () => {
        throw new Error('сломалось');
      },
    }).submit(draft);
    expect(refused).toEqual({
      status: 'done',
      outcome: {
        local: { ok: false, message: 'Нельзя (DAEMON_ORIGIN_FORBIDDEN)' },
        server: { ok: false, status: null, message: 'сломалось' },
      },
    });
  });

  it('takes one submission at a time: a second submit while one runs is ignored, and the guard is released after', async () => {
    let release!: (id: string) => void;
    const local = vi.fn(() => new Promise<string>((ok) => (release = ok)));
    const server = vi.fn(async () => ({ ok: true as const, id: 'S', status: 'new' }));
    const submitter = createReportSubmitter({ ...fixed, createReport: local, sendReportToServer: server });
    const first = submitter.submit(draft);
    expect(submitter.pending).toBe(true);
    await expect(submitter.submit(draft)).resolves.toEqual({ status: 'busy' });
    release('L');
    await first;
    expect(local).toHaveBeenCalledTimes(1);
    expect(server).toHaveBeenCalledTimes(1);
    expect(submitter.pending).toBe(false);
    const third = submitter.submit(draft);
    release('L2');
    await third;
    expect(local).toHaveBeenCalledTimes(2);
  });
});
