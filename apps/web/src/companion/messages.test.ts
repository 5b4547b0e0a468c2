import { describe, expect, it } from 'vitest';
import { createCipher, encodeBase64Url } from './crypto';
import {
  buildSnapshot,
  fitNotice,
  head,
  jsonBytes,
  noticeFor,
  readCommand,
  shrinkSnapshot,
  snapshotSignature,
  tail,
  wireHash,
  type CompanionDecision,
  type CompanionStatusSource,
} from './messages';
import type { CompanionReceipt } from './pairingStore';

function source(over: Partial<CompanionStatusSource> = {}): CompanionStatusSource {
  return {
    sessionId: 's1',
    runId: 'r1',
    sessionTitle: 'Задача',
    streaming: false,
    awaitingDecision: false,
    paused: false,
    completedTools: 0,
    requestedTools: 0,
    error: null,
    stopped: false,
    host: 'Harness',
    sessionCostUsd: 0,
    answerTail: '',
    answerText: '',
    plan: null,
    decisions: [],
    steps: [],
    diff: null,
    usage: null,
    ...over,
  };
}

const build = (over: Partial<CompanionStatusSource>, receipts: CompanionReceipt[] = [], bound: string | null = 's1') =>
  buildSnapshot({ source: source(over), boundSessionId: bound, receipts, now: 1000 });

describe('cutting text', () => {
  it('never splits a surrogate pair', () => {
    expect(head('ab😀', 3)).toBe('ab');
    expect(tail('😀ab', 3)).toBe('ab');
    expect(tail('abc', 2)).toBe('bc');
  });

  it('hashes UTF-16 units with two FNV-1a bases', () => {
    expect(wireHash('')).toBe('811c9dc59e3779b9');
    expect(wireHash('a')).toMatch(/^e40c292c[0-9a-f]{8}$/);
  });
});

describe('reading commands', () => {
  const id = 'request-1';
  it.each([
    [
      { type: 'prompt', requestId: 'abc', text: 'hi' },
      { known: false, requestId: null },
    ],
    [
      { type: 'prompt', requestId: id, text: 'hi', extra: 1 },
      { known: false, requestId: id },
    ],
    [
      { type: 'prompt', requestId: id, text: '   ' },
      { known: false, requestId: id },
    ],
    [
      { type: 'launch', requestId: id },
      { known: false, requestId: id },
    ],
    [
      { type: 'stop', requestId: id, expiresAt: -1 },
      { known: false, requestId: id },
    ],
    [
      { type: 'decide', requestId: id, id: 'd', allow: 'yes' },
      { known: false, requestId: id },
    ],
    [
      { type: 'answer', requestId: id, id: 'q' },
      { known: false, requestId: id },
    ],
    [
      { type: 'answer', requestId: id, id: 'q', optionId: 'o', text: ' x ' },
      { known: true, command: { type: 'answer', requestId: id, id: 'q', optionId: 'o', text: 'x' } },
    ],
    [
      { type: 'prompt', requestId: id, text: ' hi ', sentAt: 5, expiresAt: 9 },
      { known: true, command: { type: 'prompt', requestId: id, sentAt: 5, expiresAt: 9, text: 'hi' } },
    ],
    [
      { type: 'cancel', requestId: id, targetRequestId: 'short' },
      { known: false, requestId: id },
    ],
  ])('%j', (value, expected) => {
    expect(readCommand(value)).toEqual(expected);
  });
});

describe('building snapshots', () => {
  it('sends the answer as its last 12000 and 2000 units with the full length', () => {
    const answer = 'я'.repeat(29_999) + 'Z';
    const { snapshot } = build({ answerText: answer, streaming: true });
    expect([snapshot.answerText?.length, snapshot.answerTotal, snapshot.answerTail?.length]).toEqual([
      12000, 30000, 2000,
    ]);
    expect(snapshot.answerTail?.endsWith('Z')).toBe(true);
    expect([snapshot.phase, snapshot.canStop, snapshot.canPause]).toEqual(['working', true, true]);
    expect(Object.keys(snapshot).slice(-2)).toEqual(['sessionId', 'runId']);
  });

  it('marks a session change and drops the run', () => {
    const { snapshot } = build({ sessionId: 's2', streaming: true, paused: true }, [], 's1');
    expect(snapshot).toMatchObject({
      phase: 'idle',
      sessionChanged: true,
      runId: null,
      canStop: false,
      canResume: false,
      sessionId: 's1',
    });
  });

  it('sends four options of a question and says how many stay on the desktop', () => {
    const options = Array.from({ length: 7 }, (_, i) => ({ id: `o${i}`, label: `Вариант ${i}` }));
    const noLabels: CompanionDecision = { id: 'q2', kind: 'question', label: 'Пусто', options: [] };
    const { snapshot } = build({
      decisions: [{ id: 'q1', kind: 'question', label: 'Какой?', detail: 'Подробно', options }, noLabels],
    });
    expect(snapshot.decisions?.[0]?.options).toHaveLength(4);
    expect(snapshot.decisions?.[0]?.detail).toBe(
      'Подробно\nЕщё 3 варианта доступны только на компьютере; здесь можно ответить текстом.',
    );
    expect(snapshot.decisions?.[1]).toEqual({ id: 'q2', kind: 'other', label: 'Пусто' });
    const one = build({
      decisions: [{ id: 'q', kind: 'question', label: 'x', options: options.slice(0, 5) }],
    }).snapshot;
    expect(one.decisions?.[0]?.detail).toBe(
      'Ещё 1 вариант доступен только на компьютере; здесь можно ответить текстом.',
    );
  });

  it('gives long decision ids wire ids, with a suffix on a clash, and maps them back', () => {
    const long = 'x'.repeat(300);
    const wire = `d${wireHash(long)}`;
    const { snapshot, maps } = build({
      decisions: [
        { id: long, kind: 'shell', label: 'a' },
        { id: wire, kind: 'shell', label: 'b' },
      ],
    });
    expect(snapshot.decisions?.map((d) => d.id)).toEqual([`${wire}-1`, wire]);
    expect(maps.decisions.get(`${wire}-1`)).toBe(long);
  });

  it('keeps the last 8 receipts, one per request in its first place, with long warnings replaced', () => {
    const receipt = (n: number, outcome = 'stopped'): CompanionReceipt => ({
      requestId: `request-${n}`,
      type: 'stop',
      outcome,
      at: n,
    });
    const receipts = [
      receipt(1),
      receipt(2),
      ...Array.from({ length: 7 }, (_, i) => receipt(i + 3)),
      receipt(2, 'not_running'),
    ];
    receipts[5] = { ...receipts[5]!, warning: 'w'.repeat(65), seq: 4 };
    const sent = build({}, receipts).snapshot.receipts ?? [];
    expect(sent).toHaveLength(8);
    expect(sent[0]).toMatchObject({ requestId: 'request-2', outcome: 'not_running' });
    expect(sent.find((r) => r.requestId === 'request-6')).toEqual({
      requestId: 'request-6',
      type: 'stop',
      outcome: 'stopped',
      at: 6,
      warning: 'warning_shortened',
    });
  });
});

describe('shrinking', () => {
  it('cuts only the answer when that is enough', () => {
    const steps = [{ id: 'a', kind: 'tool' as const, name: 'shell', summary: 'ls', status: 'ok' as const }];
    const big = build({ answerText: '€'.repeat(6000), steps, usage: { inputTokens: 5 } }).snapshot;
    expect(jsonBytes(big)).toBeGreaterThan(15744);
    const small = shrinkSnapshot(big);
    expect(jsonBytes(small)).toBeLessThanOrEqual(15744);
    expect(jsonBytes(small)).toBeGreaterThan(15744 - 3);
    expect(small.answerTotal).toBe(6000);
    expect([small.steps, small.usage, small.answerTail]).toEqual([steps, { inputTokens: 5 }, big.answerTail]);
  });

  it('cuts the diff body last and keeps its notes', () => {
    const lines = Array.from({ length: 400 }, (_, i) => `+line ${i} ${'x'.repeat(30)}`);
    const text = ['a.ts', ...lines, 'diff показан по первым 2600 символам файла'].join('\n');
    const big = build({ diff: { path: 'a.ts', added: 400, removed: 0, text } }).snapshot;
    const small = shrinkSnapshot(big, 4000);
    expect(jsonBytes(small)).toBeLessThanOrEqual(4000);
    expect(small.diff?.truncated).toBe(true);
    expect(small.diff?.text.split('\n').at(-1)).toBe('diff показан по первым 2600 символам файла');
    expect(small.diff?.text.startsWith('a.ts\n+line 0 ')).toBe(true);
  });

  it('ignores the clock in the signature', () => {
    const a = build({}).snapshot;
    expect(snapshotSignature({ ...a, updatedAt: 5 })).toBe(snapshotSignature(a));
  });
});

describe('notices', () => {
  const approvals: CompanionDecision[] = [
    { id: 'c1', kind: 'shell', label: 'rm -rf build' },
    { id: 'c2', kind: 'write', label: 'Write a.ts' },
  ];

  it('announces new decisions once, then failures and finishes', () => {
    const first = build({ decisions: approvals, streaming: true, awaitingDecision: true }).snapshot;
    expect(noticeFor(first, null, 1)).toMatchObject({
      event: 'decision',
      title: 'Нужно решение',
      body: 'rm -rf build',
      count: 2,
    });
    expect(noticeFor(first, first, 2)).toBeNull();
    const failed = build({ error: 'boom', sessionTitle: '' }).snapshot;
    expect(noticeFor(failed, first, 3)).toMatchObject({
      event: 'failed',
      body: 'Запуск на компьютере завершился с ошибкой.',
    });
    const question = build({
      decisions: [...approvals, { id: 'q', kind: 'question', label: 'Куда?', options: [{ id: 'o', label: 'Туда' }] }],
    }).snapshot;
    expect(noticeFor(question, first, 4)).toMatchObject({
      event: 'question',
      body: 'Куда?',
      count: 3,
      decisions: [{ id: 'q', options: [{ id: 'o', label: 'Туда' }] }],
    });
  });

  it('drops parts until the sealed notice fits, each try on a new sequence', async () => {
    const cipher = await createCipher('A'.repeat(22), encodeBase64Url(new Uint8Array(32)), 'push-to-mobile');
    const decisions = Array.from({ length: 8 }, (_, i) => ({
      id: `q${i}`,
      kind: 'question' as const,
      label: 'я'.repeat(120),
      options: [{ id: 'o', label: 'я'.repeat(80) }],
    }));
    const envelope = await fitNotice(
      {
        type: 'notice',
        protocol: 2,
        at: 1,
        event: 'question',
        title: 'Нужен ответ',
        body: 'b',
        phase: 'idle',
        decisions,
        count: 8,
      },
      cipher,
    );
    expect(envelope?.sequence).toBe(2);
    expect(jsonBytes(envelope)).toBeLessThanOrEqual(3500);
  });
});
