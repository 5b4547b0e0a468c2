import { describe, expect, it, vi } from 'vitest';

/** The log is page-wide: each test starts from a fresh copy of the module. */
async function freshLog() {
  vi.resetModules();
  return import('./diagnostics');
}

const LONG = 'A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v2';

describe('logDiagnostic masking', () => {
  it.each([
    ['password="hunter two" then more', 'password=«скрыто» then more'],
    ['Authorization: Bearer eyJhbGciOi.x.y, next', 'Authorization: Bearer «скрыто», next'],
    ['api_key = abc123; access-token:xyz', 'api_key = «скрыто»; access-token:«скрыто»'],
    ["refreshToken='r e f' clientSecret=s", 'refreshToken=«скрыто» clientSecret=«скрыто»'],
    ['x-quor-token: 0123 PWD=9', 'x-quor-token: «скрыто» PWD=«скрыто»'],
    [`key=${LONG}`, 'key=«скрыто»'],
    ['key=short', 'key=short'],
    ['using sk-proj_ABCdef123 and ghp_abcDEF123456', 'using «скрыто» and «скрыто»'],
    ['task-abcdefgh sk-12 tokens are fine', 'task-abcdefgh sk-12 tokens are fine'],
    ['mytoken=abc', 'mytoken=abc'],
  ])('%s', async (message, stored) => {
    const { logDiagnostic } = await freshLog();
    expect(logDiagnostic('warn', 'runtime', message).message).toBe(stored);
  });

  it('stores nothing of a message that cannot be read', async () => {
    const { logDiagnostic } = await freshLog();
    const hostile = {
      toString() {
        throw new Error('no text');
      },
    };
    expect(logDiagnostic('error', 'app', hostile).message).toBe('«скрыто»');
    expect(logDiagnostic('error', 'app', undefined).message).toBe('');
    expect(logDiagnostic('error', 'app', 42).message).toBe('42');
  });

  it('keeps one line of at most 500 characters', async () => {
    const { logDiagnostic } = await freshLog();
    const message = Array.from({ length: 6 }, () => `${'я'.repeat(99)}\r\n`).join('') + `  line ${'x'.repeat(10)}`;
    const stored = logDiagnostic('error', 'chat', message).message;
    expect(Array.from(stored)).toHaveLength(500);
    expect(stored).not.toMatch(/[\r\n]|\s\s/);
    expect(stored.startsWith('я'.repeat(99) + ' я')).toBe(true);
  });
});

describe('the diagnostics log', () => {
  it('keeps the last 200 entries and never reuses an id, also after clearing', async () => {
    const log = await freshLog();
    const heard = vi.fn();
    log.onDiagnosticsChange(() => {
      throw new Error('a failing listener');
    });
    const off = log.onDiagnosticsChange(heard);
    for (let i = 1; i <= 205; i += 1) log.logDiagnostic(i % 2 ? 'error' : 'warn', 'app', `entry ${i}`);
    const ids = log.listDiagnostics().map((e) => e.id);
    expect([ids.length, ids[0], ids.at(-1)]).toEqual([200, 6, 205]);
    expect(heard).toHaveBeenCalledTimes(205);
    log.clearDiagnostics();
    log.clearDiagnostics(); // nothing left: no second notice
    expect(heard).toHaveBeenCalledTimes(206);
    off();
    expect(log.logDiagnostic('error', 'app', 'after').id).toBe(206);
    expect(log.listDiagnostics()).toHaveLength(1);
    expect(heard).toHaveBeenCalledTimes(206);
  });

  it('hands out copies', async () => {
    const log = await freshLog();
    log.logDiagnostic('error', 'app', 'one');
    log.listDiagnostics()[0]!.message = 'changed';
    expect(log.listDiagnostics()[0]?.message).toBe('one');
  });

  it.each([
    [2.7, ['e3', 'e2']],
    [20, ['e3', 'e2', 'e1']],
    [0, []],
    [-1, []],
    [Number.NaN, []],
    [Infinity, []],
  ])('recentDiagnosticErrors(%s)', async (count, messages) => {
    const log = await freshLog();
    for (const [level, message] of [
      ['error', 'e1'],
      ['warn', 'w1'],
      ['error', 'e2'],
      ['error', 'e3'],
    ] as const)
      log.logDiagnostic(level, 'app', message);
    expect(log.recentDiagnosticErrors(count).map((e) => e.message)).toEqual(messages);
  });

  it('formats a line with the local time', async () => {
    const { formatDiagnosticLine } = await freshLog();
    const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
    expect(formatDiagnosticLine({ id: 1, at, level: 'warn', source: 'session-store', message: 'repaired' })).toBe(
      '[03:04:05] WARN session-store: repaired',
    );
    expect(formatDiagnosticLine({ id: 2, at: Number.NaN, level: 'error', source: 'app', message: 'x' })).toBe(
      '[--:--:--] ERROR app: x',
    );
  });
});

describe('pending writers', () => {
  it('flushes or discards every registered writer in order, past a failing one', async () => {
    const log = await freshLog();
    const calls: string[] = [];
    const writer = (name: string, fail = false) => ({
      flush: () => {
        calls.push(`${name}.flush`);
        if (fail) throw new Error('disk full');
      },
      discard: () => calls.push(`${name}.discard`),
    });
    log.registerPendingWriter(writer('a', true));
    const off = log.registerPendingWriter(writer('b'));
    log.flushPendingWriters();
    off();
    log.discardPendingWriters();
    expect(calls).toEqual(['a.flush', 'b.flush', 'a.discard']);
  });
});
