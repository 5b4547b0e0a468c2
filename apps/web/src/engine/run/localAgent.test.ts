import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatRequest, ChatStreamHandlers } from '../../shell/services/model/types';
import { plainDoneInfo } from '../../shell/services/model/testing/doneInfo';
import { ApprovalBroker } from '../tools/brokers';
import { builtinTools, toolName } from '../tools/catalog';
import type { ToolResult } from '../tools/types';
import type { HarnessEvent } from './events';
import { createHookBus } from './hookBus';
import { createJournalMirror, type DaemonTransport } from './journalMirror';
import { runLocalAgent, type RunLocalAgentOptions, type StreamingClient } from './localAgent';
import { maxTokensSwitch } from './loopParts';
import { measureContext } from './context';
import { installPruner } from './pruner';

interface Reply {
  text?: string;
  calls?: Array<{ name: string; args: string; id?: string }>;
  finish?: string;
  error?: Error;
}

/** A model that answers each request with the next scripted reply, streamed in small chunks. */
function scriptedModel(replies: Reply[]) {
  const requests: ChatRequest[] = [];
  const client: StreamingClient = {
    chat: {
      stream(request: ChatRequest, handlers: ChatStreamHandlers) {
        requests.push(structuredClone(request));
        const reply = replies[requests.length - 1] ?? { text: 'done' };
        let aborted = false;
        setTimeout(() => {
          if (aborted) return;
          if (reply.text)
            for (const piece of reply.text.match(/.{1,4}/gs) ?? [])
              handlers.onDelta?.({ choices: [{ delta: { content: piece } }] });
          if (reply.error) return handlers.onError?.(reply.error);
          (reply.calls ?? []).forEach((c, index) =>
            handlers.onDelta?.({
              choices: [
                {
                  delta: {
                    tool_calls: [
                      {
                        index,
                        id: c.id ?? `c${requests.length}_${index}`,
                        function: { name: c.name, arguments: c.args },
                      },
                    ],
                  },
                },
              ],
            }),
          );
          const finish = reply.finish ?? (reply.calls ? 'tool_calls' : 'stop');
          handlers.onDelta?.({ choices: [{ delta: {}, finish_reason: finish }] });
          handlers.onDone?.({ prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 }, plainDoneInfo(finish));
        }, 1);
        return () => {
          aborted = true;
        };
      },
      complete: async () => ({ choices: [{ message: { content: '' } }] }),
    },
  };
  return { client, requests };
}

const tools = builtinTools.filter((t) =>
  ['read_file', 'shell', 'write_file', 'edit_file', 'grep'].includes(toolName(t)),
);

function options(client: StreamingClient, extra: Partial<RunLocalAgentOptions> = {}): RunLocalAgentOptions {
  return {
    model: 'm',
    systemPrompt: 'sys',
    task: 'do it',
    tools,
    accessMode: 'workspace_write',
    client,
    streamRetryDelayMs: 1,
    ...extra,
  };
}

const ok = (content: string): ToolResult => ({ content, isError: false });

afterEach(() => maxTokensSwitch.reset());

describe('runLocalAgent', () => {
  it('runs three reads together, records them in call order, then runs the shell call', async () => {
    const { client } = scriptedModel([
      {
        calls: [
          { name: 'read_file', args: '{"path":"a"}' },
          { name: 'read_file', args: '{"path":"b"}' },
          { name: 'read_file', args: '{"path":"c"}' },
          { name: 'shell', args: '{"command":"ls"}' },
        ],
      },
      { text: 'all read' },
    ]);
    const log: string[] = [];
    let active = 0;
    let peak = 0;
    const execute = vi.fn(async (name: string, args: string) => {
      const { path = '', command = '' } = JSON.parse(args) as { path?: string; command?: string };
      log.push(`start ${name} ${path}${command}`);
      active += 1;
      peak = Math.max(peak, active);
      // The later reads finish first: the record must still follow the call order.
      await new Promise((r) => setTimeout(r, path === 'a' ? 30 : path === 'b' ? 15 : 5));
      active -= 1;
      log.push(`end ${name} ${path}${command}`);
      return ok(`${name}:${path}${command}`);
    });
    const events: HarnessEvent[] = [];
    const out = await runLocalAgent(options(client, { execute, onEvent: (e) => events.push(e) }));
    expect(peak).toBe(3);
    expect(log.indexOf('start shell ls')).toBeGreaterThan(log.indexOf('end read_file a'));
    expect(out.steps.map((s) => s.result)).toEqual(['read_file:a', 'read_file:b', 'read_file:c', 'shell:ls']);
    expect(out.messages.filter((m) => m.role === 'tool').map((m) => m.content)).toEqual([
      'read_file:a',
      'read_file:b',
      'read_file:c',
      'shell:ls',
    ]);
    expect(events.filter((e) => e.type === 'tool_completed').map((e) => (e as { content: string }).content)).toEqual([
      'read_file:a',
      'read_file:b',
      'read_file:c',
      'shell:ls',
    ]);
    expect(out).toMatchObject({ terminalReason: 'completed', answer: 'all read', turns: 2 });
    expect(events.at(-1)).toMatchObject({ type: 'terminal', reason: 'completed', turns: 2 });
  });

  it('executes two identical writes of one turn once; the second is a duplicate, not an error', async () => {
    const { client } = scriptedModel([
      {
        calls: [
          { name: 'write_file', args: '{"path":"a","content":"x"}' },
          { name: 'write_file', args: '{"content":"x","path":"a"}' },
        ],
      },
      { text: 'written' },
    ]);
    const execute = vi.fn(async () => ok('wrote a'));
    const out = await runLocalAgent(options(client, { execute }));
    expect(execute).toHaveBeenCalledTimes(1);
    expect(out.steps[1]).toMatchObject({
      isError: false,
      duplicate: true,
      result: 'Дубликат вызова в этом ходу: write_file с такими же аргументами уже выполняется — повтор не запущен.',
    });
  });

  it('stops with the circuit breaker after the same failing call three turns in a row, and a success resets it', async () => {
    const shell = { calls: [{ name: 'shell', args: '{"command":"make"}' }] };
    const fail: ToolResult = { content: 'make: *** no rule', isError: true, exitCode: 2 };
    const { client } = scriptedModel([shell, shell, shell, shell, shell, shell]);
    const results = [fail, fail, ok('built'), fail, fail, fail];
    const execute = vi.fn(async () => results.shift()!);
    const out = await runLocalAgent(options(client, { execute, maxTurns: 10 }));
    expect(execute).toHaveBeenCalledTimes(6);
    expect(out.terminalReason).toBe('circuit_breaker');
    expect(out.answer).toBe('[Circuit breaker] агент зациклился: 3 раза подряд одна ошибка — shell|make: *** no rule.');
    expect(out.messages.at(-1)).toEqual({ role: 'assistant', content: out.answer });
  });

  it('continues an answer cut by the output limit twice, then ends with the exhaustion text', async () => {
    const cut = (text: string): Reply => ({ text, finish: 'length' });
    const { client, requests } = scriptedModel([cut('one '), cut('two '), cut('three')]);
    const out = await runLocalAgent(options(client));
    expect(requests).toHaveLength(3);
    expect(out).toMatchObject({ terminalReason: 'completed', continuations: 2, truncated: true });
    expect(out.answer).toBe(
      'one two three\n\nОтвет обрезан лимитом вывода модели — продолжение исчерпано. Уменьшите объём одного ответа или поднимите лимит вывода.',
    );
    expect(requests[1]!.messages.at(-1)!.content).toMatch(/^Твой предыдущий ответ был обрезан лимитом вывода модели/);
  });

  it('resends at once without max_tokens after a 400 about it, and no later request carries it', async () => {
    const rejection = Object.assign(new Error('Unsupported parameter: max_tokens'), {
      status: 400,
      code: 'invalid_request_error',
    });
    const first = scriptedModel([{ error: rejection }, { text: 'fine' }]);
    await runLocalAgent(options(first.client));
    expect(first.requests.map((r) => r.max_tokens)).toEqual([32_000, undefined]);
    const later = scriptedModel([{ text: 'again' }]);
    await runLocalAgent(options(later.client));
    expect(later.requests[0]!.max_tokens).toBeUndefined();
  });

  it('ends with context_limit and sends nothing when the request cannot fit the window', async () => {
    const { client, requests } = scriptedModel([]);
    const events: HarnessEvent[] = [];
    const out = await runLocalAgent(
      options(client, { task: 'x'.repeat(32_364), contextWindow: 8000, tools: [], onEvent: (e) => events.push(e) }),
    );
    expect(requests).toHaveLength(0);
    expect(out.terminalReason).toBe('context_limit');
    expect(out.answer).toMatch(
      /^\[Прерывание\] предполагаемый размер запроса 8100 ток\. превышает окно контекста модели 8000 ток\./,
    );
    expect(events.find((e) => e.type === 'context_measured')).toMatchObject({ contextWindow: 8000 });
  });

  it('returns at once when Stop is pressed during a shell call, with the unconfirmed text, and ends aborted', async () => {
    const { client } = scriptedModel([{ calls: [{ name: 'shell', args: '{"command":"sleep 100"}' }] }]);
    const stop = new AbortController();
    const execute = vi.fn(() => {
      setTimeout(() => stop.abort(), 5);
      return new Promise<ToolResult>(() => {});
    });
    const events: HarnessEvent[] = [];
    const run = runLocalAgent(options(client, { execute, signal: stop.signal, onEvent: (e) => events.push(e) }));
    await expect(run).rejects.toMatchObject({ name: 'AbortError' });
    const completed = events.find((e) => e.type === 'tool_completed') as { content: string; isError: boolean };
    expect(completed.content).toContain('результат НЕ ПОДТВЕРЖДЁН');
    expect(completed.isError).toBe(true);
    expect(events.at(-1)).toMatchObject({ type: 'terminal', reason: 'aborted' });
  });

  it('denies a call that needs approval at once without a gate, and goes on', async () => {
    const { client } = scriptedModel([
      { calls: [{ name: 'write_file', args: '{"path":"a","content":"x"}' }] },
      { text: 'ok, not written' },
    ]);
    const execute = vi.fn(async () => ({
      content: '',
      isError: false,
      needsApproval: true,
      approvalId: 'ap1',
      command: 'write a',
    }));
    const resolveApproval = vi.fn(async () => ({ content: 'denied by owner', isError: true, code: 'APPROVAL_DENIED' }));
    const out = await runLocalAgent(options(client, { execute, resolveApproval }));
    expect(resolveApproval).toHaveBeenCalledTimes(1);
    expect(resolveApproval.mock.calls[0]!.slice(0, 2)).toEqual(['ap1', 'deny']);
    expect(out.steps[0]).toMatchObject({ result: 'denied by owner', isError: true, policyDenied: true });
    expect(out.steps[0]!.code).toBeUndefined();
    expect(out.terminalReason).toBe('completed');
  });

  it('fails the run when a runtime approval has no identity', async () => {
    const { client } = scriptedModel([{ calls: [{ name: 'shell', args: '{"command":"rm x"}' }] }]);
    const execute = vi.fn(async () => ({ content: '', isError: false, needsApproval: true }));
    const events: HarnessEvent[] = [];
    await expect(runLocalAgent(options(client, { execute, onEvent: (e) => events.push(e) }))).rejects.toThrow(
      'Runtime approval missing operation identity',
    );
    expect(events.at(-1)).toMatchObject({
      type: 'terminal',
      reason: 'failed',
      error: 'Runtime approval missing operation identity',
    });
  });
});

describe('runLocalAgent recoveries and hooks', () => {
  const streamFailed = () =>
    Object.assign(new Error('Соединение с провайдером прервалось до конца ответа. Повторите запрос.'), {
      status: 502,
      code: 'stream_failed',
    });

  it('retries a stream that broke before any content once, and resumes one that broke mid-answer once per run', async () => {
    const { client, requests } = scriptedModel([
      { error: streamFailed() },
      { text: 'Hello, wor', error: streamFailed() },
      { text: 'ld.' },
    ]);
    const out = await runLocalAgent(options(client));
    expect(requests).toHaveLength(3);
    expect(out.streamBreaks.map((b) => b.action)).toEqual(['retried', 'resumed']);
    expect(out.answer).toBe('Hello, wor\n\n[соединение прервалось — продолжаю с места обрыва]\n\nld.');
    expect(requests[2]!.messages.at(-1)!.content).toMatch(/^Соединение с провайдером оборвалось посреди твоего ответа/);

    const twice = scriptedModel([
      { text: 'a', error: streamFailed() },
      { text: 'b', error: streamFailed() },
    ]);
    await expect(runLocalAgent(options(twice.client))).rejects.toThrow(
      /Автопродолжение тоже оборвалось — дальнейшие попытки не выполнялись\.$/,
    );
  });

  it('blocks a call through a pre-execute hook and refuses a request that drops a user message', async () => {
    const bus = createHookBus();
    bus.onWaterfall('tools/pre-execute', (call: { name: string }) =>
      call.name === 'shell' ? { block: true, reason: 'no shell here' } : undefined,
    );
    bus.onWaterfall('request:assemble', (request: { messages: unknown[] }) => ({
      ...request,
      messages: request.messages.slice(0, 1),
    }));
    const posted = vi.fn();
    bus.on('tools/post-execute', posted);
    const onHookError = vi.fn();
    const { client, requests } = scriptedModel([
      { calls: [{ name: 'shell', args: '{"command":"ls"}' }] },
      { text: 'ok' },
    ]);
    const execute = vi.fn(async () => ok('ran'));
    const out = await runLocalAgent(options(client, { execute, hooks: bus, callbacks: { onHookError } }));
    expect(execute).not.toHaveBeenCalled();
    expect(posted).not.toHaveBeenCalled();
    expect(out.steps[0]).toMatchObject({ isError: true, result: 'no shell here' });
    expect(requests[0]!.messages.map((m) => m.role)).toEqual(['system', 'user']);
    expect(onHookError).toHaveBeenCalledWith({
      hook: 'request:assemble',
      kind: 'refused',
      message:
        'request:assemble returned a request that drops or reorders a user message; the assembled request was sent unchanged.',
    });
  });

  it('sends, shows to the assembling hooks and measures each request of a long run as if it were built anew', async () => {
    const bus = createHookBus();
    // Long results are cut in the conversation itself: the message is replaced after it was first seen.
    installPruner(bus, { thresholdChars: 64, headChars: 16, tailChars: 8, persistInConversation: true });
    const seen: unknown[][] = [];
    bus.onWaterfall('request:assemble', (request: { messages: unknown[] }, previous?: unknown) => {
      expect(Object.isFrozen(request.messages)).toBe(true);
      expect(request.messages.every((m) => Object.isFrozen(m))).toBe(true);
      seen.push(structuredClone(request.messages));
      return previous;
    });
    const read = (path: string) => ({ name: 'read_file', args: JSON.stringify({ path }) });
    const { client, requests } = scriptedModel([
      { calls: [read('a'), read('b')] },
      { text: 'reading on', calls: [read('long')] },
      { calls: [read('c')] },
      { calls: [read('d')] },
      { text: 'done' },
    ]);
    const inbox: string[] = [];
    const execute = vi.fn(async (_name: string, args: string) => {
      const { path } = JSON.parse(args) as { path: string };
      if (path === 'c') inbox.push('also look at e');
      return ok(path === 'long' ? 'ё'.repeat(200) : `text of ${path}`);
    });
    const measured: number[] = [];
    const out = await runLocalAgent(
      options(client, {
        execute,
        hooks: bus,
        contextWindow: 100_000,
        inbox: { drain: () => inbox.splice(0) },
        onEvent: (e) => {
          if (e.type === 'context_measured') measured.push((e as { projectedTokens: number }).projectedTokens);
        },
      }),
    );
    expect(out.terminalReason).toBe('completed');
    expect(requests).toHaveLength(5);
    expect(out.messages.some((m) => typeof m.content === 'string' && m.content.includes('chars skipped'))).toBe(true);
    expect(out.messages.some((m) => m.role === 'user' && String(m.content).includes('also look at e'))).toBe(true);
    const offered = requests[0]!.tools;
    requests.forEach((request, i) => {
      // Each request is the run's conversation up to that point, byte for byte.
      const scratch = structuredClone(out.messages.slice(0, request.messages.length));
      expect(JSON.stringify(request.messages)).toBe(JSON.stringify(scratch));
      expect(seen[i]).toEqual(scratch);
      const system = scratch[0]!.content as string;
      expect(measured[i]).toBe(measureContext(scratch, system, offered, null, 100_000).projectedTokens);
    });
  });

  it('remembers a workspace without folder: the tool leaves later requests and three refusals end the run', async () => {
    const read = { calls: [{ name: 'read_file', args: '{"path":"a"}' }] };
    const { client, requests } = scriptedModel([read, read, read, read]);
    const execute = vi.fn(async () => ({
      content: 'read_file: virtual/unbound workspace has no runtime filesystem adapter',
      isError: true,
      code: 'WORKSPACE_UNBOUND',
    }));
    const out = await runLocalAgent(options(client, { execute }));
    expect(execute).toHaveBeenCalledTimes(1);
    expect(requests[1]!.tools!.map((t) => t.function?.name)).not.toContain('read_file');
    expect(out.steps[1]!.result).toMatch(
      /^Повторный вызов не отправлен: среда уже отказала этому инструменту в этом прогоне\./,
    );
    expect(out.terminalReason).toBe('circuit_breaker');
    expect(out.answer).toMatch(/^\[Среда\] У этого проекта не привязана папка/);
  });

  it('hands parent messages to the next turn and keeps answering', async () => {
    const parent = ['check the tests too'];
    const inbox = { drain: () => parent.splice(0) };
    const { client, requests } = scriptedModel([{ text: 'first' }, { text: 'second' }]);
    const out = await runLocalAgent(options(client, { inbox }));
    expect(requests).toHaveLength(1);
    expect(out.injected).toHaveLength(1);
    const later = scriptedModel([{ text: 'first' }, { text: 'second' }]);
    let calls = 0;
    const lateInbox = { drain: () => (calls++ === 1 ? ['and the docs'] : []) };
    const again = await runLocalAgent(options(later.client, { inbox: lateInbox }));
    expect(later.requests).toHaveLength(2);
    expect(later.requests[1]!.messages.at(-1)).toEqual({
      role: 'user',
      content: '[сообщение от родителя] and the docs',
    });
    expect(again.answer).toBe('first\n\nsecond');
  });

  it('compacts an overfull conversation before the request', async () => {
    const { client, requests } = scriptedModel([{ text: 'answer' }]);
    client.chat.complete = async () => ({ choices: [{ message: { content: 'summary of the early work' } }] });
    const seed = Array.from({ length: 12 }, (_, i) => ({
      role: i % 2 ? 'assistant' : 'user',
      content: `${i} ${'z'.repeat(2000)}`,
    }));
    seed.push({ role: 'user', content: 'go on' });
    const onCompacted = vi.fn();
    const out = await runLocalAgent(
      options(client, { seedMessages: seed, contextWindow: 8000, tools: [], callbacks: { onCompacted } }),
    );
    expect(onCompacted).toHaveBeenCalledOnce();
    expect(String(requests[0]!.messages[1]!.content)).toBe(
      '<context_compaction>\nsummary of the early work\n</context_compaction>',
    );
    expect(out.contextPressure!.projectedTokens).toBeLessThan(8000 * 0.7);
  });

  it('mirrors a run into the journal in order', async () => {
    const posted: Array<Record<string, unknown>> = [];
    const transport: DaemonTransport = async (_path, init) => {
      const body = JSON.parse(init.body) as { events: Array<Record<string, unknown>>; cwd: string };
      posted.push(...body.events);
      return new Response(
        JSON.stringify({
          session_id: 's1',
          appended: body.events.length,
          latest: posted.length,
          cwd: body.cwd,
          duplicates: 0,
        }),
      );
    };
    const mirror = createJournalMirror({ sessionId: 's1', cwd: '/w', userText: 'do it', notify: vi.fn(), transport })!;
    const { client } = scriptedModel([{ calls: [{ name: 'read_file', args: '{"path":"a"}' }] }, { text: 'done' }]);
    await runLocalAgent(options(client, { execute: async () => ok('A'), sessionId: 's1', onEvent: mirror }));
    await mirror.idle();
    expect(posted.map((e) => e.kind)).toEqual([
      'turn_started',
      'user_message',
      'assistant_message',
      'tool_call',
      'tool_result',
      'turn_started',
      'assistant_message',
      'terminal',
      'turn_ended',
    ]);
  });
});

describe('runLocalAgent approvals', () => {
  const needsApproval: ToolResult = {
    content: '',
    isError: false,
    needsApproval: true,
    approvalId: 'ap1',
    command: 'rm -rf build',
    preview: { path: 'build', before: 'x', after: '' },
  };

  it('asks the gate, sends the approval once and records what the runtime applied', async () => {
    const gate = new ApprovalBroker();
    const { client } = scriptedModel([
      { calls: [{ name: 'shell', args: '{"command":"rm -rf build"}', id: 'c1' }] },
      { text: 'cleaned' },
    ]);
    const resolveApproval = vi.fn(async () => ok('removed build'));
    const onApproval = vi.fn((approval: { callId: string }) =>
      queueMicrotask(() => gate.resolve(approval.callId, 'approve')),
    );
    const events: HarnessEvent[] = [];
    const out = await runLocalAgent(
      options(client, {
        execute: async () => needsApproval,
        approvalGate: gate,
        resolveApproval,
        callbacks: { onApproval },
        onEvent: (e) => events.push(e),
      }),
    );
    expect(onApproval).toHaveBeenCalledWith({
      callId: 'c1',
      approvalId: 'ap1',
      command: 'rm -rf build',
      preview: needsApproval.preview,
    });
    expect(resolveApproval).toHaveBeenCalledTimes(1);
    expect(resolveApproval.mock.calls[0]!.slice(0, 2)).toEqual(['ap1', 'approve']);
    expect(out.steps[0]!.result).toBe('removed build');
    expect(events.filter((e) => e.type.startsWith('approval_')).map((e) => e.type)).toEqual([
      'approval_requested',
      'approval_resolved',
    ]);
    expect(gate.closed).toBe(true);
  });

  it('asks again for a second operation whose call reuses an earlier id of the run', async () => {
    const gate = new ApprovalBroker();
    const edit = (to: string) => ({
      name: 'edit_file',
      args: `{"path":"notes.txt","new_string":"${to}"}`,
      id: 'call_0',
    });
    const { client, requests } = scriptedModel([{ calls: [edit('a')] }, { calls: [edit('b')] }, { text: 'done' }]);
    const asked: string[] = [];
    const onApproval = (approval: { callId: string }) => {
      asked.push(approval.callId);
      queueMicrotask(() => gate.resolve(approval.callId, asked.length === 1 ? 'approve' : 'deny'));
    };
    const resolveApproval = vi.fn(async (_id: string, decision: string) =>
      decision === 'approve' ? ok('edited') : { content: 'refused', isError: true },
    );
    const out = await runLocalAgent(
      options(client, {
        execute: async () => ({
          ...needsApproval,
          approvalId: `ap${asked.length + 1}`,
          command: 'edit_file notes.txt',
        }),
        approvalGate: gate,
        resolveApproval,
        callbacks: { onApproval },
      }),
    );
    expect(asked).toHaveLength(2);
    expect(new Set(asked).size).toBe(2);
    expect(resolveApproval.mock.calls.map((c) => c[1])).toEqual(['approve', 'deny']);
    expect(out.steps.map((s) => s.result)).toEqual(['edited', 'refused']);
    // The model is told about each call under the id the run gave it.
    const ids = requests[2]!.messages.flatMap((m) => ('tool_call_id' in m ? [m.tool_call_id] : []));
    expect(ids).toEqual(asked);
  });

  it('runs the operation when the approval is decided inside the callback, as an automatic approval is', async () => {
    const gate = new ApprovalBroker();
    const { client } = scriptedModel([
      { calls: [{ name: 'shell', args: '{"command":"rm -rf build"}', id: 'c1' }] },
      { text: 'cleaned' },
    ]);
    const resolveApproval = vi.fn(async () => ok('removed build'));
    const out = await runLocalAgent(
      options(client, {
        execute: async () => needsApproval,
        approvalGate: gate,
        resolveApproval,
        callbacks: { onApproval: (approval) => void gate.resolve(approval.callId, 'approve') },
      }),
    );
    expect(resolveApproval.mock.calls.map((c) => c.slice(0, 2))).toEqual([['ap1', 'approve']]);
    expect(out.steps[0]!.result).toBe('removed build');
  });

  it('keeps the unconfirmed text when Stop cuts the wait for an approved operation', async () => {
    const gate = new ApprovalBroker();
    const stop = new AbortController();
    const { client } = scriptedModel([{ calls: [{ name: 'shell', args: '{"command":"deploy"}', id: 'c1' }] }]);
    const onApproval = () => queueMicrotask(() => gate.resolve('c1', 'approve'));
    const resolveApproval = vi.fn(() => {
      setTimeout(() => stop.abort(), 5);
      return new Promise<ToolResult>(() => {});
    });
    const events: HarnessEvent[] = [];
    const run = runLocalAgent(
      options(client, {
        execute: async () => needsApproval,
        approvalGate: gate,
        resolveApproval,
        signal: stop.signal,
        callbacks: { onApproval },
        onEvent: (e) => events.push(e),
      }),
    );
    await expect(run).rejects.toMatchObject({
      name: 'AbortError',
      message: expect.stringMatching(/^Операция была подтверждена, но ожидание прервано кнопкой Stop/),
    });
    expect(resolveApproval).toHaveBeenCalledTimes(1);
    expect(events.at(-1)).toMatchObject({ type: 'terminal', reason: 'aborted' });
  });

  it('fails when the runtime still asks after an approval', async () => {
    const gate = new ApprovalBroker();
    const { client } = scriptedModel([{ calls: [{ name: 'shell', args: '{"command":"rm"}', id: 'c1' }] }]);
    const onApproval = () => queueMicrotask(() => gate.resolve('c1', 'approve'));
    const run = runLocalAgent(
      options(client, {
        execute: async () => needsApproval,
        approvalGate: gate,
        resolveApproval: async () => needsApproval,
        callbacks: { onApproval },
      }),
    );
    await expect(run).rejects.toThrow(
      'Runtime не применил подтверждённую операцию: она не выполнена, на диске ничего не изменено.',
    );
  });

  it('asks for a profile confirmation of a read tool and refuses it when denied', async () => {
    const gate = new ApprovalBroker();
    const { client } = scriptedModel([
      { calls: [{ name: 'grep', args: '{"pattern":"x"}', id: 'g1' }] },
      { text: 'fine' },
    ]);
    const execute = vi.fn(async () => ok('match'));
    const asked: string[] = [];
    const original = gate.request.bind(gate);
    gate.request = (callId, command, signal) => {
      asked.push(`${callId} ${command}`);
      queueMicrotask(() => gate.resolve(callId, 'deny'));
      return original(callId, command, signal);
    };
    const out = await runLocalAgent(
      options(client, { execute, approvalGate: gate, approvalRequiredForTool: (name) => name === 'grep' }),
    );
    expect(asked).toEqual(['profile:g1 grep: подтверждение профиля агента']);
    expect(execute).not.toHaveBeenCalled();
    expect(out.steps[0]).toMatchObject({
      policyDenied: true,
      code: 'POLICY_DENIED',
      result:
        'grep: вызов не подтверждён владельцем — профиль агента требует подтверждения для этого инструмента. Операция не выполнена.',
    });
  });

  it('adds the change check after a turn and refuses tools the access mode does not offer', async () => {
    const { client, requests } = scriptedModel([
      { calls: [{ name: 'write_file', args: '{"path":"a","content":"x"}' }] },
      { text: 'ok' },
    ]);
    const execute = vi.fn(async () => ok('wrote'));
    const validate = vi.fn(() => 'тесты не запускались');
    const out = await runLocalAgent(options(client, { execute, validate, accessMode: 'read_only' }));
    expect(execute).not.toHaveBeenCalled();
    expect(out.steps[0]!.result).toMatch(/^write_file: запись недоступна в режиме Read-Only/);
    expect(requests[0]!.tools!.map((t) => t.function?.name)).not.toContain('write_file');
    expect(requests[1]!.messages.at(-1)).toEqual({
      role: 'user',
      content: '[Проверка изменений]\nтесты не запускались',
    });
  });
});
