import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  resetTerminalRegistry,
  type OutputPage,
  type TerminalClient,
  type TerminalResult,
} from '../../daemon/terminal';
import { TerminalSession, terminalStateDetail, terminalStatusLine } from './terminalSession';

const ok = <T>(value: T): TerminalResult<T> => ({ ok: true, value });
const START = {
  id: 't1',
  command: 'bash',
  startedAt: '2026-01-01T00:00:00.000Z',
  kind: 'pty' as const,
  cols: 80,
  rows: 24,
};

/** A daemon terminal in memory: output pages come from `pages`, everything else is recorded. */
function fakeClient(overrides: Partial<TerminalClient> = {}) {
  const calls: string[] = [];
  const pages: OutputPage[] = [];
  const client: TerminalClient = {
    workspace: '/w',
    start: vi.fn(async () => (calls.push('start'), ok(START))),
    list: vi.fn(async () => ok({ terminals: [], skipped: 0 })),
    detail: vi.fn(async () => (calls.push('detail'), ok({ terminal: { ...START, exitedAt: null }, tail: '' }))),
    output: vi.fn(async (_id: string, offset: number) => {
      calls.push(`output ${offset}`);
      return ok(pages.shift() ?? { chunk: '', nextOffset: offset, eof: false, truncated: false });
    }),
    input: vi.fn(async (_id: string, data: string) => (calls.push(`input ${data}`), ok({ written: data.length }))),
    resize: vi.fn(
      async (_id: string, cols: number, rows: number) => (calls.push(`resize ${cols}x${rows}`), ok({ cols, rows })),
    ),
    kill: vi.fn(async () => ok({ id: 't1', status: 'killed' as const })),
    ...overrides,
  };
  return { client, calls, pages };
}

function view(size = { cols: 80, rows: 24 }) {
  const written: string[] = [];
  const v = { size: { ...size }, written };
  return {
    v,
    view: { reset: () => written.splice(0), write: (t: string) => void written.push(t), size: () => v.size },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  resetTerminalRegistry();
});
afterEach(() => vi.useRealTimers());

describe('terminal status texts', () => {
  it("name no field of the daemon's record", () => {
    const live = { id: 't1', status: 'exited', exitedAt: null } as unknown as Parameters<typeof terminalStateDetail>[0];
    expect(terminalStateDetail(live, false)).toBe(
      'состояние: работает (демон сообщает статус «exited», но процесс не завершился — это не считается завершением)',
    );
    expect(terminalStatusLine({ phase: 'live', output: 'x' } as Parameters<typeof terminalStatusLine>[0])).toBe(
      'Терминал работает.',
    );
  });
});

describe('terminal session', () => {
  it('shows output as it comes, and polls within 80 ms after a keystroke but at 1 s two seconds later', async () => {
    const { client, calls, pages } = fakeClient();
    const { view: tv, v } = view();
    const s = new TerminalSession({ client, workspace: '/w', view: tv, now: () => Date.now() });
    await s.start();
    expect(s.state.phase).toBe('live');
    expect(terminalStatusLine(s.state)).toBe(
      'Терминал работает. Ожидание вывода (вывод пока не приходил — это не ошибка).',
    );
    pages.push({ chunk: 'hi\r\n', nextOffset: 4, eof: false, truncated: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(v.written.join('')).toContain('hi\r\n');

    await s.input('l');
    calls.length = 0;
    await vi.advanceTimersByTimeAsync(80);
    expect(calls).toEqual(['output 4']);
    await vi.advanceTimersByTimeAsync(2000);
    calls.length = 0;
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toEqual(['output 4']);
    s.dispose();
  });

  it('five failed polls in a row end reading with an unknown state, never an ended one', async () => {
    const { client } = fakeClient({
      output: vi.fn(async () => ({ ok: false as const, failure: { kind: 'unreachable' as const, text: 'нет связи' } })),
    });
    const s = new TerminalSession({ client, workspace: '/w', view: view().view });
    await s.start();
    await vi.advanceTimersByTimeAsync(4000);
    expect(s.state.phase).toBe('live');
    expect(s.state.error).toBe('нет связи Вывод прочитан не до конца — следующее чтение продолжит с того же места.');
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.state.phase).toBe('failed');
    expect(terminalStatusLine(s.state)).toBe(
      'Чтение вывода терминала прервано после 5 сбоев подряд: нет связи. Состояние терминала неизвестно — демон перестал отвечать, и это не «терминал завершён».',
    );
    s.dispose();
  });

  it('sends a size 150 ms after the last change, never below 2×2, and keeps the last sent one on failure', async () => {
    let failResize = false;
    const base = fakeClient();
    const { client, calls } = fakeClient({
      resize: vi.fn(async (id: string, cols: number, rows: number) =>
        failResize
          ? { ok: false as const, failure: { kind: 'daemon' as const, text: 'нет.' } }
          : base.client.resize(id, cols, rows),
      ),
    });
    const { view: tv, v } = view();
    const s = new TerminalSession({ client, workspace: '/w', view: tv });
    await s.start();
    v.size = { cols: 1, rows: 30 };
    s.viewResized();
    await vi.advanceTimersByTimeAsync(150);
    v.size = { cols: 100, rows: 30 };
    s.viewResized();
    await vi.advanceTimersByTimeAsync(100);
    s.viewResized();
    await vi.advanceTimersByTimeAsync(149);
    expect(base.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(base.calls).toEqual(['resize 100x30']);
    failResize = true;
    v.size = { cols: 120, rows: 40 };
    s.viewResized();
    await vi.advanceTimersByTimeAsync(150);
    expect(s.lastSentSize()).toEqual({ cols: 100, rows: 30 });
    expect(s.state.error).toBe('нет. Новый размер терминала не применён.');
    expect(calls.filter((c) => c.startsWith('resize'))).toEqual([]);
    s.dispose();
  });

  it.each([
    ['501 without a code', { status: 501, code: '' }, true],
    ['404 with TERMINAL_NOT_FOUND', { status: 404, code: 'TERMINAL_NOT_FOUND' }, false],
  ])('a start refused with %s asks for the console: %s', async (_name, refusal, fallback) => {
    const failure = { kind: 'daemon' as const, text: 'нет терминалов.', ...refusal };
    const { client } = fakeClient({ start: vi.fn(async () => ({ ok: false as const, failure })) });
    const onFallback = vi.fn();
    const { view: tv, v } = view();
    const s = new TerminalSession({ client, workspace: '/w', view: tv, onFallback });
    await s.start();
    expect(onFallback).toHaveBeenCalledTimes(fallback ? 1 : 0);
    expect(s.state.phase).toBe(fallback ? 'idle' : 'failed');
    if (!fallback) expect(v.written.join('')).toContain('\x1b[31mнет терминалов.');
  });

  it('keys typed while one is on its way follow it in order, in one request', async () => {
    let release: () => void = () => undefined;
    const sent: string[] = [];
    const { client } = fakeClient({
      input: vi.fn(async (_id: string, data: string) => {
        sent.push(data);
        if (sent.length === 1) await new Promise<void>((resolve) => (release = resolve));
        return ok({ written: data.length });
      }),
    });
    const s = new TerminalSession({ client, workspace: '/w', view: view().view });
    await s.start();
    const first = s.input('a');
    void s.input('б');
    void s.input('c');
    release();
    await first;
    expect(sent).toEqual(['a', 'бc']);
    s.dispose();
  });

  it('a stop the daemon does not confirm keeps the terminal running', async () => {
    const { client } = fakeClient({ kill: vi.fn(async () => ok({ id: 't1', status: 'running' as const })) });
    const s = new TerminalSession({ client, workspace: '/w', view: view().view });
    await s.start();
    await s.stop();
    expect(s.state.phase).toBe('live');
    expect(s.state.error).toContain('Терминал считается работающим.');
    s.dispose();
  });
});
