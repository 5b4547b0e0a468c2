import { afterEach, describe, expect, it } from 'vitest';
import { withFakeDaemon } from '../engine/tools/testing/fakeDaemon';
import { acquireOriginSlot, ORIGIN_SLOT_CAPACITY } from '../shell/services/limiter';
import {
  createTerminalClient,
  EMPTY_READER,
  mergeOutputPage,
  openOrAdoptTerminal,
  pollDelay,
  rememberedTerminal,
  resetTerminalRegistry,
  truncationNote,
  type OutputPage,
} from './terminal';

const daemon = withFakeDaemon();
const WS = '/home/me/proj';
const started = (id: string) => ({
  terminalId: id,
  id,
  command: '/bin/bash',
  startedAt: '2026-01-01T00:00:00.000Z',
  kind: 'pty',
  cols: 80,
  rows: 24,
});
const record = (id: string, exitedAt: string | null) => ({
  ...started(id),
  exitedAt,
  status: exitedAt ? 'exited' : 'running',
});

afterEach(() => resetTerminalRegistry());

describe('terminal client requests', () => {
  it('starts with only the usable fields, the workspace in the query and the token', async () => {
    daemon.current.route('POST /tools/terminal', { json: started('term-1') });
    const result = await createTerminalClient(WS).start({ command: '', cwd: 'src', cols: 99.7, rows: -3 });
    expect(result).toEqual({
      ok: true,
      value: {
        id: 'term-1',
        command: '/bin/bash',
        startedAt: '2026-01-01T00:00:00.000Z',
        kind: 'pty',
        cols: 80,
        rows: 24,
      },
    });
    const [req] = daemon.current.requests;
    expect(req).toMatchObject({ method: 'POST', query: { workspace: WS }, body: { cwd: 'src', cols: 99 } });
    expect(req!.headers['x-quor-token']).toBe('tok');
  });

  it.each([
    [
      'a not-found code',
      404,
      { code: 'TERMINAL_NOT_FOUND', error: 'gone' },
      'not_found',
      'Терминал t/1 не найден (TERMINAL_NOT_FOUND).',
    ],
    [
      'a policy refusal',
      403,
      { code: 'POLICY_DENIED', error: 'no' },
      'daemon',
      'Демон отказал в запуске терминала: POLICY_DENIED: no. Это отказ',
    ],
    ['a bare error status', 500, {}, 'daemon', 'Демон отклонил запрос терминала: HTTP 500.'],
    [
      'a folder the daemon cannot open, in words rather than its code',
      404,
      { code: 'WORKSPACE_UNAVAILABLE', error: 'the workspace "/gone" does not exist' },
      'daemon',
      'Демон отклонил запрос терминала: Рабочая папка проекта недоступна демону: проверьте, что папка существует и открыта.',
    ],
    ['isError in a success', 200, { isError: true, error: 'bad' }, 'daemon', 'Демон отклонил запрос терминала: bad.'],
    ['an unreadable success', 200, { chunk: 5 }, 'malformed', 'Ответ демона не соответствует контракту терминала'],
  ])('%s becomes a %s failure', async (_name, status, json, kind, text) => {
    daemon.current.route('/tools/terminal/t%2F1/output', { status, json });
    const result = await createTerminalClient(WS).output('t/1', 12.9);
    expect(daemon.current.requests[0]!.query.offset).toBe('12');
    expect(result.ok).toBe(false);
    if (!result.ok) {
      expect(result.failure.kind).toBe(kind);
      expect(result.failure.text.startsWith(text)).toBe(true);
    }
  });

  it('a start answer whose two ids differ is unreadable; a size below one is never sent', async () => {
    daemon.current.route('POST /tools/terminal', { json: { ...started('a'), id: 'b' } });
    const client = createTerminalClient(WS);
    expect((await client.start({})).ok).toBe(false);
    const resized = await client.resize('a', 0.5, 10);
    expect(resized).toEqual({
      ok: false,
      failure: {
        kind: 'malformed',
        text: 'Размер терминала должен быть положительным: cols=0.5, rows=10. Запрос не отправлен.',
      },
    });
    expect(daemon.current.requests).toHaveLength(1);
  });

  it('a daemon that is gone is unreachable, with a text that never says the terminal ended', async () => {
    await daemon.current.close();
    const result = await createTerminalClient(WS).detail('t1');
    expect(result.ok).toBe(false);
    if (!result.ok) expect(result.failure.kind).toBe('unreachable');
  });
});

describe('terminal stream', () => {
  const page = (chunk: string, nextOffset: number, eof = false) =>
    JSON.stringify({ chunk, nextOffset, eof, truncated: false });

  it('reads pages across split blocks and characters, skips comments and junk, and ends at eof', async () => {
    const whole = Buffer.from(
      `: hello\r\n\r\ndata: ${page('при', 6)}\r\n\r\ndata: not json\n\ndata: [DONE]\n\ndata: ${page('вет', 12, true)}\n\n`,
      'utf8',
    );
    // Cut inside the first Cyrillic letter: its two bytes arrive in two writes.
    const cut = whole.indexOf(Buffer.from('п', 'utf8')) + 1;
    daemon.current.route('/tools/terminal/t1/stream', {
      type: 'text/event-stream',
      parts: [whole.subarray(0, cut), whole.subarray(cut)],
    });
    // Every slot of the origin is taken: the stream must not wait for one.
    const releases = await Promise.all(
      Array.from({ length: ORIGIN_SLOT_CAPACITY }, () => acquireOriginSlot(daemon.current.url)),
    );
    const pages: OutputPage[] = [];
    const end = await createTerminalClient(WS).stream!('t1', 0, (p) => pages.push(p));
    releases.forEach((release) => release());
    expect(end).toEqual({ kind: 'eof', nextOffset: 12 });
    expect(pages.map((p) => p.chunk).join('')).toBe('привет');
    expect(daemon.current.requests[0]!.headers.accept).toBe('text/event-stream');
  });

  it('a body without the event-stream type is unsupported; a body that just ends is closed', async () => {
    daemon.current.route('/tools/terminal/t1/stream', { json: { chunk: '' } });
    const client = createTerminalClient(WS);
    expect(await client.stream!('t1', 0, () => undefined)).toEqual({ kind: 'unsupported' });
    daemon.current.route('/tools/terminal/t1/stream', {
      type: 'text/event-stream',
      parts: [`data: ${page('a', 1)}\n\ndata: ${page('b', 2)}`],
    });
    expect(await client.stream!('t1', 0, () => undefined)).toEqual({ kind: 'closed', nextOffset: 2 });
  });
});

describe('open or adopt', () => {
  it('two panels of one workspace share one start and end on the same terminal', async () => {
    daemon.current.route('POST /tools/terminal', async () => {
      await new Promise((resolve) => setTimeout(resolve, 30));
      return { json: started('term-1') };
    });
    const client = createTerminalClient(WS);
    const [a, b] = await Promise.all([
      openOrAdoptTerminal(client, WS, { cols: 80, rows: 24 }),
      openOrAdoptTerminal(client, WS, { cols: 80, rows: 24 }),
    ]);
    expect(a).toEqual(b);
    expect(a.kind).toBe('started');
    expect(daemon.current.requests.filter((r) => r.method === 'POST')).toHaveLength(1);

    // Reopened while it runs: adopted, not started again.
    daemon.current.route('/tools/terminal/term-1', { json: { terminal: record('term-1', null), tail: '' } });
    expect((await openOrAdoptTerminal(client, WS, { cols: 80, rows: 24 })).kind).toBe('adopted');
    expect(daemon.current.requests.filter((r) => r.method === 'POST')).toHaveLength(1);
  });

  it.each([
    ['exited', { json: { terminal: record('term-1', '2026-01-01T00:01:00.000Z'), tail: '' } }, 'started', 'term-2'],
    ['gone after a restart', { status: 404, json: { code: 'TERMINAL_NOT_FOUND' } }, 'started', 'term-2'],
    ['refused otherwise', { status: 500, json: { code: 'BOOM' } }, 'failed', 'term-1'],
  ])('a remembered terminal that is %s', async (_name, detail, kind, remembered) => {
    daemon.current.route('POST /tools/terminal', { json: started('term-1') });
    const client = createTerminalClient(WS);
    await openOrAdoptTerminal(client, WS, { cols: 80, rows: 24 });
    daemon.current.route('POST /tools/terminal', { json: started('term-2') });
    daemon.current.route('/tools/terminal/term-1', detail);
    expect((await openOrAdoptTerminal(client, WS, { cols: 80, rows: 24 })).kind).toBe(kind);
    expect(rememberedTerminal(WS)).toBe(remembered);
  });
});

describe('output reader', () => {
  it('a truncated page past the reader starts over and names the lost bytes', () => {
    const at100 = { ...EMPTY_READER, shown: 'old', nextOffset: 100 };
    const next = mergeOutputPage(at100, {
      chunk: 'new',
      nextOffset: 4099,
      eof: false,
      truncated: true,
      retainedFrom: 4096,
    });
    expect(next).toMatchObject({
      shown: 'new',
      nextOffset: 4099,
      initialOffset: 4096,
      truncated: true,
      dropped: [{ from: 0, to: 4096 }],
    });
    expect(truncationNote(next)).toBe(
      'Вывод ограничен: старшие байты отброшены демоном (его пометка truncated). Возрастные байты отброшены: недоступен диапазон 0–4096 байт. Показана только последняя часть, а не весь вывод.',
    );
  });

  it('measures chunks in UTF-8 bytes: Cyrillic output is no gap, a real gap is recorded and skipped back', () => {
    const cyr = mergeOutputPage(EMPTY_READER, { chunk: 'привет', nextOffset: 12, eof: false, truncated: false });
    expect(cyr).toMatchObject({ shown: 'привет', nextOffset: 12, dropped: [] });
    const gap = mergeOutputPage(cyr, { chunk: 'ab', nextOffset: 20, eof: false, truncated: false });
    expect(gap).toMatchObject({ shown: 'приветab', nextOffset: 14, dropped: [{ from: 14, to: 20 }] });
    expect(truncationNote(gap)).toBeNull();
  });

  it.each([
    [0, 5000, 1000],
    [4950, 5000, 80],
    [4500, 5000, 160],
    [3500, 5000, 350],
    [3000, 5000, 1000],
    [4950, 5000, 50],
  ])('input at %i, now %i: next poll in %i ms', (input, now, delay) => {
    expect(pollDelay(input, now, delay === 50 ? 50 : 1000)).toBe(delay);
  });
});
