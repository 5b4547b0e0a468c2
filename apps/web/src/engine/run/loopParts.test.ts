import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  LARGE_FILES_PARAGRAPH,
  callSignature,
  createApprovalResolver,
  createBreakers,
  isMaxTokensRejection,
  lostApprovalText,
  mergeToolCallDelta,
  repairToolArguments,
  withLargeFilesParagraph,
  type RecordedOutcome,
} from './loopParts';

const outcome = (extra: Partial<RecordedOutcome>): RecordedOutcome => ({
  tool: 'shell',
  isError: true,
  text: 'exit 1',
  truncated: false,
  finishReason: null,
  environment: null,
  fromMemory: false,
  ...extra,
});

afterEach(() => vi.useRealTimers());

describe('call rules', () => {
  it('repairs raw control characters inside strings only', () => {
    expect(repairToolArguments('{"a":"x\ny\t\\n"}\n')).toBe('{"a":"x\\ny\\t\\n"}\n');
    expect(repairToolArguments('{"q":"say \\"hi\n\\""}')).toBe('{"q":"say \\"hi\\n\\""}');
  });

  it('gives equal calls equal signatures whatever their key order', () => {
    expect(callSignature('write_file', '{"path":"a","content":{"y":1,"x":2}}')).toBe(
      callSignature('write_file', '{"content":{"x":2,"y":1},"path":"a"}'),
    );
    expect(callSignature('shell', '{broken')).toBe('shell\u0000{broken');
  });

  it.each([
    [{ status: 400, message: 'Unsupported parameter: max_tokens' }, true],
    [{ status: 400, message: 'the maximum output tokens is 8192' }, true],
    [{ status: 400, message: 'maximum context length exceeded by many, many tokens' }, false],
    [{ status: 500, message: 'max_tokens' }, false],
  ])('%j is a max_tokens rejection: %s', (error, expected) => expect(isMaxTokensRejection(error)).toBe(expected));

  it('merges tool-call fragments by index, id and continuation', () => {
    const calls: Parameters<typeof mergeToolCallDelta>[0] = [];
    mergeToolCallDelta(calls, { index: 0, id: 'a', function: { name: 'read_file', arguments: '{"pa' } });
    mergeToolCallDelta(calls, { index: 0, function: { arguments: 'th":1}' } });
    mergeToolCallDelta(calls, { function: { arguments: '' } });
    mergeToolCallDelta(calls, { id: 'b', function: { name: 'grep', arguments: '{}' } });
    mergeToolCallDelta(calls, { function: { arguments: ' ' } });
    expect(calls.map((c) => [c.id, c.function.name, c.function.arguments])).toEqual([
      ['a', 'read_file', '{"path":1}'],
      ['b', 'grep', '{} '],
    ]);
  });

  it('puts the large-files paragraph before the platform section', () => {
    const heading = '## Платформа и инструменты (определено на этом хосте)';
    expect(withLargeFilesParagraph(`Intro\n\n${heading}\nLinux`)).toBe(
      `Intro\n\n${LARGE_FILES_PARAGRAPH}\n\n${heading}\nLinux`,
    );
    expect(withLargeFilesParagraph('Intro\n')).toBe(`Intro\n\n${LARGE_FILES_PARAGRAPH}`);
  });
});

describe('breakers', () => {
  it('trip on the same error three times, reset by a success', () => {
    const b = createBreakers();
    b.record(outcome({}));
    b.record(outcome({}));
    b.record(outcome({ isError: false, text: 'ok' }));
    b.record(outcome({}));
    b.record(outcome({}));
    expect(b.tripped()).toBeNull();
    b.record(outcome({}));
    expect(b.tripped()).toBe('[Circuit breaker] агент зациклился: 3 раза подряд одна ошибка — shell|exit 1.');
  });

  it('count truncated arguments and environment refusals separately', () => {
    const t = createBreakers();
    for (let i = 0; i < 3; i += 1) t.record(outcome({ tool: 'write_file', truncated: true, finishReason: 'length' }));
    expect(t.tripped()).toMatch(
      /^\[Прерывание\] вывод модели третий раз подряд обрезан лимитом токенов \(finish_reason=length\): аргументы write_file/,
    );
    const e = createBreakers();
    e.record(outcome({ environment: 'runtimeUnavailable' }));
    e.record(outcome({ environment: 'callTimedOut' }));
    e.record(outcome({ environment: 'runtimeUnavailable' }));
    e.record(outcome({ fromMemory: true, environment: 'unboundWorkspace' }));
    expect(e.tripped()).toBeNull();
    e.record(outcome({ environment: 'unboundWorkspace' }));
    e.record(outcome({ environment: 'unboundWorkspace' }));
    expect(e.tripped()).toMatch(/^\[Среда\] У этого проекта не привязана папка/);
  });
});

describe('runtime approval resolution', () => {
  it('sends each approval once, and gives up after the deadline or on Stop', async () => {
    vi.useFakeTimers();
    const resolve = vi.fn(() => new Promise<string>(() => {}));
    const stop = new AbortController();
    const resolver = createApprovalResolver(resolve, stop.signal, 130_000);
    const first = resolver.send('a1', 'approve');
    expect(resolver.send('a1', 'approve')).toBe(first);
    await vi.advanceTimersByTimeAsync(130_000);
    const lost = await first;
    expect(lost).toEqual({ ok: false, cause: 'runtime не ответил за 130 с', stopped: false });
    expect(lostApprovalText('approve', lost as { cause: string; stopped: boolean })).toMatch(
      /^Ответа runtime не дождались \(runtime не ответил за 130 с\): операция МОГЛА/,
    );

    const second = resolver.send('a2', 'approve');
    stop.abort();
    const stopped = await second;
    expect(lostApprovalText('approve', stopped as { cause: string; stopped: boolean })).toMatch(
      /^Операция была подтверждена, но ожидание прервано кнопкой Stop/,
    );
    expect(await resolver.send('a3', 'deny')).toEqual({
      ok: false,
      cause: 'Ожидание прервано кнопкой Stop',
      stopped: true,
    });
    expect(resolve).toHaveBeenCalledTimes(2);
  });

  it('names an unreachable runtime', async () => {
    const resolver = createApprovalResolver(async () => Promise.reject(new Error('ECONNREFUSED')), undefined);
    const out = await resolver.send('a', 'deny');
    expect(lostApprovalText('deny', out as { cause: string; stopped: boolean })).toBe(
      'Подтверждение не дошло до runtime (runtime недоступен: ECONNREFUSED). Операция не выполнена, на диске ничего не изменено — повторите действие.',
    );
  });
});
