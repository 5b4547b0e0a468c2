import './testing/engineParts';
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { freshStore } from '../settings-panel/testing/mountPanel';
import type { TrajectoryStep } from '../../sessions/transcript';
import { INERT_DAEMON, type UseDaemonClient } from './slots';
import { runLocalAgent, type RunLocalAgentOptions, type RunResult } from '../../engine/run/localAgent';
import type { CompanionControl } from '../../engine/controller/runController';
import type { TokenUsage } from '../../engine/run/metrics';
import { getSessionDataStore } from '../../sessions/dataStore';
import type { JobScope } from '../../engine/tools/jobs';
import { withFakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import { flushPendingWriters } from '../../daemon/diagnostics';
import { GUARD_HOOK_FILE, GUARD_REASON, routeGuardedShell } from '../../engine/run/testing/guardHook';
import { goalRoundOutcome } from '../../engine/goals/goalRounds';
import type { Goal } from '../../engine/goals/goalClient';
import { fakeModel, idle, lastUserText, mount, otherSession, ready, rows, send, type Turn } from './testing/runHub';
import { useApp, type AppValue } from './AppProvider';

beforeEach(() => localStorage.clear());

/** A session of a project in /home/u/proj, open in a fresh store. */
function projectSession(title: string) {
  const store = freshStore();
  const workspace = store.createWorkspace('A', 'code', '/home/u/proj');
  const session = store.createSession({ workspace_id: workspace.id, title, model: 'm1' });
  store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
  return { store, session };
}

describe('a prompt in the workspace', () => {
  it('streams a run with its tool rows into a new session, saves the transcript and titles the session', async () => {
    const model = fakeModel(
      [
        {
          reasoning: 'Нужен план',
          text: ['Смотрю план.'],
          tools: [{ id: 'c1', name: 'todo', args: '{"items":[{"text":"шаг","status":"pending"}]}' }],
          usage: { prompt_tokens: 10, completion_tokens: 2 },
        },
        { text: ['Гото', 'во.'], usage: { prompt_tokens: 30, completion_tokens: 5 } },
      ],
      ['Настройка сборки проекта'],
    );
    const { hub, store, live } = mount(model);
    // The title each save wrote beside the transcript (the disk meta is built from the record then).
    const savedTitles: string[] = [];
    const save = store.saveTranscript.bind(store);
    vi.spyOn(store, 'saveTranscript').mockImplementation((id, transcript) => {
      savedTitles.push(store.listSessions().find((s) => s.id === id)?.title ?? '');
      return save(id, transcript);
    });
    await ready(hub);
    expect(await send(hub, 'Настрой сборку проекта')).toBe(true);
    await idle(hub);

    const session = hub().currentSessionId!;
    expect(store.listSessions().find((s) => s.id === session)?.title).toBe('Настройка сборки проекта');
    // The rail and the crumbs read the hub's list, which shows the new title at once; a save follows with it.
    await waitFor(() => expect(hub().sessions.find((s) => s.id === session)?.title).toBe('Настройка сборки проекта'));
    await waitFor(() => expect(savedTitles.at(-1)).toBe('Настройка сборки проекта'));
    expect(rows(hub)).toEqual([
      ['message', 'user', 'Настрой сборку проекта'],
      ['message', 'reasoning', 'Нужен план'],
      ['tool_call', 'todo', '{"items":[{"text":"шаг","status":"pending"}]}'],
      ['tool_result', 'todo', expect.any(String)],
      ['message', 'assistant', 'Смотрю план.\n\nГотово.'],
    ]);
    const [thought, call, result, answer] = hub().trajectory.slice(1);
    expect(thought).toMatchObject({ phase: 'think', parentId: hub().trajectory[0]!.id, textOffset: 0 });
    expect(call).toMatchObject({ phase: 'plan', parentId: thought!.id });
    expect(result).toMatchObject({ parentId: call!.id, phase: 'observe' });
    expect(answer).toMatchObject({
      phase: 'reflect',
      model: 'm1',
      rawUsage: { prompt_tokens: 30, completion_tokens: 5 },
    });
    expect(live()).toBe('Смотрю план.\n\nГотово.');
    expect(model.requests[0]!.max_tokens).toBe(32000);
    // The title request carries the task and answer, never tools.
    expect(model.completions[0]).toMatchObject({ tools: [], tool_choice: 'none' });
    expect(String(model.completions[0]!.messages[0]!.content)).toContain('User task: Настрой сборку проекта');

    const saved = store.loadTranscript(session) as { trajectory: TrajectoryStep[]; messages: unknown[] };
    expect(saved.trajectory.map((r) => r.kind)).toEqual(['message', 'message', 'tool_call', 'tool_result', 'message']);
    expect(saved.messages.length).toBeGreaterThanOrEqual(4);
  });

  it('runs the session tools in the page: the plan is kept and the owner question waits for its answer', async () => {
    const model = fakeModel([
      { tools: [{ id: 'p1', name: 'plan', args: '{"items":["Прочитать","Проверить"]}' }] },
      {
        tools: [
          {
            id: 'q1',
            name: 'ask_user_question',
            args: '{"question":"Какой вариант?","options":[{"id":"a","label":"Первый"},{"id":"b","label":"Второй"}]}',
          },
        ],
      },
      { text: ['Спасибо.'] },
    ]);
    const { hub } = mount(model);
    await ready(hub);
    await send(hub, 'Составь план и спроси меня');
    await waitFor(() => expect(hub().pendingQuestions).toHaveLength(1));
    expect(hub().plan.map((p) => [p.text, p.status])).toEqual([
      ['Прочитать', 'in_progress'],
      ['Проверить', 'pending'],
    ]);
    const question = hub().pendingQuestions[0] as { id: string; question: string };
    expect(question.question).toBe('Какой вариант?');
    act(() => hub().answerQuestion(question.id, 'b'));
    await idle(hub);
    const results = hub()
      .trajectory.filter((r: TrajectoryStep) => r.kind === 'tool_result')
      .map((r: TrajectoryStep) => r.content);
    expect(results[0]).not.toMatch(/недоступен/);
    expect(results[1]).toMatch(/выбрал вариант «Второй»/);
  });

  it.each([
    { setting: 0, sent: 32000 },
    { setting: -5, sent: 32000 },
    { setting: 4096, sent: 4096 },
  ])('max_output_tokens $setting sends $sent', async ({ setting, sent }) => {
    const model = fakeModel([{ text: ['ok'] }]);
    const { hub } = mount(model);
    await ready(hub);
    act(() => hub().updateSettings({ max_output_tokens: setting }));
    await send(hub, 'привет');
    await idle(hub);
    expect(model.requests[0]!.max_tokens).toBe(sent);
  });

  it('a failed prompt sent again reuses its user row and drops the failure row', async () => {
    const model = fakeModel([{ fail: 'провайдер недоступен' }, { text: ['теперь да'] }]);
    const { hub } = mount(model);
    await ready(hub);
    await send(hub, 'сделай');
    await idle(hub);
    expect(hub().chatError).toBe('провайдер недоступен');
    expect(hub().trajectory.at(-1)).toMatchObject({ role: 'assistant', turnFailure: expect.anything() });

    let outcome = '';
    act(() => {
      outcome = hub().resendLastPrompt();
    });
    expect(outcome).toBe('resent');
    await waitFor(() => expect(hub().trajectory.at(-1)?.content).toBe('теперь да'));
    expect(rows(hub)).toEqual([
      ['message', 'user', 'сделай'],
      ['message', 'assistant', 'теперь да'],
    ]);
    expect(hub().chatError).toBeNull();
    // The prompt goes to the model once, not twice.
    expect(lastUserText(model.requests[1]!)).toEqual(['сделай']);
  });

  it('without a usable model nothing starts and the error says why', async () => {
    const model = fakeModel([]);
    const { hub } = mount(model);
    await waitFor(() => expect(hub().models).toHaveLength(1));
    expect(await send(hub, 'сделай')).toBe(false);
    expect(hub().chatError).toMatch(/Выберите доступную модель/);
    expect(hub().trajectory).toEqual([]);
    expect(model.requests).toHaveLength(0);
  });
});

describe('saving', () => {
  it('hiding the page with nothing changed keeps a transcript this page stored directly', async () => {
    const model = fakeModel([]);
    const { hub, store } = mount(model);
    await ready(hub);
    let session = '';
    act(() => {
      const workspace = hub().workspaces[0]?.id ?? hub().createWorkspace('Проект', 'code').id;
      session = hub().createSession(workspace, 'Задача').id;
      hub().selectSession(session);
    });
    const stored = { messages: [{ role: 'user', content: 'сохранено' }], trajectory: [], plan: [] };
    act(() => void hub().saveSessionTranscript(session, stored as never));
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    try {
      act(() => void document.dispatchEvent(new Event('visibilitychange')));
      act(() => void window.dispatchEvent(new Event('pagehide')));
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
    expect((store.loadTranscript(session) as { messages: unknown[] }).messages).toEqual(stored.messages);
  });
});

describe('run controls', () => {
  it('interrupts a streaming answer at most three times per prompt; the fourth text is queued with the limit notice', async () => {
    const model = fakeModel([
      { text: ['часть'], hang: true },
      { hang: true },
      { hang: true },
      { hang: true },
      { text: ['итог'] },
    ]);
    const { hub } = mount(model);
    await ready(hub);
    await send(hub, 'длинная задача');
    const outcomes: string[] = [];
    for (let i = 1; i <= 4; i += 1) {
      await waitFor(() => expect(model.requests).toHaveLength(i));
      await waitFor(() => expect(hub().streaming).toBe(true));
      await act(async () => {
        await new Promise((r) => setTimeout(r, 5));
        outcomes.push(hub().steerRun(`указание ${i}`));
      });
    }
    expect(outcomes).toEqual(['delivered', 'delivered', 'delivered', 'delivered']);
    const notices = hub()
      .trajectory.filter((r) => r.continuationNotice)
      .map((r) => r.content);
    expect(notices.filter((n) => n?.startsWith('Прерываю текущий ответ'))).toHaveLength(3);
    expect(notices.at(-1)).toMatch(/лимит прерываний за ход исчерпан \(3\)/);
    expect(model.requests).toHaveLength(4);
    // The first interrupt carries the partial answer and the marker.
    const second = model.requests[1]!.messages.map((m) => m.content);
    expect(second).toContain('часть\n\n[ответ прерван — выполняю новое указание]');
    expect(second.at(-1)).toMatch(/^Пользователь прервал твой ответ/);
    act(() => hub().stopStreaming());
  });

  it('pause keeps the partial answer and resume continues from it; resume without a pause answers no_run', async () => {
    const model = fakeModel([{ text: ['половина'], hang: true }, { text: [' и конец'] }]);
    const { hub, live } = mount(model);
    await ready(hub);
    expect(hub().resumeRun()).toBe('no_run');
    await send(hub, 'пиши');
    await waitFor(() => expect(live()).toBe('половина'));
    let paused = '';
    act(() => {
      paused = hub().pauseRun();
    });
    expect(paused).toBe('paused');
    expect(hub().runPaused).toBe(true);
    expect(hub().trajectory.at(-1)).toMatchObject({ role: 'assistant', partial: true, content: 'половина' });
    expect(hub().pauseRun()).toBe('not_running');

    let resumed = '';
    act(() => {
      resumed = hub().resumeRun();
    });
    expect(resumed).toBe('resumed');
    await waitFor(() => expect(hub().trajectory.at(-1)?.content).toBe('половина и конец'));
    const request = model.requests[1]!.messages.map((m) => m.content);
    expect(request).toContain('половина\n\n[ответ приостановлен — продолжаю с места остановки]');
    expect(hub().trajectory.at(-1)).toMatchObject({ role: 'assistant', content: 'половина и конец' });
    expect(hub().trajectory.filter((r) => r.role === 'user')).toHaveLength(1);
  });

  it('resend and edit take at most 2000 characters; edit hands the text to the composer', async () => {
    const model = fakeModel([{ text: ['ok'] }]);
    const { hub } = mount(model);
    await ready(hub);
    expect(hub().editLastPrompt('x')).toBe('no_run');
    expect(hub().resendLastPrompt()).toBe('no_run');
    await send(hub, 'первый');
    await idle(hub);
    const long = 'я'.repeat(2001);
    expect(hub().resendLastPrompt(long)).toBe('rejected');
    expect(hub().editLastPrompt(long)).toBe('rejected');
    expect(hub().editLastPrompt('  ')).toBe('rejected');
    let edited = '';
    act(() => {
      edited = hub().editLastPrompt('я'.repeat(2000));
    });
    expect(edited).toBe('edited');
    expect(hub().draftEdit).toEqual({ text: 'я'.repeat(2000), seq: 1 });
  });

  it('a call cut off by Stop is marked interrupted, not left running', async () => {
    const model = fakeModel([
      {
        tools: [
          { id: 'q1', name: 'ask_user_question', args: '{"question":"Какой?","options":[{"id":"a","label":"А"}]}' },
        ],
      },
    ]);
    const { hub } = mount(model);
    await ready(hub);
    await send(hub, 'спроси');
    await waitFor(() => expect(hub().pendingQuestions).toHaveLength(1));
    act(() => hub().stopStreaming());
    await idle(hub);
    const call = hub().trajectory.find((r: TrajectoryStep) => r.kind === 'tool_call')!;
    expect([call.toolName, call.unresolved]).toEqual(['ask_user_question', 'interrupted']);
    expect(hub().trajectory.some((r: TrajectoryStep) => r.kind === 'tool_result')).toBe(false);
  });

  it('switching sessions stops the run; what it streams afterwards changes neither session', async () => {
    const model = fakeModel([{ text: ['начало'], hang: true, afterStop: ' лишнее' }]);
    const { hub, store, live } = mount(model);
    await ready(hub);
    const other = otherSession(store);
    await send(hub, 'задача');
    await waitFor(() => expect(live()).toBe('начало'));
    const first = hub().currentSessionId!;
    act(() => hub().selectSession(other.id));
    await idle(hub);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(hub().currentSessionId).toBe(other.id);
    expect(hub().trajectory).toEqual([]);
    expect(live()).toBe('');
    const kept = store.loadTranscript(first) as { trajectory: TrajectoryStep[] };
    expect(kept.trajectory.map((r) => r.content)).toEqual(['задача', 'начало']);
    expect(JSON.stringify(store.loadTranscript(other.id) ?? {})).not.toContain('лишнее');
  });
});

describe('background workers', () => {
  it('a finished background worker continues the prompt; after three rounds the fourth gets the limit notice', async () => {
    let launches = 0;
    const model = fakeModel((request) => {
      const system = String(request.messages[0]?.content ?? '');
      if (system.includes('субагент не может спросить пользователя')) return { text: ['результат'] };
      const last = request.messages.at(-1)!;
      if (last.role === 'tool') return { text: ['жду'] };
      launches += 1;
      return {
        tools: [
          {
            id: `spawn-${launches}`,
            name: 'spawn_subagent',
            args: JSON.stringify({ task: `фон ${launches}`, background: true }),
          },
        ],
      };
    });
    const { hub } = mount(model);
    await ready(hub);
    await send(hub, 'начни');
    await waitFor(
      () =>
        expect(
          hub().trajectory.some((r) => r.continuationNotice && /лимит автопродолжений/.test(r.content ?? '')),
        ).toBe(true),
      { timeout: 5000 },
    );
    const continued = hub().trajectory.filter((r) => r.continuation);
    expect(continued).toHaveLength(3);
    expect(continued[0]!.content).toMatch(/^Фоновые агенты завершили работу \(1\) — продолжаю\./);
    expect(continued[0]!.content).toContain('результат');
    expect(hub().trajectory.filter((r) => r.toolName === 'subagent:launch' && r.kind === 'tool_call')).toHaveLength(4);
    expect(hub().subagents).toHaveLength(4);
  });
  it('are shown with their own session only: another session opened shows none of them', async () => {
    const model = fakeModel((request) => {
      const system = String(request.messages[0]?.content ?? '');
      if (system.includes('субагент не может спросить пользователя')) return { text: ['результат'] };
      if (request.messages.at(-1)!.role === 'tool') return { text: ['жду'] };
      return {
        tools: [{ id: 'spawn-1', name: 'spawn_subagent', args: JSON.stringify({ task: 'фон', background: true }) }],
      };
    });
    const { hub, store } = mount(model);
    await ready(hub);
    const other = otherSession(store);
    await send(hub, 'начни');
    await waitFor(() => expect(hub().subagents.length).toBeGreaterThan(0));
    const first = hub().currentSessionId!;
    act(() => hub().selectSession(other.id));
    await waitFor(() => expect(hub().currentSessionId).toBe(other.id));
    expect(hub().subagents).toEqual([]);
    expect(hub().subagentCount).toBe(0);
    const ids = (list: unknown[]) => list.map((w) => (w as { id: string }).id);
    act(() => hub().selectSession(first));
    await waitFor(() => expect(hub().subagents.length).toBeGreaterThan(0));
    expect(ids(hub().subagents).every((id) => id.startsWith('sub-'))).toBe(true);
    expect(hub().subagents.every((w) => (w as { sessionId: string }).sessionId === first)).toBe(true);
  });
});

describe('reasoning', () => {
  it("of the main run and of a worker is kept per turn, a worker's under its launch row, and shown live", async () => {
    const model = fakeModel((request) => {
      const system = String(request.messages[0]?.content ?? '');
      if (system.includes('субагент не может спросить пользователя'))
        return { reasoning: 'Сначала прочту задачу', text: ['результат'] };
      if (request.messages.at(-1)!.role === 'tool') return { reasoning: 'Ответ готов', text: ['готово'] };
      return {
        reasoning: 'Поручу это субагенту',
        tools: [{ id: 'spawn-1', name: 'spawn_subagent', args: JSON.stringify({ task: 'проверь' }) }],
      };
    });
    const { hub, liveRow } = mount(model);
    await ready(hub);
    await send(hub, 'начни');
    await idle(hub);
    const launch = hub().trajectory.find((r) => r.toolName === 'subagent:launch' && r.kind === 'tool_call')!;
    const reasoning = hub().trajectory.filter((r) => r.role === 'reasoning');
    expect(reasoning.map((r) => [r.content, r.parentId === launch.id])).toEqual([
      ['Поручу это субагенту', false],
      ['Сначала прочту задачу', true],
      ['Ответ готов', false],
    ]);
    for (const row of reasoning) expect(liveRow(row.id)).toEqual({ content: row.content, reasoningMs: 0 });
  });
});

describe("a worker's measurements and writes", () => {
  it('count live while it runs and once in the session totals after it ends; a folderless write is applied', async () => {
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const note = JSON.stringify({ path: 'notes.md', content: 'привет' });
    const model = fakeModel((request) => {
      const worker = String(request.messages[0]?.content ?? '').includes('субагент не может спросить пользователя');
      const answered = request.messages.at(-1)!.role === 'tool';
      if (worker)
        return answered
          ? { text: ['записал'], usage: { prompt_tokens: 2000, completion_tokens: 20 }, until: gate }
          : {
              tools: [{ id: 'w1', name: 'write_file', args: note }],
              usage: { prompt_tokens: 1000, completion_tokens: 50 },
            };
      return answered
        ? { text: ['готово'], usage: { prompt_tokens: 100, completion_tokens: 5 } }
        : {
            tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'запиши заметку' }) }],
            usage: { prompt_tokens: 10, completion_tokens: 1 },
          };
    });
    const { hub } = mount(model);
    await ready(hub);
    act(() => hub().updateSettings({ access_mode: 'workspace_write' }));
    await send(hub, 'поручи заметку');
    const usage = () => hub().tokenUsage as TokenUsage;
    const launchEnd = () =>
      hub().trajectory.find((r: TrajectoryStep) => r.kind === 'tool_result' && r.toolName === 'subagent:launch');

    // The worker waits in its second turn: its first turn counts live beside the main run's.
    await waitFor(() => expect(hub().trajectory.some((r: TrajectoryStep) => r.toolName === 'write_file')).toBe(true));
    await waitFor(() => expect(usage()).toMatchObject({ inputTokens: 1010, outputTokens: 51 }));
    const scope = { workspaceId: hub().currentWorkspaceId!, sessionId: hub().currentSessionId! };
    // The page's tools write a folderless session's files into the page's own store.
    expect(getSessionDataStore().config.readFile(scope, 'notes.md')).toBe('привет');
    expect(hub().diffs).toEqual([
      expect.objectContaining({ id: 'w1', path: 'notes.md', after: 'привет', status: 'applied' }),
    ]);

    release();
    await waitFor(() => expect(launchEnd()).toBeDefined());
    await idle(hub);
    // Its end row carries what it measured; the live part is gone, so nothing counts twice.
    expect(launchEnd()!.runTotals).toMatchObject({ input: 3000, output: 70, partial: false });
    expect(usage()).toMatchObject({ inputTokens: 3110, outputTokens: 76 });
  });

  it('stopped by the owner, keeps what it spent in the session totals on its stop row', async () => {
    const model = fakeModel((request) => {
      const worker = String(request.messages[0]?.content ?? '').includes('субагент не может спросить пользователя');
      const answered = request.messages.at(-1)!.role === 'tool';
      if (worker)
        return answered
          ? { hang: true }
          : {
              tools: [{ id: 'w1', name: 'list_dir', args: '{}' }],
              usage: { prompt_tokens: 1000, completion_tokens: 50 },
            };
      return answered
        ? { text: ['готово'], usage: { prompt_tokens: 100, completion_tokens: 5 } }
        : { tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'осмотрись' }) }] };
    });
    const { hub } = mount(model);
    await ready(hub);
    await send(hub, 'поручи осмотр');
    const usage = () => hub().tokenUsage as TokenUsage;
    await waitFor(() => expect(usage().inputTokens).toBe(1000));
    const worker = (hub().subagents as { id: string }[])[0]!;
    act(() => {
      hub().stopWorker(worker.id);
    });
    await idle(hub);
    const end = hub().trajectory.find(
      (r: TrajectoryStep) => r.kind === 'tool_result' && r.toolName === 'subagent:launch',
    );
    expect(end).toMatchObject({ stopped: true, runTotals: expect.objectContaining({ input: 1000, partial: true }) });
    expect(usage()).toMatchObject({ inputTokens: 1100, outputTokens: 55 });
  });
});

describe('a worker run by its profile', () => {
  it('answers a call its profile denies with the profile refusal, naming the agent, and runs nothing', async () => {
    const reviewer = {
      name: 'ревьюер',
      description: '',
      profile: { permissions: { shell: 'deny' as const } },
      invariants: '',
      source: 'store' as const,
    };
    const executed: string[] = [];
    const model = fakeModel((request) => {
      const system = String(request.messages[0]?.content ?? '');
      const last = request.messages.at(-1)!;
      if (system.includes('субагент не может спросить пользователя'))
        return last.role === 'tool'
          ? { text: ['не смог'] }
          : { tools: [{ id: 'x1', name: 'shell', args: '{"command":"rm -rf build"}' }] };
      if (last.role === 'tool') return { text: ['готово'] };
      return {
        tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'проверь', agent: 'ревьюер' }) }],
      };
    });
    const { hub } = mount(model, freshStore(), {
      listAgents: async () => [reviewer],
      runAgent: (options) =>
        runLocalAgent({
          ...options,
          // The worker's own tools run here; the main run keeps the controller's executor.
          execute:
            options.execute ??
            (async (name) => {
              executed.push(name);
              return { content: 'ran', isError: false };
            }),
        }),
    });
    await ready(hub);
    await send(hub, 'поручи проверку');
    await idle(hub);
    const refusal = hub().trajectory.find((r: TrajectoryStep) => r.kind === 'tool_result' && r.toolName === 'shell');
    expect(refusal?.content).toBe(
      'shell: инструмент запрещён профилем агента «ревьюер» — вызов не выполнен, на диске ничего не изменено.',
    );
    expect(executed).not.toContain('shell');
  });

  it('asks the owner before a tool its profile asks about, and runs it once approved', async () => {
    const planner = {
      name: 'планировщик',
      description: '',
      profile: { permissions: { plan: 'ask' as const } },
      invariants: '',
      source: 'store' as const,
    };
    const model = fakeModel((request) => {
      const system = String(request.messages[0]?.content ?? '');
      const last = request.messages.at(-1)!;
      if (system.includes('субагент не может спросить пользователя')) {
        return last.role === 'tool'
          ? { text: ['план готов'] }
          : { tools: [{ id: 't1', name: 'todo', args: '{"items":[{"text":"шаг","status":"pending"}]}' }] };
      }
      if (last.role === 'tool') return { text: ['жду'] };
      return {
        tools: [
          {
            id: 's1',
            name: 'spawn_subagent',
            args: JSON.stringify({ task: 'составь план', background: true, agent: 'планировщик' }),
          },
        ],
      };
    });
    const { hub } = mount(model, freshStore(), { listAgents: async () => [planner] });
    await ready(hub);
    await send(hub, 'поручи план');
    await waitFor(() => expect(hub().pendingApprovals).toHaveLength(1), { timeout: 5000 });
    expect(hub().pendingApprovals[0]).toMatchObject({
      callId: 'profile:t1',
      origin: 'subagent',
      subagentTask: 'составь план',
    });
    act(() => hub().approveApproval('profile:t1'));
    await waitFor(() =>
      expect((hub().subagents as { status: string; result: string }[])[0]).toMatchObject({
        status: 'done',
        result: 'план готов',
      }),
    );
  });

  it('the main run too shows the profile confirmation to the owner instead of waiting unseen', async () => {
    const model = fakeModel((request) =>
      request.messages.at(-1)!.role === 'tool'
        ? { text: ['план записан'] }
        : { tools: [{ id: 't1', name: 'todo', args: '{"items":[{"text":"шаг","status":"pending"}]}' }] },
    );
    const { hub } = mount(model);
    await ready(hub);
    act(() => hub().updateAgent(hub().activeAgentId, { profile: { permissions: { plan: 'ask' } } }));
    await send(hub, 'запиши план');
    await waitFor(() => expect(hub().pendingApprovals).toHaveLength(1), { timeout: 5000 });
    expect(hub().pendingApprovals[0]).toMatchObject({ callId: 'profile:t1' });
    act(() => hub().approveApproval('profile:t1'));
    await idle(hub);
    expect(hub().trajectory.at(-1)).toMatchObject({ role: 'assistant', content: 'план записан' });
  });

  it('launched with no run live, gets the session mode the delegation dialog shows', async () => {
    const modes: string[] = [];
    const runAgent = async (options: RunLocalAgentOptions) => {
      if (options.task !== 'первая' && options.task !== 'вторая') return runLocalAgent(options);
      modes.push(options.accessMode ?? '');
      return { answer: 'ok', terminalReason: 'completed' } as unknown as RunResult;
    };
    const { hub } = mount(fakeModel([]), freshStore(), { runAgent });
    await ready(hub);
    act(() => hub().updateSettings({ access_mode: 'workspace_write' }));
    await act(async () => {
      await hub().spawnSubagent('первая', true);
    });
    act(() => hub().setMode('plan'));
    await act(async () => {
      await hub().spawnSubagent('вторая', true);
    });
    await waitFor(() => expect(modes).toEqual(['workspace_write', 'read_only']));
  });
});

describe('the companion commands', () => {
  it('stop a streaming run once, then find nothing running; a cancel is always stale', async () => {
    const { hub } = mount(fakeModel([{ text: ['пишу'], hang: true }]));
    await ready(hub);
    await send(hub, 'долгая задача');
    await waitFor(() => expect(hub().activeRunId).not.toBeNull());
    const control = hub().companionControl as unknown as CompanionControl;
    let first: string | null = null;
    act(() => {
      first = control.stopRun();
    });
    expect(first).toBe('stopped');
    expect(hub().streaming).toBe(false);
    expect(control.stopRun()).toBe('not_running');
    expect(control.cancelCommand()).toBe('stale');
    expect(control.resumeRun()).toBe('no_run');
  });
});

describe('a turn kept on the device', () => {
  it('says why when the daemon runs agents but the session has no folder, and says nothing in local mode', async () => {
    const daemon: UseDaemonClient = () => ({ ...INERT_DAEMON, serverRunMode: true });
    const server = mount(fakeModel([{ text: ['ok'] }]), freshStore(), {}, daemon);
    await ready(server.hub);
    await send(server.hub, 'привет');
    await idle(server.hub);
    expect(server.hub().localRunCause).toEqual({
      kind: 'folderless',
      text: 'Сессия без папки: этот ход выполняется на устройстве и прервётся при обновлении страницы.',
    });
    server.unmount();

    const local = mount(fakeModel([{ text: ['ok'] }]));
    await ready(local.hub);
    await send(local.hub, 'привет');
    await idle(local.hub);
    expect(local.hub().localRunCause).toBeNull();
  });
});

describe('workers and their approvals', () => {
  it('each worker waits on its own approvals: stopping one withdraws only its pending call', async () => {
    const model = fakeModel((request) =>
      request.messages.at(-1)!.role === 'tool'
        ? { text: ['жду'] }
        : {
            tools: [
              { id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'первый', background: true }) },
              { id: 's2', name: 'spawn_subagent', args: JSON.stringify({ task: 'второй', background: true }) },
            ],
          },
    );
    // A worker's loop asks for one write and waits on the gate it was given.
    const worker = async (options: RunLocalAgentOptions) => {
      const callId = `w-${options.task}`;
      options.callbacks?.onToolCall?.(callId, 'write_file', '{}');
      options.callbacks?.onApproval?.({ callId, approvalId: `a-${options.task}`, command: `write ${options.task}` });
      const decision = await options.approvalGate!.request(callId, `write ${options.task}`, options.signal);
      options.callbacks?.onApprovalResolved?.(callId);
      return { answer: decision, terminalReason: 'completed' } as unknown as RunResult;
    };
    const { hub } = mount(model, freshStore(), {
      runAgent: (options) =>
        options.task === 'первый' || options.task === 'второй' ? worker(options) : runLocalAgent(options),
    });
    await ready(hub);
    await send(hub, 'запусти двоих');
    await waitFor(() => expect(hub().pendingApprovals).toHaveLength(2), { timeout: 5000 });
    const first = (hub().subagents as { id: string; task: string }[]).find((w) => w.task === 'первый')!;
    act(() => {
      hub().stopWorker(first.id);
    });
    await waitFor(() =>
      expect((hub().pendingApprovals as { callId: string }[]).map((a) => a.callId)).toEqual(['w-второй']),
    );
    // The phone decides through the controller's companion commands.
    const control = hub().companionControl as unknown as CompanionControl;
    expect(control.decide('нет-такого', true)).toBe('stale');
    let decided: string | null = null;
    act(() => {
      decided = control.decide('w-второй', true);
    });
    expect(decided).toBe('approved');
    await waitFor(() =>
      expect(
        (hub().subagents as { task: string; status: string; result: string }[]).find((w) => w.task === 'второй'),
      ).toMatchObject({ status: 'done', result: 'approve' }),
    );
  });
});

describe("a worker's write waiting for the owner", () => {
  const tools = withFakeDaemon('tok', 'tools');
  const preview = { path: 'notes.md', before: 'было', after: 'привет' };

  it.each([
    [
      'accepted in the review bar',
      (hub: () => AppValue) => hub().acceptDiff('w1'),
      'approve',
      [{ ...preview, status: 'applied' }],
      { phase: 'patch', isError: false },
    ],
    [
      'refused on its card',
      (hub: () => AppValue) => hub().denyApproval('w1'),
      'deny',
      [],
      { phase: 'patch', isError: true, policyDenied: true },
    ],
    [
      'left by a stopped worker',
      (hub: () => AppValue) => hub().stopWorker((hub().subagents as { id: string }[])[0]!.id),
      'deny',
      [],
      null,
    ],
  ] as const)('is a proposed diff with its preview until %s', async (_, decide, decision, after, resultRow) => {
    const { store, session } = projectSession('заметки');
    localStorage.setItem('quor.daemon_url', tools.current.url);
    tools.current.route(`POST /sessions/${session.id}/events`, (request) => ({
      json: { session_id: session.id, appended: (request.body as { events: unknown[] }).events.length, latest: 1 },
    }));
    tools.current.route('POST /tools/write_file', {
      json: { needsApproval: true, approvalId: 'ap-1', command: 'write notes.md', preview },
    });
    const decisions: unknown[] = [];
    tools.current.route('POST /tools/approvals/ap-1', (request) => {
      decisions.push((request.body as { decision: string }).decision);
      return (request.body as { decision: string }).decision === 'approve'
        ? { json: { content: 'записано', preview } }
        : { json: { content: 'отклонено владельцем', denied: true } };
    });
    const model = fakeModel((request) => {
      const worker = String(request.messages[0]?.content ?? '').includes('субагент не может спросить пользователя');
      const answered = request.messages.at(-1)!.role === 'tool';
      if (worker)
        return answered
          ? { text: ['записал'] }
          : {
              tools: [{ id: 'w1', name: 'write_file', args: JSON.stringify({ path: 'notes.md', content: 'привет' }) }],
            };
      return answered
        ? { text: ['готово'] }
        : { tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'запиши заметку' }) }] };
    });
    const { hub } = mount(model, store, { listJobs: async () => ({ ok: true, jobs: [], skipped: 0 }) });
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    act(() => hub().updateSettings({ access_mode: 'workspace_write' }));
    await send(hub, 'поручи заметку');

    await waitFor(() => expect(hub().pendingApprovals).toHaveLength(1), { timeout: 5000 });
    expect(hub().pendingApprovals[0]).toMatchObject({ callId: 'w1', origin: 'subagent', preview });
    expect(hub().diffs).toEqual([expect.objectContaining({ id: 'w1', ...preview, status: 'proposed' })]);
    const callRow = hub().trajectory.find((r: TrajectoryStep) => r.kind === 'tool_call' && r.toolName === 'write_file');
    expect(callRow).toMatchObject({
      content: JSON.stringify({ path: 'notes.md', content: 'привет' }),
      needsApproval: true,
      approvalId: 'ap-1',
      command: 'write notes.md',
      preview,
    });

    act(() => {
      decide(hub);
    });
    await idle(hub);
    await waitFor(() => expect(hub().pendingApprovals).toHaveLength(0));
    // Approved, the proposed diff gives way to the applied one; otherwise nothing is left to review.
    expect(hub().diffs).toEqual(after.map((diff) => expect.objectContaining({ id: 'w1', ...diff })));
    await waitFor(() => expect(decisions).toEqual([decision]));
    // Its result row reads as the main run's would: a write is a patch, the owner's refusal no failure.
    const result = hub().trajectory.find(
      (r: TrajectoryStep) => r.kind === 'tool_result' && r.toolName === 'write_file',
    );
    if (resultRow) expect(result).toMatchObject({ ...resultRow, parentId: callRow!.id });
    else expect(result).toBeUndefined();
    expect(
      hub().trajectory.find((r: TrajectoryStep) => r.kind === 'tool_call' && r.toolName === 'write_file')!
        .needsApproval,
    ).toBeFalsy();
  });
});

describe('a session opened again', () => {
  it('takes its context meter from the last answer that measured its input', async () => {
    const store = freshStore();
    const workspace = store.createWorkspace('A', 'code');
    const session = store.createSession({ workspace_id: workspace.id, title: 'старая', model: 'm1' });
    store.saveTranscript(session.id, {
      messages: [
        { role: 'user', content: 'q' },
        { role: 'assistant', content: 'a' },
      ],
      trajectory: [
        { id: 'traj-1', ts: 1, kind: 'message', role: 'user', content: 'q' },
        { id: 'traj-2', ts: 2, kind: 'message', role: 'assistant', content: 'a', model: 'm1', tokensIn: 1200 },
        { id: 'traj-3', ts: 3, kind: 'message', role: 'assistant', content: 'сбой', turnFailure: { details: null } },
      ],
      plan: [],
    });
    store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
    const { hub } = mount(fakeModel([]), store);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    expect(hub().contextMeter).toEqual({ projectedTokens: 1200, contextWindow: null, occupancy: null });
  });
});

/** A session in a folder on disk, opened, and a goal client factory answering with `client` that notes each scope it is made for. */
function goalSession(client: Record<string, unknown>) {
  const store = freshStore();
  const workspace = store.createWorkspace('A', 'code', '/home/u/project');
  const session = store.createSession({ workspace_id: workspace.id, title: 'цель', model: 'm1' });
  store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
  const scopes: unknown[] = [];
  const goalClient = ((path: string | null | undefined, options?: { sessionId?: string | null }) => {
    scopes.push([path, options?.sessionId]);
    return client;
  }) as never;
  return { store, session, scopes, goalClient };
}

describe('the goal check after a run', () => {
  it('asks the folder goal service after each answer; an unreadable goal is told once', async () => {
    const { store, session, scopes, goalClient } = goalSession({
      get: async () => ({ ok: false, failure: { kind: 'unreachable', text: 'Служба целей недоступна' } }),
    });
    const model = fakeModel([{ text: ['раз'] }, { text: ['два'] }]);
    const { hub } = mount(model, store, {
      goalClient,
      listJobs: async () => ({ ok: true, jobs: [], skipped: 0 }),
      platformFacts: async () => ({ kind: 'unavailable', reason: 'not-published', detail: 'нет' }),
    });
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    for (const text of ['первый', 'второй']) {
      await send(hub, text);
      await waitFor(() => expect(scopes.length).toBeGreaterThanOrEqual(text === 'первый' ? 1 : 2));
      await idle(hub);
    }
    await waitFor(() =>
      expect(hub().trajectory.filter((r) => r.content === 'Служба целей недоступна')).toHaveLength(1),
    );
    expect(scopes[0]).toEqual(['/home/u/project', session.id]);
  });

  it("hands the goal views the same session's goal the rounds read", async () => {
    const { store, session, scopes, goalClient } = goalSession({
      get: async () => ({ ok: true, goal: null }),
      create: async () => ({ ok: true, goal: null }),
    });
    const { hub } = mount(fakeModel([]), store, { goalClient });
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await waitFor(() => expect(typeof (hub().goalClient as { create?: unknown } | null)?.create).toBe('function'));
    expect(scopes).toContainEqual(['/home/u/project', session.id]);
  });
});

/** A goal service that books rounds and blocks as the daemon does, noting each action it was asked for. */
function goalDaemon() {
  let goal: Goal = {
    goalId: 'g1',
    revision: 1,
    phase: 'active',
    objective: 'Довести тесты до зелёного',
    successCriteria: null,
    roundsUsed: 0,
    maxRounds: 10,
    blockedReason: null,
    armed: true,
  };
  const actions: string[] = [];
  const client = {
    get: async () => ({ ok: true, goal }),
    create: async () => ({ ok: true, goal }),
    act: async (action: string, _revision: number, fields: { reason?: string } = {}) => {
      actions.push(action);
      if (action === 'round') goal = { ...goal, revision: goal.revision + 1, roundsUsed: goal.roundsUsed + 1 };
      if (action === 'block')
        goal = { ...goal, revision: goal.revision + 1, phase: 'blocked', blockedReason: fields.reason ?? null };
      return { ok: true, goal };
    },
  };
  return { client, actions, goal: () => goal };
}

describe('automatic goal rounds', () => {
  const roundRows = (hub: () => AppValue) => hub().trajectory.filter((r) => r.continuation);
  const stopNote = goalRoundOutcome(false, 2).note;

  async function startGoal(turns: Turn[]) {
    const daemon = goalDaemon();
    const { store, session, goalClient } = goalSession(daemon.client);
    const model = fakeModel(turns);
    const { hub } = mount(model, store, { goalClient, listJobs: async () => ({ ok: true, jobs: [], skipped: 0 }) });
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'Работай над целью');
    return { hub, model, daemon };
  }

  it('stops after three rounds that never reached the model, books none of them and blocks the goal', async () => {
    const { hub, model, daemon } = await startGoal(Array.from({ length: 12 }, () => ({ fail: 'invalid api key' })));
    await waitFor(() => expect(daemon.actions).toEqual(['block']));
    await idle(hub);
    // The prompt and three rounds; a repeated round reuses its unanswered row.
    expect(model.requests).toHaveLength(4);
    expect(roundRows(hub).map((r) => r.content)).toEqual([expect.stringContaining('Раунд: 1 из 10')]);
    expect(daemon.goal()).toMatchObject({ phase: 'blocked', roundsUsed: 0, blockedReason: stopNote });
    expect(hub().trajectory.filter((r) => r.content === stopNote && r.continuationNotice)).toHaveLength(1);
  });

  it('a round the model answered books it and starts the count of failed rounds again', async () => {
    const fail = { fail: 'invalid api key' };
    const { hub, model, daemon } = await startGoal([
      { text: ['начал'] },
      fail,
      fail,
      { text: ['шаг'] },
      fail,
      fail,
      fail,
    ]);
    await waitFor(() => expect(daemon.actions).toEqual(['round', 'block']));
    await idle(hub);
    expect(model.requests).toHaveLength(7);
    expect(hub().trajectory.filter((r) => r.continuationNotice && r.content === stopNote)).toHaveLength(1);
    expect(daemon.goal()).toMatchObject({ phase: 'blocked', roundsUsed: 1, blockedReason: stopNote });
  });

  it("the owner's stop mid-round ends it without booking it and starts no further round", async () => {
    const { hub, model, daemon } = await startGoal([{ text: ['начал'] }, { hang: true }]);
    await waitFor(() => expect(model.requests).toHaveLength(2));
    act(() => hub().stopStreaming());
    await idle(hub);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(model.requests).toHaveLength(2);
    expect(roundRows(hub)).toHaveLength(1);
    expect(daemon.actions).toEqual([]);
    expect(hub().chatError).toBeNull();
  });
});

describe('due reminders after a run', () => {
  it('sends the fired texts of the open session to the model as one automatic prompt, then checks no more while it runs', async () => {
    const contexts: { ownerSessionId: string | null; runActive: boolean; suppressed: boolean }[] = [];
    const due = ['[SCHEDULE REMINDER]\nreminder_prompt_json: "a"', '[SCHEDULE REMINDER BATCH]\nreminders_json: []'];
    const fireDueReminders = async (context: {
      ownerSessionId: string | null;
      currentSessionId: string | null;
      runActive: boolean;
      suppressed: boolean;
    }) => {
      contexts.push({
        ownerSessionId: context.ownerSessionId,
        runActive: context.runActive,
        suppressed: context.suppressed,
      });
      return contexts.length === 1 ? due : [];
    };
    const model = fakeModel([{ text: ['ответ'] }, { text: ['напомнил'] }]);
    const { hub } = mount(model, freshStore(), { fireDueReminders });
    await ready(hub);
    await send(hub, 'первый вопрос');
    await waitFor(() => expect(model.requests).toHaveLength(2));
    await idle(hub);
    await waitFor(() => expect(contexts).toHaveLength(2));
    const session = hub().currentSessionId;
    expect(contexts).toEqual([
      { ownerSessionId: session, runActive: false, suppressed: false },
      { ownerSessionId: session, runActive: false, suppressed: false },
    ]);
    expect(lastUserText(model.requests[1]!).at(-1)).toBe(due.join('\n\n'));
    expect(hub().trajectory.find((r) => r.content === due.join('\n\n'))).toMatchObject({
      role: 'user',
      continuation: true,
    });
  });
});

describe('due reminders of an idle session', () => {
  it('are checked every 15 s while the session stays open and reach the model without a prompt of the user', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const store = freshStore();
      const workspace = store.createWorkspace('A', 'code');
      const session = store.createSession({ workspace_id: workspace.id, title: 'тихая', model: 'm1' });
      store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
      const owners: (string | null)[] = [];
      const fireDueReminders = async (context: { ownerSessionId: string | null }) => {
        owners.push(context.ownerSessionId);
        return owners.length === 1 ? ['[SCHEDULE REMINDER]\nreminder_prompt_json: "полить цветы"'] : [];
      };
      const model = fakeModel([{ text: ['Напоминаю: полить цветы.'] }]);
      const { hub } = mount(model, store, { fireDueReminders });
      // The testing library polls with setInterval, which is faked here: wait on plain timeouts instead.
      const until = async (ok: () => boolean) => {
        for (let i = 0; i < 200 && !ok(); i++) await act(() => new Promise((r) => setTimeout(r, 10)));
        expect(ok()).toBe(true);
      };
      await until(() => hub().models.length > 0 && hub().currentSessionId === session.id);
      act(() => hub().setSelectedModel('m1'));
      expect(owners).toEqual([]);
      await act(async () => vi.advanceTimersByTime(15_000));
      await until(() => model.requests.length === 1);
      expect(owners[0]).toBe(session.id);
      expect(lastUserText(model.requests[0]!)).toEqual([
        '[SCHEDULE REMINDER]\nreminder_prompt_json: "полить цветы"',
        expect.stringMatching(/^Сейчас /),
      ]);
      await until(() => !hub().streaming);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the main run's hook set", () => {
  const daemon = withFakeDaemon('tok');

  it('tells the model the time at the first turn of a prompt', async () => {
    const model = fakeModel([{ text: ['ok'] }]);
    const { hub } = mount(model);
    await ready(hub);
    await send(hub, 'Который час?');
    await idle(hub);
    expect(lastUserText(model.requests[0]!).some((t) => String(t).startsWith('Сейчас '))).toBe(true);
  });

  it("runs a workspace's hook file only once the owner trusts it in the dialog", async () => {
    const { store, session } = projectSession('хуки');
    daemon.current.route('GET /tools/read_file', (request) =>
      request.query.path === '.quorbench/hooks.json'
        ? { json: { content: GUARD_HOOK_FILE } }
        : { status: 404, json: { isError: true, code: 'FILE_NOT_FOUND', error: 'нет файла' } },
    );
    const commands = routeGuardedShell(daemon.current);
    const model = fakeModel([
      { tools: [{ id: 's1', name: 'shell', args: '{"command":"rm -rf build"}' }] },
      { text: ['готово'] },
    ]);
    const { hub } = mount(model, store, { listJobs: async () => ({ ok: true, jobs: [], skipped: 0 }) });
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    act(() => hub().updateSettings({ access_mode: 'workspace_write' }));
    // The send waits on the owner's answer, so it runs outside act for the dialog to render meanwhile.
    const sent = hub().sendMessage('Почисти сборку');
    await screen.findByText('./guard.sh');
    expect(model.requests).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Доверять и запускать' }));
    await act(async () => {
      await sent;
    });
    await idle(hub);
    expect(commands).toEqual(['./guard.sh']);
    expect(hub().trajectory.find((r: TrajectoryStep) => r.kind === 'tool_result')?.content).toContain(GUARD_REASON);
  });
});

describe("a local run in the daemon's session journal", () => {
  const daemon = withFakeDaemon('tok', 'daemon');

  it('posts the run as journal records; a daemon without the journal is told once as a notice row', async () => {
    const { store, session } = projectSession('журнал');
    const posted: { cwd: string; events: { kind: string }[] }[] = [];
    daemon.current.route(`POST /sessions/${session.id}/events`, (request) => {
      posted.push(request.body as (typeof posted)[number]);
      return { status: 404, json: { isError: true, code: 'SESSION_NOT_FOUND', error: 'нет журнала' } };
    });
    const model = fakeModel([{ text: ['Привет.'] }]);
    const { hub } = mount(model, store, { listJobs: async () => ({ ok: true, jobs: [], skipped: 0 }) });
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'Здравствуй');
    await idle(hub);
    await waitFor(() =>
      expect(posted.flatMap((b) => b.events.map((e) => e.kind))).toEqual([
        'turn_started',
        'user_message',
        'assistant_message',
        'terminal',
        'turn_ended',
      ]),
    );
    expect(posted.every((b) => b.cwd === '/home/u/proj')).toBe(true);
    const notices = hub().trajectory.filter((r: TrajectoryStep) => String(r.content).includes('устарел или неверен'));
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatchObject({ role: 'assistant', continuationNotice: true });
  });

  it('tells the run of a finished background job of its session, which the daemon lists for that session only', async () => {
    const { store, session } = projectSession('сборка');
    const job = {
      id: 'job-1',
      status: 'done' as const,
      command: 'make',
      startedAt: '2026-01-01T00:00:00.000Z',
      exitCode: 0,
    };
    const listJobs = async (scope: JobScope = {}) => ({
      ok: true as const,
      jobs: scope.sessionId === session.id && scope.workspace === '/home/u/proj' ? [job] : [],
      skipped: 0,
    });
    const model = fakeModel([{ text: ['Сборка прошла.'] }]);
    const { hub } = mount(model, store, { listJobs });
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'Как там сборка?');
    await idle(hub);
    expect(JSON.stringify(model.requests[0]!.messages)).toContain(
      'background job job-1 finished [status: done, exit code 0]',
    );
  });

  it("mirrors a worker's run with its task, and tells its failure under the launch row", async () => {
    const { store, session } = projectSession('журнал');
    const posted: { events: { kind: string; content?: string }[] }[] = [];
    daemon.current.route(`POST /sessions/${session.id}/events`, (request) => {
      const body = request.body as (typeof posted)[number];
      posted.push(body);
      // Only the worker's batches are refused, so its notice is the only one.
      return body.events.some((e) => e.content === 'Проверь')
        ? { status: 500, json: { isError: true, code: 'BROKEN', error: 'сломано' } }
        : {
            json: {
              session_id: session.id,
              appended: body.events.length,
              latest: 1,
              cwd: '/home/u/proj',
              duplicates: 0,
            },
          };
    });
    const model = fakeModel((request) => {
      if (String(request.messages[0]?.content ?? '').includes('субагент не может спросить пользователя'))
        return { text: ['результат'] };
      if (request.messages.some((m) => m.role === 'tool')) return { text: ['готово'] };
      return { tools: [{ id: 'w1', name: 'spawn_subagent', args: JSON.stringify({ task: 'Проверь' }) }] };
    });
    const { hub } = mount(model, store, { listJobs: async () => ({ ok: true, jobs: [], skipped: 0 }) });
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'Поручи проверку');
    await idle(hub);
    const texts = () => posted.flatMap((b) => b.events.filter((e) => e.kind === 'user_message').map((e) => e.content));
    await waitFor(() => expect(texts()).toEqual(expect.arrayContaining(['Поручи проверку', 'Проверь'])));
    const launch = hub().trajectory.find((r: TrajectoryStep) => r.toolName === 'subagent:launch');
    await waitFor(() =>
      expect(hub().trajectory.filter((r: TrajectoryStep) => /runtime вернул 500/.test(String(r.content)))).toEqual([
        expect.objectContaining({ role: 'assistant', parentId: launch!.id }),
      ]),
    );
  });
});

describe('a tool step on its way to the hub', () => {
  const tools = withFakeDaemon('tok', 'tools');
  // The session's journal and goal services answer at once; the run's job list and reminders are empty.
  const routeSession = (sessionId: string) => {
    localStorage.setItem('quor.daemon_url', tools.current.url);
    tools.current.route(`POST /sessions/${sessionId}/events`, (request) => ({
      json: { session_id: sessionId, appended: (request.body as { events: unknown[] }).events.length, latest: 1 },
    }));
    tools.current.route('GET /goals', { json: { goal: null } });
  };
  const quiet = {
    listJobs: async () => ({ ok: true as const, jobs: [], skipped: 0 }),
    fireDueReminders: async () => [],
  };
  /** Every trajectory the hub rendered, as the views saw it. */
  const drawnTrajectories = () => {
    const drawn: TrajectoryStep[][] = [];
    function Views() {
      drawn.push(useApp().trajectory);
      return null;
    }
    return { drawn, Views };
  };

  it('is drawn once with its result when quick, shows a slow call within the bound, and a render meanwhile loses nothing', async () => {
    const { store, session } = projectSession('чтение');
    let slowReached!: () => void;
    const reached = new Promise<void>((resolve) => (slowReached = resolve));
    let answerSlow!: () => void;
    const slowAnswered = new Promise<void>((resolve) => (answerSlow = resolve));
    tools.current.route('GET /tools/read_file', async (request) => {
      if (request.query.path === 'slow.txt') {
        slowReached();
        await slowAnswered;
      }
      return { json: { content: `текст ${request.query.path}` } };
    });
    routeSession(session.id);
    const read = (id: string, path: string): Turn => ({
      tools: [{ id, name: 'read_file', args: JSON.stringify({ path }) }],
    });
    const model = fakeModel([read('r1', 'quick.txt'), read('r2', 'slow.txt'), { text: ['Прочитал.'] }]);
    const { drawn, Views } = drawnTrajectories();
    const { hub } = mount(model, store, quiet, undefined, <Views />);
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'прочитай');
    await reached;
    // The hub renders for a change of its own while the slow call is held: the held rows stay the run's.
    act(() => hub().setPriority('high'));
    const callOf = (path: string) => (t: TrajectoryStep[]) =>
      t.find((r) => r.kind === 'tool_call' && String(r.content).includes(path));
    const resultAfter = (path: string) => (t: TrajectoryStep[]) => {
      const call = callOf(path)(t);
      return call !== undefined && t.some((r) => r.kind === 'tool_result' && r.parentId === call.id);
    };
    // A call that takes long shows on its own before its result.
    await waitFor(() => expect(callOf('slow.txt')(hub().trajectory)).toBeDefined());
    expect(resultAfter('slow.txt')(hub().trajectory)).toBe(false);
    answerSlow();
    await idle(hub);

    // The quick call was never drawn without its result.
    expect(drawn.some((t) => callOf('quick.txt')(t) !== undefined && !resultAfter('quick.txt')(t))).toBe(false);
    expect(rows(hub)).toEqual([
      ['message', 'user', 'прочитай'],
      ['tool_call', 'read_file', '{"path":"quick.txt"}'],
      ['tool_result', 'read_file', 'текст quick.txt'],
      ['tool_call', 'read_file', '{"path":"slow.txt"}'],
      ['tool_result', 'read_file', 'текст slow.txt'],
      ['message', 'assistant', 'Прочитал.'],
    ]);
    act(() => flushPendingWriters());
    const saved = store.loadTranscript(session.id) as { trajectory: TrajectoryStep[] };
    expect(saved.trajectory.map((r) => r.kind)).toEqual([
      'message',
      'tool_call',
      'tool_result',
      'tool_call',
      'tool_result',
      'message',
    ]);
  });

  it('quick steps one after another are drawn together, in order, and a text answer only after all of them', async () => {
    const { store, session } = projectSession('чтение');
    tools.current.route('GET /tools/read_file', (request) => ({ json: { content: `текст ${request.query.path}` } }));
    routeSession(session.id);
    const paths = ['a', 'b', 'c', 'd', 'e', 'f'].map((name) => `${name}.txt`);
    const model = fakeModel([
      ...paths.map((path, i): Turn => ({
        tools: [{ id: `r${i}`, name: 'read_file', args: JSON.stringify({ path }) }],
      })),
      { text: ['Прочитал всё.'] },
    ]);
    const { drawn, Views } = drawnTrajectories();
    const { hub } = mount(model, store, quiet, undefined, <Views />);
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'прочитай');
    await idle(hub);
    const calls = (t: TrajectoryStep[]) => t.filter((r) => r.kind === 'tool_call').length;
    const shown = [...new Set(drawn.map(calls))].filter((n) => n > 0);
    // Six quick steps, fewer drawings; each drawing holds the steps before it.
    expect(shown.length).toBeLessThan(paths.length);
    expect(shown).toEqual([...shown].sort((x, y) => x - y));
    const answered = drawn.filter((t) => t.some((r) => r.role === 'assistant' && r.content === 'Прочитал всё.'));
    expect(answered.every((t) => calls(t) === paths.length)).toBe(true);
    expect(rows(hub).map((r) => r[0])).toEqual([
      'message',
      ...paths.flatMap(() => ['tool_call', 'tool_result']),
      'message',
    ]);
  });

  it('goes out while the model works on the request it led to, with no answer begun', async () => {
    const { store, session } = projectSession('чтение');
    tools.current.route('GET /tools/read_file', (request) => ({ json: { content: `текст ${request.query.path}` } }));
    routeSession(session.id);
    let answer!: () => void;
    const until = new Promise<void>((resolve) => (answer = resolve));
    const model = fakeModel([
      { tools: [{ id: 'r1', name: 'read_file', args: '{"path":"quick.txt"}' }] },
      { text: ['Прочитал.'], until },
    ]);
    const { hub } = mount(model, store, quiet);
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'прочитай');
    await waitFor(() => expect(model.requests).toHaveLength(2));
    // The model has not begun its answer: the step is shown within a frame of its request.
    await waitFor(() => expect(rows(hub).map((r) => r[0])).toEqual(['message', 'tool_call', 'tool_result']));
    answer();
    await idle(hub);
    expect(rows(hub).at(-1)).toEqual(['message', 'assistant', 'Прочитал.']);
  });
});
