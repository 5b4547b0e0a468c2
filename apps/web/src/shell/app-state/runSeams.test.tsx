// Where one part of the run engine hands over to another, driven through the hub: the phone's commands, the
// server runs, the workers' approvals, the in-flight record, compaction and the settings that stop a run.
import './testing/engineParts';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { freshStore } from '../settings-panel/testing/mountPanel';
import type { CompanionControl } from '../../engine/controller/runController';
import { ServerRuns } from '../../engine/server/serverRuns';
import { fakeClient } from '../../engine/server/testing';
import { resetPage } from '../../daemon/testing';
import { runLocalAgent, type RunLocalAgentOptions, type RunResult } from '../../engine/run/localAgent';
import { readInflightRun, recoveryNotice } from '../../engine/recovery/inflightRun';
import type { AppValue } from './AppProvider';
import { getSessionDataStore } from '../../sessions/dataStore';
import type { AgentEntry } from '../../engine/agents/agentFile';
import { withFakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import { ChatPanel } from '../../conversation/chat/ChatPanel';
import { AccessSection } from '../settings-panel/sections/AccessSection';
import { fakeModel, mount, ready, send } from './testing/runHub';

afterEach(() => resetPage());

/** A session in a folder on disk, restored at start-up, and the hub with the daemon's runs over a fake client. */
async function serverHub(extra: Parameters<typeof mount>[2] = {}) {
  const store = freshStore();
  const workspace = store.createWorkspace('A', 'code', '/home/u/proj');
  const session = store.createSession({ workspace_id: workspace.id, title: 'задача', model: 'm1' });
  store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
  const fake = fakeClient();
  const mounted = mount(fakeModel([]), store, {
    serverRuns: (bridge) => new ServerRuns({ host: bridge, createClient: () => fake.client }),
    ...extra,
  });
  await ready(mounted.hub);
  await waitFor(() => expect(mounted.hub().serverRunMode).toBe(true));
  await send(mounted.hub, 'сделай в фоне');
  await waitFor(() => expect(mounted.hub().activeRunId).toBe('run-1'));
  return { ...mounted, fake, control: () => mounted.hub().companionControl as unknown as CompanionControl };
}

describe('a server run', () => {
  it("is created with the project's agents, so a delegation inside it can name them", async () => {
    const agent = (name: string, profile: Record<string, unknown>): AgentEntry => ({
      name,
      description: `агент ${name}`,
      profile,
      invariants: '',
      source: 'project',
    });
    const { fake } = await serverHub({
      listAgents: async () => [
        agent('reviewer', { model: 'm1', accessCeiling: 'read_only' }),
        agent('other', { model: 'provider:p9:elsewhere' }),
      ],
    });
    const request = fake.calls.find((c) => c[0] === 'create')![1] as { agents: Record<string, unknown>[] };
    expect(request.agents.map((a) => [a.id, a.name, a.description, a.accessMode, a.model])).toEqual([
      ['reviewer', 'reviewer', 'агент reviewer', 'read_only', 'm1'],
      ['other', 'other', 'агент other', 'read_only', undefined],
    ]);
    const reviewer = request.agents[0] as { systemPrompt: string; toolPolicy: { allow: string[]; ask: string[] } };
    expect(reviewer.systemPrompt).not.toBe('');
    expect(reviewer.toolPolicy.allow).toContain('read_file');
    expect(reviewer.toolPolicy.allow).not.toContain('spawn_subagent');
  });
});

describe("the phone's commands on a server run", () => {
  it('Stop cancels the run in the daemon, as the desktop Stop does', async () => {
    const { fake, control } = await serverHub();
    let outcome: string | null = null;
    act(() => {
      outcome = control().stopRun();
    });
    expect(outcome).toBe('stopped');
    await waitFor(() => expect(fake.calls.filter((c) => c[0] === 'cancel')).toEqual([['cancel', 'run-1']]));
  });

  it("an answer reaches the run's question in the daemon", async () => {
    const { hub, fake, control } = await serverHub();
    act(() =>
      fake.emit({
        kind: 'question',
        questionId: 'q1',
        callId: 'c1',
        question: 'Какую ветку?',
        options: [{ id: 'main', label: 'main' }],
      } as never),
    );
    await waitFor(() => expect(hub().pendingQuestions).toHaveLength(1));
    let outcome: string | null = null;
    act(() => {
      outcome = control().answerQuestion('run-1:q1', { optionId: 'main' });
    });
    expect(outcome).toBe('answered');
    expect(fake.calls.filter((c) => c[0] === 'answer')).toEqual([['answer', 'run-1', 'q1', { optionId: 'main' }]]);
    expect(hub().pendingQuestions).toHaveLength(0);
  });
});

describe("a background worker's approval while the main run is paused or steered", () => {
  it.each([
    ['paused', (hub: () => AppValue) => hub().pauseRun()],
    ['interrupted by a steering text', (hub: () => AppValue) => hub().steerRun('лучше так')],
  ])('keeps waiting when the main run is %s, and no deny is sent for it', async (_, act_) => {
    const model = fakeModel((request) =>
      request.messages.some((m) => m.role === 'tool')
        ? { text: ['пишу'], hang: true }
        : { tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'фон', background: true }) }] },
    );
    const decisions: string[] = [];
    const worker = async (options: RunLocalAgentOptions) => {
      options.callbacks?.onToolCall?.('w1', 'shell', '{}');
      options.callbacks?.onApproval?.({ callId: 'w1', approvalId: 'a-w1', command: 'make' });
      const decision = await options.approvalGate!.request('w1', 'make', options.signal);
      decisions.push(decision);
      return { answer: decision, terminalReason: 'completed' } as unknown as RunResult;
    };
    const { hub, live } = mount(model, freshStore(), {
      runAgent: (options) => (options.task === 'фон' ? worker(options) : runLocalAgent(options)),
    });
    await ready(hub);
    await send(hub, 'запусти фон');
    await waitFor(() => expect(hub().pendingApprovals).toHaveLength(1), { timeout: 5000 });
    await waitFor(() => expect(live()).toContain('пишу'));
    act(() => {
      act_(hub);
    });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect((hub().pendingApprovals as { callId: string }[]).map((a) => a.callId)).toEqual(['w1']);
    expect(decisions).toEqual([]);
    act(() => hub().approveApproval('w1'));
    await waitFor(() => expect(decisions).toEqual(['approve']));
  });
});

describe('the in-flight record of a local run', () => {
  it('after a run that used tools still offers the interrupted run on reload, and resumes from its text', async () => {
    const model = fakeModel((request) =>
      request.messages.some((m) => m.role === 'tool')
        ? { text: ['Половина ответа'], hang: true }
        : { tools: [{ id: 'c1', name: 'todo', args: '{"items":[{"text":"шаг","status":"pending"}]}' }] },
    );
    const first = mount(model);
    await ready(first.hub);
    await send(first.hub, 'длинная задача');
    await waitFor(() => expect(first.live()).toBe('Половина ответа'));
    act(() => void window.dispatchEvent(new Event('pagehide')));
    first.unmount();

    const next = fakeModel([{ text: ['продолжение'] }]);
    const { hub } = mount(next, freshStore());
    await ready(hub);
    await waitFor(() => expect(hub().runRecovery).not.toBeNull());
    expect((hub().runRecovery as { notice: string }).notice).toBe(recoveryNotice({ kind: 'resume' } as never));
    act(() => (hub().runRecovery as { resume(): void }).resume());
    await waitFor(() => expect(next.requests).toHaveLength(1));
    expect(next.requests[0]!.messages.filter((m) => m.role === 'assistant').at(-1)!.content).toBe(
      'Половина ответа\n\n[ответ приостановлен — продолжаю с места остановки]',
    );
    await waitFor(() => expect(hub().runRecovery).toBeNull());
  });

  it("of the first task on a fresh page is this page's own: no interrupted run is offered, nor after Stop", async () => {
    const { hub } = mount(fakeModel([{ text: ['пишу'], hang: true }]));
    await ready(hub);
    expect(hub().currentSessionId).toBeNull();
    await send(hub, 'первая задача');
    await waitFor(() => expect(hub().currentSessionId).not.toBeNull());
    await waitFor(() => expect(readInflightRun()?.sessionId).toBe(hub().currentSessionId));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(hub().runRecovery).toBeNull();
    act(() => hub().stopStreaming());
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(hub().runRecovery).toBeNull();
  });
});

describe('"Всегда" on a command card', () => {
  const tools = withFakeDaemon('tok', 'tools');

  it('remembers the command for the project: the next identical command runs unasked and Доступ lists it', async () => {
    installMatchMedia(() => false);
    const store = freshStore();
    const workspace = store.createWorkspace('A', 'code', '/home/u/proj');
    const session = store.createSession({ workspace_id: workspace.id, title: 'сборка', model: 'm1' });
    store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
    tools.current.route(`POST /sessions/${session.id}/events`, (request) => ({
      json: { session_id: session.id, appended: (request.body as { events: unknown[] }).events.length, latest: 1 },
    }));
    let asked = 0;
    tools.current.route('POST /tools/shell', () => ({
      json: { needsApproval: true, approvalId: `ap-${(asked += 1)}`, command: 'make test' },
    }));
    const decisions: string[] = [];
    for (const id of ['ap-1', 'ap-2'])
      tools.current.route(`POST /tools/approvals/${id}`, (request) => {
        decisions.push(`${id}:${(request.body as { decision: string }).decision}`);
        return { json: { content: 'ok', exitCode: 0 } };
      });
    const shell = (id: string) => ({ id, name: 'shell', args: JSON.stringify({ command: 'make test' }) });
    const model = fakeModel([{ tools: [shell('c1')] }, { tools: [shell('c2')] }, { text: ['собрано'] }]);
    const { hub } = mount(
      model,
      store,
      { listJobs: async () => ({ ok: true, jobs: [], skipped: 0 }) },
      undefined,
      <>
        <ChatPanel />
        <AccessSection />
      </>,
    );
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    act(() => hub().updateSettings({ access_mode: 'workspace_write' }));
    await send(hub, 'собери');

    fireEvent.click(await screen.findByRole('button', { name: 'Разрешать всегда в этом проекте: make test' }));
    await waitFor(() => expect(hub().streaming).toBe(false));
    expect(decisions).toEqual(['ap-1:approve', 'ap-2:approve']);
    const calls = hub().trajectory.filter((r) => r.kind === 'tool_call' && r.toolName === 'shell');
    expect(calls.map((r) => r.autoApproved === true)).toEqual([false, true]);
    expect(hub().projectAllowedCommands).toEqual(['make test']);
    const listed = screen.getByRole('list', { name: 'Команды, разрешённые без подтверждения' });
    expect(within(listed).getByText('make test')).toBeTruthy();
  });
});

describe('changing the access mode or the work mode', () => {
  const change: [string, (hub: () => AppValue) => void][] = [
    ['the access mode', (hub) => hub().updateSettings({ access_mode: 'workspace_write' })],
    ['the work mode', (hub) => hub().setMode('plan')],
  ];

  it.each(change)('changing %s stops a live local run', async (_, apply) => {
    const { hub } = mount(fakeModel([{ text: ['пишу'], hang: true }]));
    await ready(hub);
    await send(hub, 'долгая задача');
    await waitFor(() => expect(hub().activeRunId).not.toBeNull());
    await waitFor(() => expect(hub().contextMeter).not.toBeNull());
    act(() => apply(hub));
    await waitFor(() => expect(hub().streaming).toBe(false));
    expect(hub().activeRunId).toBeNull();
    // A stop, not a departure: the session stays open with its partial answer and its context meter.
    expect(hub().trajectory.at(-1)).toMatchObject({ role: 'assistant', content: 'пишу', partial: true });
    expect(hub().contextMeter).not.toBeNull();
  });

  it.each(change)('changing %s with no main run live leaves a background worker running', async (_, apply) => {
    let release: (answer: string) => void = () => {};
    const worker = (options: RunLocalAgentOptions) =>
      new Promise<RunResult>((resolve, reject) => {
        release = (answer) => resolve({ answer, terminalReason: 'completed' } as unknown as RunResult);
        options.signal?.addEventListener('abort', () =>
          reject(Object.assign(new Error('stop'), { name: 'AbortError' })),
        );
      });
    const model = fakeModel((request) =>
      request.messages.some((m) => m.role === 'tool')
        ? { text: ['запустил'] }
        : { tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'фон', background: true }) }] },
    );
    const { hub } = mount(model, freshStore(), {
      runAgent: (options) => (options.task === 'фон' ? worker(options) : runLocalAgent(options)),
    });
    await ready(hub);
    await send(hub, 'запусти фон');
    await waitFor(() => expect(hub().streaming).toBe(false));
    const entry = () => (hub().subagents as { task: string; status: string }[]).find((w) => w.task === 'фон');
    expect(entry()?.status).toBe('running');
    act(() => apply(hub));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(entry()?.status).toBe('running');
    act(() => release('готово'));
    await waitFor(() => expect(entry()?.status).toBe('done'));
  });
});

describe("a worker's session tools", () => {
  it("work in the owner's open session: its plan and todo update the session's plan, present adds a deliverable", async () => {
    const store = freshStore();
    const workspace = store.createWorkspace('A', 'code');
    const session = store.createSession({ workspace_id: workspace.id, title: 'отчёт', model: 'm1' });
    store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
    // The file to hand over, in the session's virtual files as the page's tools read them.
    getSessionDataStore().config.writeFile(
      { workspaceId: workspace.id, sessionId: session.id },
      'report.md',
      '# Отчёт',
    );
    const workerResults: string[] = [];
    const model = fakeModel((request) => {
      const worker = String(request.messages[0]?.content ?? '').includes('субагент не может спросить пользователя');
      const results = request.messages.filter((m) => m.role === 'tool');
      if (worker) {
        workerResults.push(...results.slice(workerResults.length).map((m) => String(m.content)));
        if (results.length === 0)
          return {
            tools: [{ id: 'w1', name: 'plan', args: JSON.stringify({ items: ['собрать данные', 'написать'] }) }],
          };
        if (results.length === 1)
          return {
            tools: [
              { id: 'w2', name: 'todo', args: JSON.stringify({ id: 'p0', status: 'done' }) },
              {
                id: 'w3',
                name: 'present',
                args: JSON.stringify({ files: [{ path: 'report.md', description: 'Отчёт' }] }),
              },
            ],
          };
        return { text: ['отчёт готов'] };
      }
      return results.length > 0
        ? { text: ['готово'] }
        : { tools: [{ id: 's1', name: 'spawn_subagent', args: JSON.stringify({ task: 'напиши отчёт' }) }] };
    });
    const { hub } = mount(model, store);
    await ready(hub);
    await waitFor(() => expect(hub().currentSessionId).toBe(session.id));
    await send(hub, 'поручи отчёт');
    await waitFor(() => expect(hub().streaming).toBe(false), { timeout: 5000 });
    expect(workerResults).toHaveLength(3);
    expect(hub().plan.map((p) => [p.text, p.status])).toEqual([
      ['собрать данные', 'done'],
      ['написать', 'pending'],
    ]);
    expect(hub().deliverables).toEqual([
      expect.objectContaining({ files: [{ path: 'report.md', description: 'Отчёт' }] }),
    ]);
  });
});

describe('"/compact" in the composer', () => {
  /** A session of two exchanges (or the first `count` messages), restored at start-up, with the chat panel in the hub. */
  function chatHub(model = fakeModel([]), extra: Parameters<typeof mount>[2] = {}, path?: string, count = 4) {
    installMatchMedia(() => false);
    const store = freshStore();
    const workspace = store.createWorkspace('A', 'code', path);
    const session = store.createSession({ workspace_id: workspace.id, title: 'беседа', model: 'm1' });
    const messages = ['первый вопрос', 'первый ответ', 'второй вопрос', 'второй ответ']
      .slice(0, count)
      .map((content, i) => ({
        role: i % 2 === 0 ? ('user' as const) : ('assistant' as const),
        content,
      }));
    store.saveTranscript(session.id, { messages, trajectory: [], plan: [] });
    store.setLastLocation({ workspaceId: workspace.id, sessionId: session.id });
    const mounted = mount(model, store, extra, undefined, <ChatPanel />);
    return { ...mounted, model, session };
  }
  const command = async (text: string) => {
    const field = screen.getByRole('textbox', { name: 'Задача для агента' });
    fireEvent.change(field, { target: { value: text } });
    fireEvent.keyDown(field, { key: 'Enter' });
  };

  it('compacts an idle session here with the instruction as its focus, and says so', async () => {
    const { hub, model } = chatHub();
    await ready(hub);
    await waitFor(() => expect(hub().messages).toHaveLength(4));
    await command('/compact про тесты');
    await screen.findByText('Контекст сжат.');
    expect(String(model.completions[0]!.messages.at(-1)!.content)).toContain(
      '<focus_instruction>\nпро тесты\n</focus_instruction>',
    );
    expect(hub().trajectory.at(-1)).toMatchObject({
      role: 'compaction',
      compaction: expect.objectContaining({ trigger: 'manual', instruction: 'про тесты' }),
    });
  });

  it('waits for a local turn to end', async () => {
    const { hub } = chatHub(fakeModel([{ text: ['пишу'], hang: true }]));
    await ready(hub);
    await waitFor(() => expect(hub().messages).toHaveLength(4));
    await send(hub, 'ещё');
    await command('/compact');
    await screen.findByText('Дождитесь окончания текущего хода, чтобы выполнить ручное сжатие.');
  });

  it('finds a dialog of one message too short', async () => {
    const { hub, model } = chatHub(fakeModel([]), {}, undefined, 1);
    await ready(hub);
    await waitFor(() => expect(hub().messages).toHaveLength(1));
    await command('/compact');
    await screen.findByText('Нечего сжимать: диалог слишком короткий.');
    expect(model.completions).toHaveLength(0);
  });

  it('asks a live server run to compact before its next turn, and an idle one is compacted by the daemon', async () => {
    const fake = fakeClient();
    const { hub } = chatHub(
      fakeModel([]),
      {
        serverRuns: (bridge) => new ServerRuns({ host: bridge, createClient: () => fake.client }),
      },
      '/home/u/proj',
    );
    await ready(hub);
    await waitFor(() => expect(hub().serverRunMode).toBe(true));
    await send(hub, 'в фоне');
    await waitFor(() => expect(hub().activeRunId).toBe('run-1'));
    await command('/compact фокус');
    await screen.findByText('Сжатие запланировано перед следующим ходом.');
    expect(fake.calls.filter((c) => c[0] === 'compactRun')).toEqual([['compactRun', 'run-1', 'фокус']]);

    act(() => fake.emit({ kind: 'done' }));
    await waitFor(() => expect(hub().streaming).toBe(false));
    await command('/compact итог');
    await screen.findByText('Нечего сжимать: история ещё короткая.');
    const [, request] = fake.calls.find((c) => c[0] === 'compactSession')! as [string, Record<string, unknown>];
    expect(request).toMatchObject({
      sessionId: hub().currentSessionId,
      workspace: '/home/u/proj',
      instruction: 'итог',
    });
    expect(String(request.system)).not.toBe('');
  });
});
