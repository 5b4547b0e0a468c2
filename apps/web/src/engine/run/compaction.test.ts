import { describe, expect, it, vi } from 'vitest';
import {
  COMPACTION_ACK,
  buildSummaryRequest,
  cleanCompactionTags,
  compactContext,
  compactionBlock,
  fallbackDigest,
  middleCut,
  readCompactionBlock,
  tailBudget,
} from './compaction';
import type { CompletionClient, ModelMessage } from './types';

const user = (content: string): ModelMessage => ({ role: 'user', content });
const assistant = (content: string): ModelMessage => ({ role: 'assistant', content });
const callMsg = (id: string, name: string, args: object): ModelMessage => ({
  role: 'assistant',
  content: null,
  tool_calls: [{ id, type: 'function', function: { name, arguments: JSON.stringify(args) } }],
});
const toolMsg = (id: string, content: string): ModelMessage => ({ role: 'tool', content, tool_call_id: id });

function clientAnswering(answer: string | (() => Promise<never>)) {
  const complete = vi.fn(async (request: Record<string, unknown>, signal?: AbortSignal) => {
    void signal;
    void request;
    if (typeof answer === 'function') return answer();
    return { choices: [{ message: { content: answer } }] };
  });
  return { client: { chat: { complete } } as CompletionClient, complete };
}

const long = (n: number, letter = 'a') => letter.repeat(n);

describe('tail budget', () => {
  it.each([
    [100_000, false, 20_000],
    [200_000, false, 24_000],
    [20_000, false, 4000],
    [12_000, false, 2400],
    [8000, false, 1600],
    [null, false, 8000],
    [100_000, true, 0],
  ] as const)('window %s aggressive %s → %i', (window, aggressive, budget) => {
    expect(tailBudget(window, aggressive)).toBe(budget);
  });
});

describe('texts', () => {
  it('cleans nested tags and reads a block', () => {
    expect(cleanCompactionTags(' <context_compaction> <context_compaction>x</context_compaction> ')).toBe('x');
    expect(readCompactionBlock(compactionBlock('summary'))).toBe('summary');
    expect(readCompactionBlock('<context_compaction>\n \n</context_compaction>')).toBeNull();
  });

  it('cuts in the middle with a marker and fits the limit', () => {
    const text = long(300, 'h') + long(300, 't');
    const out = middleCut(text, 200);
    expect([...out].length).toBeLessThanOrEqual(200);
    expect(out).toMatch(/^h+\n\[\.\.\. \d+ chars skipped \.\.\.\]\nt+$/);
    expect(middleCut('short', 200)).toBe('short');
    expect(middleCut(long(100), 20)).toBe(long(20));
  });

  it('shrinks the summary request into its budget and names a previous summary', () => {
    const prefix = [
      user(compactionBlock('earlier facts')),
      assistant(COMPACTION_ACK),
      callMsg('c1', 'read_file', { path: 'a.ts' }),
      toolMsg('c1', long(40_000)),
      user('next'),
    ];
    const free = buildSummaryRequest(prefix, 'keep paths', null);
    expect(free[0]?.content).toContain('[previous_summary]');
    const userText = String(free[1]?.content);
    expect(userText).toContain('<focus_instruction>\nkeep paths\n</focus_instruction>');
    expect(userText).toContain('[previous_summary]\nearlier facts');
    expect(userText).toContain('[tool c1]');
    expect(userText).toContain('tool_call[c1]: read_file({"path":"a.ts"})');
    expect(userText).not.toContain(COMPACTION_ACK);
    const fitted = buildSummaryRequest(prefix, null, 1500);
    const estimate = fitted.reduce(
      (s, m) => s + Math.ceil(new TextEncoder().encode(String(m.content)).length / 4) + 4,
      0,
    );
    expect(estimate).toBeLessThanOrEqual(1500);
    expect(String(fitted[1]?.content)).toContain('chars skipped');
  });

  it('builds the fallback digest from the prefix', () => {
    const digest = fallbackDigest(
      [
        user('fix the build\nplease'),
        callMsg('c1', 'shell', { command: 'npm test' }),
        toolMsg('c1', 'FAIL src/a.ts'),
        callMsg('c2', 'write_file', { path: 'src/a.ts', content: 'x' }),
        toolMsg('c2', 'ok'),
      ],
      'the build',
    );
    expect(digest).toBe(
      [
        'Фокус: the build',
        'Файлы: src/a.ts',
        'Команды: npm test',
        'Сжато 5 сообщений:\n- user: fix the build please\n- assistant: [tools: shell]\n- tool c1: FAIL src/a.ts\n- assistant: [tools: write_file]\n- tool c2: ok',
      ].join('\n\n'),
    );
    const many = fallbackDigest(
      Array.from({ length: 40 }, () => user(long(200))),
      null,
    );
    expect([...many].length).toBe(2000);
    expect(many.endsWith('\n…')).toBe(true);
  });
});

describe('compactContext', () => {
  // Ten turns of about 1000 tokens each; a 12000 window keeps a tail of 2400 tokens, four messages.
  const conversation = (): ModelMessage[] => {
    const out: ModelMessage[] = [{ role: 'system', content: 'system prompt' }];
    for (let i = 0; i < 10; i += 1) out.push(user(`q${i} ${long(2000)}`), assistant(`a${i} ${long(2000)}`));
    return out;
  };

  it('replaces the prefix with the model summary and keeps the system message and the tail', async () => {
    const { client, complete } = clientAnswering('<context_compaction>\n### Цель\nfacts\n</context_compaction>');
    const result = await compactContext({ client, model: 'm', messages: conversation(), contextWindow: 12_000 });
    expect(result.compacted).toBe(true);
    if (!result.compacted) return;
    expect(result.summary).toBe('### Цель\nfacts');
    expect(result.messages[0]).toEqual({ role: 'system', content: 'system prompt' });
    expect(result.messages[1]).toEqual(user(compactionBlock('### Цель\nfacts')));
    expect(result.messages[2]).toEqual(assistant(COMPACTION_ACK));
    expect(result.meta).toMatchObject({
      trigger: 'auto',
      method: 'llm',
      contextWindow: 12_000,
      keptMessages: 4,
      compactedMessages: 16,
    });
    expect(result.meta.afterTokens).toBeLessThan(result.meta.beforeTokens);
    const request = complete.mock.calls[0]?.[0];
    expect(request).toMatchObject({ model: 'm', max_tokens: 2048, temperature: 0.2, stream: false });
  });

  it('is below threshold or too short when it should not run, and manual compaction keeps the last message', async () => {
    const { client, complete } = clientAnswering('s');
    const small = [user('hi'), assistant('hello')];
    expect(
      await compactContext({ client, model: 'm', messages: conversation(), contextWindow: 1_000_000 }),
    ).toMatchObject({
      compacted: false,
      reason: 'below_threshold',
    });
    expect(await compactContext({ client, model: 'm', messages: small, contextWindow: 10 })).toMatchObject({
      compacted: false,
      reason: 'too_short',
    });
    expect(complete).not.toHaveBeenCalled();
    const manual = await compactContext({ client, model: 'm', messages: small, trigger: 'manual' });
    expect(manual.compacted).toBe(true);
    if (manual.compacted) expect(manual.messages.slice(1)).toEqual([assistant('hello')]);
  });

  it.each([
    ['an empty answer', async () => ({ choices: [{ message: { content: ' ' } }] }), 'empty_response'],
    [
      'an oversized answer',
      async () => ({ choices: [{ message: { content: long(16_001) } }] }),
      'oversized_or_invalid_summary',
    ],
    ['a failure', async () => Promise.reject(new Error(' provider down ')), 'provider down'],
    ['a failure without text', async () => Promise.reject(new Error('')), 'llm_error'],
  ])('falls back to the digest on %s', async (_name, complete, reason) => {
    const client = { chat: { complete } } as unknown as CompletionClient;
    const result = await compactContext({ client, model: 'm', messages: conversation(), contextWindow: 12_000 });
    expect(result.compacted && result.meta).toMatchObject({ method: 'fallback', fallbackReason: reason });
    if (result.compacted) expect(result.summary).toMatch(/^Сжато \d+ сообщений:/);
  });

  it('falls back on its own deadline and rejects on Stop', async () => {
    const hang = { chat: { complete: () => new Promise<never>(() => {}) } } as unknown as CompletionClient;
    const timed = await compactContext({
      client: hang,
      model: 'm',
      messages: conversation(),
      contextWindow: 12_000,
      timeoutMs: 20,
    });
    expect(timed.compacted && timed.meta.fallbackReason).toBe('timeout');
    const stop = new AbortController();
    const pending = compactContext({
      client: hang,
      model: 'm',
      messages: conversation(),
      contextWindow: 12_000,
      signal: stop.signal,
    });
    stop.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError', message: 'Сжатие контекста прервано' });
  });

  it('merges a previous summary on the second compaction', async () => {
    const { client, complete } = clientAnswering('merged');
    const messages = [user(compactionBlock('old')), assistant(COMPACTION_ACK), ...conversation().slice(1)];
    const result = await compactContext({ client, model: 'm', messages, contextWindow: 12_000 });
    expect(result.compacted).toBe(true);
    const [system, prompt] = complete.mock.calls[0]?.[0].messages as ModelMessage[];
    expect(String(system?.content)).toContain('[previous_summary]');
    expect(String(prompt?.content)).toContain('<conversation_prefix>\n[previous_summary]\nold');
  });
});
