import { describe, expect, it } from 'vitest';
import { builtInAgents } from '../../shell/services/settings/defaults';
import { mergeAgents } from '../agents/agents';
import { createBackgroundContinuation } from './continuation';
import {
  createWorkerLauncher,
  type WorkerLauncherHost,
  type WorkerRow,
  type WorkerRunOptions,
  type WorkerRunResult,
} from './launcher';
import type { WorkerEntry } from './registry';

// A controllable stand-in for the worker's run loop: each launch waits until the test ends it.
function harness(extra: Partial<WorkerLauncherHost> = {}) {
  const agents = mergeAgents(builtInAgents(), []);
  const entries: WorkerEntry[] = [];
  const rows: (WorkerRow & { id: string })[] = [];
  const runs: { options: WorkerRunOptions; end: (result: WorkerRunResult | Error) => void }[] = [];
  const sent: string[] = [];
  const state = { session: 's1', generation: 1, mainActive: false };
  const continuation = createBackgroundContinuation({
    currentOwner: () => ({ sessionId: state.session, workspaceId: 'w1' }),
    mainRunActive: () => state.mainActive,
    autoContinueEnabled: () => true,
    send: async (prompt) => (sent.push(prompt), true),
    addNotice: () => {},
    defer: (fn) => fn(),
  });
  const promptGeneration = continuation.newPrompt();
  const launcher = createWorkerLauncher({
    owner: () => ({
      sessionId: state.session,
      workspaceId: 'w1',
      accessMode: 'workspace_write',
      runGeneration: state.generation,
      promptGeneration,
    }),
    isCurrent: (owner) => owner.sessionId === state.session,
    listAgents: async () => agents,
    activeAgent: () => agents.find((a) => a.name === 'Универсальный') ?? null,
    selectedModel: () => 'model-x',
    prepareTools: async () => ({ mcpTools: [] }),
    runAgent: (options) =>
      new Promise((resolve, reject) => {
        runs.push({ options, end: (r) => (r instanceof Error ? reject(r) : resolve(r)) });
        options.signal.addEventListener('abort', () => reject(new DOMException('stopped', 'AbortError')));
      }),
    addEntry: (e) => entries.push(e),
    updateEntry: (id, update) => {
      const i = entries.findIndex((e) => e.id === id);
      if (i >= 0) entries[i] = update(entries[i]!);
    },
    entries: () => entries,
    currentSessionId: () => state.session,
    addRow: (row) => {
      const id = `row-${rows.length}`;
      rows.push({ ...row, id });
      return id;
    },
    updateRow: (id, patch) => {
      const i = rows.findIndex((r) => r.id === id);
      if (i >= 0) rows[i] = { ...rows[i]!, ...patch };
    },
    continuation,
    ...extra,
  });
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { launcher, entries, rows, runs, sent, state, tick };
}

describe('spawnSubagent', () => {
  it('answers a duplicate task with the running worker id and starts nothing', async () => {
    const h = harness();
    const first = await h.launcher.spawnSubagent('Проверь тесты', true);
    await h.tick();
    const again = await h.launcher.spawnSubagent('  проверь   ТЕСТЫ', true);
    expect(again).toEqual({
      id: first.id,
      answer: `Такой субагент уже запущен (id ${first.id}) — повтор не создан.`,
      terminalReason: null,
      isError: false,
      background: true,
      duplicate: true,
    });
    expect(h.runs).toHaveLength(1);
  });

  it('runs a named agent with its profile, the subagent prompt and the lowered tool set; an unknown name launches nothing', async () => {
    const h = harness();
    const pending = h.launcher.spawnSubagent('Найди источник', false, 'Исследователь');
    await h.tick();
    const { options } = h.runs[0]!;
    expect(options.agentName).toBe('Исследователь');
    expect(options.systemPrompt).toContain('- вопрос владельцу недоступен');
    expect(options.tools.map((t) => t.function.name)).not.toContain('write_file');
    expect(options.model).toBe('model-x');
    options.onToolCall('c1', 'read_file', '{}');
    options.onToolResult({ id: 'c1', name: 'read_file', result: 'текст' });
    h.runs[0]!.end({ answer: 'Нашёл', terminalReason: 'completed', undeliveredInjected: [{ text: 'стоп', turn: 2 }] });
    expect(await pending).toMatchObject({ answer: 'Нашёл', terminalReason: 'completed', isError: false });
    expect(h.entries[0]).toMatchObject({ status: 'done', result: 'Нашёл', agent: 'Исследователь' });
    expect(h.rows.map((r) => [r.kind, r.toolName, r.parentId])).toEqual([
      ['tool_call', 'subagent:launch', undefined],
      ['tool_call', 'read_file', 'row-0'],
      ['tool_result', 'read_file', 'row-1'],
      ['tool_result', 'subagent:launch', 'row-0'],
      ['message', undefined, 'row-0'],
    ]);
    expect(h.rows[4]!.content).toMatch(/^Отчёт о доставке указаний воркеру sub-/);
    await expect(h.launcher.spawnSubagent('x', false, 'ghost')).rejects.toThrow(/^Агент «ghost» не найден/);
    expect(h.runs).toHaveLength(1);
  });

  it('throws a foreground failure, and answers a stop with the stop text', async () => {
    const h = harness();
    const failing = h.launcher.spawnSubagent('A');
    await h.tick();
    h.runs[0]!.end(new Error('сеть'));
    await expect(failing).rejects.toThrow('Субагент завершился с ошибкой: сеть');
    expect(h.rows.at(-1)).toMatchObject({ content: 'error: сеть', isError: true });

    const stopping = h.launcher.spawnSubagent('B');
    await h.tick();
    const id = h.entries[1]!.id;
    h.runs[1]!.options.onApproval({ callId: 'c9', approvalId: 'ap', command: 'npm test' });
    expect(h.launcher.supervision.listWorkers(id)[0]!.pendingDecision).toEqual({ command: 'npm test' });
    expect(h.launcher.supervision.stopWorker(id)).toBe(true);
    expect(await stopping).toMatchObject({
      answer: 'Остановлено: результат может быть неполным — проверьте состояние файлов.',
      isError: false,
    });
    expect(h.entries[1]).toMatchObject({ status: 'stopped' });
    expect(h.entries[1]!.log[0]!.result).toMatch(/^Воркер остановлен: результат НЕИЗВЕСТЕН/);
  });

  it('asks the host about each approval with its call row; a call approved at once logs as auto-approved', async () => {
    const asked: [string, string | undefined][] = [];
    const h = harness({
      approval: (_, request, callRow) => (asked.push([request.callId, callRow]), request.callId !== 'c1'),
    });
    void h.launcher.spawnSubagent('Правки', true);
    await h.tick();
    const { options } = h.runs[0]!;
    options.onToolCall('c1', 'shell', '{}');
    options.onApproval({ callId: 'c1', approvalId: 'a1', command: 'npm test' });
    options.onToolResult({ id: 'c1', name: 'shell', result: 'ok' });
    options.onToolCall('c2', 'write_file', '{}');
    options.onApproval({ callId: 'c2', approvalId: 'a2', preview: { path: 'a.ts', after: 'x' } });
    expect(asked).toEqual([
      ['c1', 'row-1'],
      ['c2', 'row-3'],
    ]);
    expect(h.entries[0]!.log).toEqual([
      expect.objectContaining({ id: 'c1', autoApproved: true, awaiting: false }),
      expect.objectContaining({ id: 'c2', awaiting: true, preview: { path: 'a.ts', after: 'x' } }),
    ]);
    expect(h.entries[0]!.log[1]!.autoApproved).toBeUndefined();
  });

  it('shows the live text once per frame, and a stop keeps the text that had not been drawn yet', async () => {
    const frames: (() => void)[] = [];
    const h = harness({ frame: (callback) => frames.push(callback) });
    void h.launcher.spawnSubagent('Пиши', true);
    await h.tick();
    const { options } = h.runs[0]!;
    options.onText('Один');
    options.onText('Один два');
    expect(frames).toHaveLength(1);
    expect(h.entries[0]!.result).toBe('');
    frames.shift()!();
    expect(h.entries[0]!.result).toBe('Один два');
    options.onText('Один два три');
    h.launcher.supervision.stopWorker(h.entries[0]!.id);
    expect(h.entries[0]).toMatchObject({ status: 'stopped', result: 'Один два три' });
    // The frame that comes after the stop changes nothing.
    options.onText('поздно');
    for (const callback of frames.splice(0)) callback();
    expect(h.entries[0]!.result).toBe('Один два три');
  });

  it('answers a background launch at once and continues the conversation when it ends', async () => {
    const h = harness();
    const answer = await h.launcher.spawnSubagent('Фон', true);
    expect(answer.answer).toBe(`Субагент ${answer.id} запущен в фоне: Фон. Прогресс — в карточке воркера.`);
    await h.tick();
    h.runs[0]!.end({ answer: 'Готово', terminalReason: 'completed' });
    await h.tick();
    expect(h.sent).toHaveLength(1);
    expect(h.sent[0]).toContain(`Субагент ${answer.id} (Фон) — готово:\nГотово`);
  });

  it('ignores a worker that ends after its session was left', async () => {
    const h = harness();
    await h.launcher.spawnSubagent('Фон', true);
    await h.tick();
    h.state.session = 's2';
    h.runs[0]!.options.onText('поздний текст');
    h.runs[0]!.end({ answer: 'Готово', terminalReason: 'completed' });
    await h.tick();
    expect(h.entries[0]!.status).toBe('running');
    expect(h.sent).toEqual([]);
  });

  it('stops every worker when the main run stops', async () => {
    const h = harness();
    await h.launcher.spawnSubagent('A', true);
    await h.launcher.spawnSubagent('B', true);
    await h.tick();
    h.launcher.stopAll();
    await h.tick();
    expect(h.entries.map((e) => e.status)).toEqual(['stopped', 'stopped']);
  });
});
