// The run loop with the real model client against a loopback provider and the real tool executor against
// a loopback tool service.
import { describe, expect, it, vi } from 'vitest';
import { ApiClient } from '../../shell/services/api/apiClient';
import { chatFrame, sse, status } from '../../shell/services/api/testing/fakeProvider';
import { WireRouter } from '../../shell/services/model/wireRouter';
import { builtinTools, toolName } from '../tools/catalog';
import { withFakeDaemon } from '../tools/testing/fakeDaemon';
import { createMainHooks } from '../controller/mainHooks';
import { createHookBus } from './hookBus';
import { runLocalAgent } from './localAgent';
import { providerPeerPerFile } from './testing/providerPeer';
import { GUARD_HOOK_FILE, GUARD_REASON, routeGuardedShell } from './testing/guardHook';

const peer = providerPeerPerFile();
const daemon = withFakeDaemon('tok');

function client() {
  const store = new Map<string, string>();
  const storage = {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
  };
  return new ApiClient({
    baseUrl: peer.url,
    apiKey: 'sk-test',
    refreshAuth: false,
    streamRetryBaseMs: 1,
    wireRouter: new WireRouter({ storage }),
    wire_api: 'chat_completions',
  });
}

const CHAT = '/v1/chat/completions';
const done = (finish: string) =>
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: finish }] })}\n\n` +
  `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 } })}\n\ndata: [DONE]\n\n`;
const callsReply = (calls: Array<[string, object]>) =>
  sse(
    calls
      .map(([name, args], index) =>
        chatFrame({
          tool_calls: [
            {
              index,
              id: `call_${index}_${name}`,
              type: 'function',
              function: { name, arguments: JSON.stringify(args) },
            },
          ],
        }),
      )
      .join('') + done('tool_calls'),
  );
const textReply = (text: string) => sse(chatFrame({ content: text }) + done('stop'));

const tools = builtinTools.filter((t) => ['read_file', 'shell'].includes(toolName(t)));
const run = (extra: Partial<Parameters<typeof runLocalAgent>[0]> = {}) =>
  runLocalAgent({
    model: 'gpt-test',
    systemPrompt: 'sys',
    task: 'look around',
    tools,
    accessMode: 'workspace_write',
    client: client(),
    fsBinding: { kind: 'disk', workspace: '/home/u/proj' },
    ...extra,
  });

describe('a local run over the real client and executor', { timeout: 20_000 }, () => {
  it('overlaps three reads at the tool service, runs the shell after them and records in call order', async () => {
    let active = 0;
    let peak = 0;
    const order: string[] = [];
    daemon.current.route('GET /tools/read_file', async (request) => {
      active += 1;
      peak = Math.max(peak, active);
      order.push(`read ${request.query.path}`);
      await new Promise((r) => setTimeout(r, request.query.path === 'a' ? 40 : 10));
      active -= 1;
      return { json: { content: `content of ${request.query.path}` } };
    });
    daemon.current.route('POST /tools/shell', () => {
      order.push('shell');
      return { json: { exitCode: 0, stdout: 'ok' } };
    });
    peer.script(
      CHAT,
      callsReply([
        ['read_file', { path: 'a' }],
        ['read_file', { path: 'b' }],
        ['read_file', { path: 'c' }],
        ['shell', { command: 'ls' }],
      ]),
      textReply('seen'),
    );
    const out = await run();
    expect(peak).toBe(3);
    expect(order.at(-1)).toBe('shell');
    expect(out.steps.map((s) => s.name)).toEqual(['read_file', 'read_file', 'read_file', 'shell']);
    expect(out.steps.slice(0, 3).map((s) => s.result)).toEqual(['content of a', 'content of b', 'content of c']);
    expect(out.answer).toBe('seen');
    const second = peer.requests[1]!.body as { messages: Array<{ role: string; tool_call_id?: string }> };
    expect(second.messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id)).toEqual([
      'call_0_read_file',
      'call_1_read_file',
      'call_2_read_file',
      'call_3_shell',
    ]);
  });

  it('sends each step the messages as they are then, a result shortened between two steps included', async () => {
    daemon.current.route('GET /tools/read_file', (request) => ({
      json: { content: `content of ${request.query.path}` },
    }));
    peer.script(
      CHAT,
      callsReply([['read_file', { path: 'a' }]]),
      callsReply([['read_file', { path: 'b' }]]),
      textReply('done'),
    );
    type Message = { role: string; tool_call_id?: string; content?: unknown };
    type Assembled = { messages: readonly Message[] };
    const hooks = createHookBus();
    // Once two results are in, the first one is sent shortened: the same call, a new message.
    hooks.onWaterfall('request:assemble', (request: Assembled, previous?: Assembled) => {
      const current = previous ?? request;
      if (current.messages.filter((m) => m.role === 'tool').length < 2) return previous;
      return {
        ...current,
        messages: current.messages.map((m) => (m.tool_call_id === 'call_0_read_file' ? { ...m, content: 'short' } : m)),
      };
    });
    await run({ tools: tools.filter((t) => toolName(t) === 'read_file'), hooks });
    const results = peer.requests.map((r) =>
      (r.body as { messages: Message[] }).messages.filter((m) => m.role === 'tool').map((m) => m.content),
    );
    expect(results).toEqual([[], ['content of a'], ['short', 'content of b']]);
  });

  it('ends with the circuit breaker when the same shell call fails three turns in a row', async () => {
    daemon.current.route('POST /tools/shell', {
      json: { command: 'make', exitCode: 1, stdout: 'make: *** No targets.', isError: true },
    });
    const shell = () => callsReply([['shell', { command: 'make' }]]);
    peer.script(CHAT, shell(), shell(), shell(), textReply('never'));
    const out = await run();
    expect(out.terminalReason).toBe('circuit_breaker');
    expect(out.answer).toMatch(/^\[Circuit breaker\] агент зациклился: 3 раза подряд одна ошибка — shell\|/);
    expect(peer.requests).toHaveLength(3);
  });

  it('resends without max_tokens after the provider refuses it, and the page never sends it again', async () => {
    // The client itself first tries once more without stream_options; the second refusal reaches the loop.
    const refusal = () =>
      status(400, { error: { message: 'Unsupported parameter: max_tokens', type: 'invalid_request_error' } });
    peer.script(CHAT, refusal(), refusal(), textReply('one'), textReply('two'));
    await run({ tools: [] });
    await run({ tools: [] });
    const sent = peer.requests.map((r) => (r.body as { max_tokens?: number }).max_tokens);
    expect(sent).toEqual([32_000, 32_000, undefined, undefined]);
  });
});

describe('workspace hooks in a local run', { timeout: 20_000 }, () => {
  const binding = { kind: 'disk' as const, workspace: '/home/u/proj' };

  async function runWithHooks(trusted: boolean) {
    localStorage.removeItem('quor.hooks.trust');
    const hooks = createMainHooks({
      log: () => {},
      lastMessageAt: () => null,
      readFile: async (_workspace, path) => (path === '.quorbench/hooks.json' ? GUARD_HOOK_FILE : null),
    });
    const prepared = hooks.prepare(
      { workspacePath: binding.workspace, binding, accessMode: 'workspace_write', sessionId: 's1' },
      true,
    );
    await vi.waitFor(() => expect(hooks.trust.current()).not.toBeNull());
    hooks.trust.decide(trusted);
    await prepared;
    peer.script(CHAT, callsReply([['shell', { command: 'rm -rf build' }]]), textReply('done'));
    return run({ hooks: hooks.bus });
  }

  it('runs nothing from an untrusted hook file, and blocks through it once trusted', async () => {
    const commands = routeGuardedShell(daemon.current);
    const untrusted = await runWithHooks(false);
    expect(commands).toEqual(['rm -rf build']);
    expect(untrusted.steps[0]!.result).toBe('removed');

    commands.length = 0;
    const trusted = await runWithHooks(true);
    expect(commands).toEqual(['./guard.sh']);
    expect(trusted.steps[0]).toMatchObject({ isError: true, result: GUARD_REASON });
  });
});
