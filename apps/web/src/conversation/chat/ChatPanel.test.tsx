import '../../shell/app-state/testing/engineParts';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMatchMedia } from '../../../../../packages/ui/src/test/setup';
import type { TrajectoryStep } from '../../sessions/transcript';
import { freshStore, localHubServices } from '../../shell/settings-panel/testing/mountPanel';
import { AppProvider, useApp, type AppValue } from '../../shell/app-state/AppProvider';
import { ChatPanel, truncationMarkOf } from './ChatPanel';
import { TurnCard, type LiveTurnProps, type TurnModel } from './TurnCard';
import { buildTurnBlocks } from './turns';
import { RunDurabilityNote } from './NoteViews';
import { fakeEngine } from './testing/fakeEngine';
import { Composer } from '../composer';
import { DecisionBars } from '../cards';

// The real block builder and durability note, counted: a call of the one is a render of a turn's answer,
// of the other (a plain child of the panel, shown while a turn streams) a render of the panel.
vi.mock('./turns', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./turns')>();
  return { ...actual, buildTurnBlocks: vi.fn(actual.buildTurnBlocks) };
});
// The composer and the decision bars, counted: the panel draws them again only when what they show changes.
vi.mock('../composer', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../composer')>();
  return { ...actual, Composer: vi.fn(actual.Composer) };
});
vi.mock('../cards', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../cards')>();
  return { ...actual, DecisionBars: vi.fn(actual.DecisionBars) };
});
vi.mock('./NoteViews', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./NoteViews')>();
  return { ...actual, RunDurabilityNote: vi.fn(actual.RunDurabilityNote) };
});

function mount() {
  const store = freshStore();
  const engine = fakeEngine();
  let hub: AppValue | null = null;
  function Probe() {
    hub = useApp();
    return null;
  }
  render(
    <AppProvider services={localHubServices(store)} useRunEngine={(h) => engine.use(h)}>
      <Probe />
      <ChatPanel />
    </AppProvider>,
  );
  const journal = (trajectory: TrajectoryStep[]) =>
    act(() => {
      engine
        .host()
        .setMessages(
          trajectory
            .filter((s) => s.kind === 'message')
            .map((s) => ({ role: s.role === 'user' ? 'user' : 'assistant', content: s.content ?? '' })),
        );
      engine.host().setTrajectory(trajectory);
    });
  return { engine, hub: () => hub!, journal, store };
}

let n = 0;
const step = (fields: Partial<TrajectoryStep>): TrajectoryStep => ({
  id: `t${++n}`,
  ts: 1000 + n,
  kind: 'message',
  ...fields,
});
const cards = () => Array.from(document.querySelectorAll<HTMLElement>('.turn-card'));

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  installMatchMedia(() => false);
});

describe('ChatPanel', () => {
  it('shows the empty state with the workspace name, and the starters', async () => {
    const { hub } = mount();
    await waitFor(() => expect(hub().booting).toBe(false));
    expect(screen.getByRole('heading').textContent).toBe('Что делаем?');
    act(() => {
      const ws = hub().createWorkspace('Ядро', 'code');
      hub().selectWorkspace(ws.id);
    });
    await screen.findByText('Что делаем в Ядро?');
    expect(
      screen.getAllByRole('button', { name: /Разобрать проект|Написать код|Найти проблему|Проверить сборку/ }),
    ).toHaveLength(4);
  });

  it('draws turns from the trajectory: the answer around its rows, nothing before the first prompt', async () => {
    const { journal } = mount();
    const read = step({ kind: 'tool_call', toolName: 'read_file', content: '{"path":"src/a.ts"}', textOffset: 14 });
    journal([
      step({ role: 'assistant', content: 'stale greeting' }),
      step({ role: 'user', content: 'Почини сборку' }),
      read,
      step({ kind: 'tool_result', toolName: 'read_file', content: 'export {}', parentId: read.id }),
      step({ role: 'assistant', content: 'Смотрю файлы. Нашёл причину.' }),
      step({ role: 'user', content: 'Спасибо' }),
      step({ role: 'assistant', content: 'Пожалуйста' }),
    ]);
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(document.body.textContent).not.toContain('stale greeting');
    const first = cards()[0]!;
    expect(first.getAttribute('data-turn-status')).toBe('ok');
    expect(first.getAttribute('data-turn-label')).toBe('Почини сборку');
    const order = Array.from(first.querySelectorAll('.message-markdown, .dsh-tool-stream')).map(
      (el) => el.textContent ?? '',
    );
    expect(order).toEqual([
      expect.stringMatching(/^Смотрю файлы\.$/),
      expect.stringContaining('Прочитал'),
      expect.stringMatching(/^Нашёл причину\.$/),
    ]);
  });

  it('streams into the latest turn only: running with live text and caret, then ok with the final answer', async () => {
    const { engine, journal } = mount();
    const prompt = step({ role: 'user', content: 'Объясни' });
    journal([step({ role: 'user', content: 'Раньше' }), step({ role: 'assistant', content: 'Старый ответ' }), prompt]);
    act(() => engine.set({ streaming: true }));
    await waitFor(() => expect(cards()[1]!.getAttribute('data-turn-status')).toBe('running'));
    expect(cards()[1]!.querySelector('.chat-thinking')?.textContent).toContain('Готовит ответ…');
    expect(document.body.getAttribute('data-turn-thinking')).toBe('1');
    act(() => engine.live.set('Первая часть'));
    await waitFor(() => expect(cards()[1]!.textContent).toContain('Первая часть'));
    expect(cards()[1]!.querySelector('.chat-caret')).not.toBeNull();
    expect(document.body.hasAttribute('data-turn-thinking')).toBe(false);
    expect(cards()[0]!.getAttribute('data-turn-status')).toBe('ok');
    act(() => engine.set({ activeToolCalls: [{ id: 'c1', name: 'grep', args: '{"pattern":"x"}' }] }));
    await waitFor(() => expect(cards()[1]!.querySelector('.dsh-tool-stream[data-status="running"]')).not.toBeNull());

    journal([
      step({ role: 'user', content: 'Раньше' }),
      step({ role: 'assistant', content: 'Старый ответ' }),
      prompt,
      step({ role: 'assistant', content: 'Первая часть, и всё.' }),
    ]);
    act(() => engine.set({ streaming: false, activeToolCalls: [] }));
    await waitFor(() => expect(cards()[1]!.getAttribute('data-turn-status')).toBe('ok'));
    expect(cards()[1]!.textContent).toContain('Первая часть, и всё.');
    expect(cards()[1]!.querySelector('.chat-caret')).toBeNull();
  });

  it('a live-text change renders the streaming answer only: settled turns and the panel stay as they are', async () => {
    // Without motion each token shows at once, so a token is one render of its answer.
    installMatchMedia((query) => query.includes('reduce'));
    const { engine, journal } = mount();
    journal([
      step({ role: 'user', content: 'Раньше' }),
      step({ role: 'assistant', content: 'Старый ответ' }),
      step({ role: 'user', content: 'Объясни' }),
    ]);
    act(() => engine.set({ streaming: true }));
    await waitFor(() => expect(cards()[1]!.getAttribute('data-turn-status')).toBe('running'));
    const built = vi.mocked(buildTurnBlocks);
    const rendersOf = (answer: string) => built.mock.calls.filter((call) => call[1] === answer).length;
    // Work already queued (the hub settling after the mount) renders first; the tokens then run in one go.
    await act(async () => {});
    built.mockClear();
    vi.mocked(RunDurabilityNote).mockClear();
    const tokens = ['Пер', 'Перв', 'Первая ч', 'Первая часть'];
    for (const text of tokens) act(() => engine.live.set(text));
    expect(cards()[1]!.textContent).toContain('Первая часть');
    expect(tokens.map(rendersOf)).toEqual([1, 1, 1, 1]);
    expect(rendersOf('Старый ответ')).toBe(0);
    expect(vi.mocked(RunDurabilityNote)).not.toHaveBeenCalled();
    expect(cards()[0]!.textContent).toContain('Старый ответ');

    // The answer settles into the trajectory: the card shows it from there, the live text no longer, and a
    // row the reader opened while the turn streamed stays open.
    const earlier = [
      step({ role: 'user', content: 'Раньше' }),
      step({ role: 'assistant', content: 'Старый ответ' }),
      step({ role: 'user', content: 'Объясни' }),
    ];
    const read = step({ kind: 'tool_call', toolName: 'read_file', content: '{"path":"a.ts"}' });
    const result = step({ kind: 'tool_result', toolName: 'read_file', content: 'export {}', parentId: read.id });
    journal([...earlier, read, result]);
    fireEvent.click(cards()[1]!.querySelector<HTMLElement>('.dsh-tool-head')!);
    expect(cards()[1]!.querySelector('.dsh-tool-stream')!.getAttribute('data-open')).toBe('true');
    act(() => engine.live.set('Первая часть, и ещё'));
    journal([...earlier, read, result, step({ role: 'assistant', content: 'Итог' })]);
    act(() => engine.set({ streaming: false }));
    await waitFor(() => expect(cards()[1]!.getAttribute('data-turn-status')).toBe('ok'));
    expect(cards()[1]!.textContent).toContain('Итог');
    expect(cards()[1]!.textContent).not.toContain('Первая часть');
    expect(cards()[1]!.querySelector('.dsh-tool-stream')!.getAttribute('data-open')).toBe('true');
  });

  it('Esc stops a streaming turn unless a dialog is open; the stopped answer is marked, with no error banner', async () => {
    const { engine, journal } = mount();
    journal([step({ role: 'user', content: 'Долгая задача' })]);
    act(() => engine.set({ streaming: true }));
    const dialog = document.createElement('div');
    dialog.setAttribute('aria-modal', 'true');
    document.body.append(dialog);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(engine.calls.stop).not.toHaveBeenCalled();
    dialog.remove();
    // The turn rail beside the conversation is a list box that is always there; it does not hold Esc back.
    const rail = document.createElement('div');
    rail.className = 'turn-rail';
    rail.setAttribute('role', 'listbox');
    document.body.append(rail);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(engine.calls.stop).toHaveBeenCalledTimes(1);
    rail.remove();

    journal([
      step({ role: 'user', content: 'Долгая задача' }),
      step({ role: 'assistant', content: 'Частичный ответ', partial: true }),
    ]);
    act(() => engine.set({ streaming: false }));
    await waitFor(() => expect(cards()[0]!.getAttribute('data-turn-status')).toBe('ok'));
    expect(document.querySelector('.chat-error')).toBeNull();
  });

  it('marks an answer the user stopped, and one the output limit cut', () => {
    const turn: TurnModel = {
      id: 'u',
      steps: [],
      userText: 'x',
      note: null,
      attachments: [],
      answer: 'Частичный',
      answerId: 'a',
      think: [],
      bash: [],
      tool: [],
      subagents: [],
      workers: [],
      isLatest: false,
    };
    const live = (mark: unknown): LiveTurnProps => ({
      streaming: false,
      liveTools: [],
      liveBash: [],
      runningKind: 'think',
      chatError: null,
      truncation: truncationMarkOf(mark),
      agentName: 'Агент',
    });
    const { rerender } = render(
      <TurnCard
        turn={turn}
        index={0}
        live={live({ kind: 'aborted', aborted: true, truncated: true, continuations: 0 })}
      />,
    );
    expect(screen.getByText('ответ прерван — показана только полученная часть')).toBeTruthy();
    expect(cards()[0]!.getAttribute('data-turn-status')).toBe('truncated');
    rerender(<TurnCard turn={turn} index={0} live={live({ kind: 'truncated', truncated: true, continuations: 2 })} />);
    expect(screen.getByText('ответ обрезан лимитом вывода — продолжение исчерпано')).toBeTruthy();
    rerender(<TurnCard turn={turn} index={0} live={live({ kind: 'continued', truncated: false, continuations: 1 })} />);
    expect(screen.getByText('ответ обрезан лимитом вывода — продолжено автоматически')).toBeTruthy();
    rerender(<TurnCard turn={turn} index={0} live={live(null)} />);
    expect(cards()[0]!.getAttribute('data-turn-status')).toBe('ok');
  });

  it('a chat error shows the banner with the report button, but not twice when the turn already shows the failure', async () => {
    const { engine, journal } = mount();
    journal([step({ role: 'user', content: 'x' })]);
    act(() => engine.host().setChatError('Провайдер недоступен', { status: 503 }));
    await screen.findByText('Не удалось завершить задачу');
    expect(screen.getByRole('button', { name: 'Сообщить о проблеме' })).toBeTruthy();
    expect(cards()[0]!.getAttribute('data-turn-status')).toBe('error');

    journal([
      step({ role: 'user', content: 'x' }),
      step({
        role: 'assistant',
        content: 'Провайдер недоступен',
        continuationNotice: true,
        turnFailure: { details: null },
      }),
    ]);
    await waitFor(() => expect(document.querySelectorAll('.chat-error')).toHaveLength(1));
    expect(cards()[0]!.querySelector('.chat-error')).not.toBeNull();
    expect(screen.queryByRole('button', { name: 'Сообщить о проблеме' })).toBeNull();
  });

  it('a pending write shows its card and marks the turn pending; Ctrl+Y allows it', async () => {
    const { engine, journal } = mount();
    const write = step({
      kind: 'tool_call',
      toolName: 'write_file',
      content: '{"path":"a.txt","content":"new"}',
      needsApproval: true,
      approvalId: 'ap1',
    });
    journal([step({ role: 'user', content: 'Запиши' }), write]);
    act(() =>
      engine.set({
        streaming: true,
        pendingApprovals: [
          {
            callId: write.id,
            approvalId: 'ap1',
            command: 'write_file a.txt',
            preview: { path: 'a.txt', before: 'old', after: 'new' },
            approvalKind: 'write',
            origin: 'main',
          },
        ],
      }),
    );
    await screen.findByText('Агент хочет изменить файл');
    expect(cards()[0]!.getAttribute('data-turn-status')).toBe('pending');
    expect(screen.getByText('⚠ Решения: 1')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'y', ctrlKey: true });
    expect(engine.calls.approve).toHaveBeenCalledWith(write.id);
  });

  it('opens another session at its end, even after the reader scrolled up in the one before', async () => {
    const { hub, store } = mount();
    await waitFor(() => expect(hub().booting).toBe(false));
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(3000);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(500);
    const workspace = store.createWorkspace('Проект', 'code');
    const session = (title: string) => {
      const trajectory = Array.from({ length: 6 }, (_, i) => [
        step({ role: 'user', content: `${title}: вопрос ${i + 1}` }),
        step({ role: 'assistant', content: `ответ ${i + 1}` }),
      ]).flat();
      const record = store.createSession({ workspace_id: workspace.id, title, model: '' });
      const messages = trajectory.map((s) => ({ role: s.role, content: s.content }));
      store.saveTranscript(record.id, { messages, trajectory, plan: [] });
      return record.id;
    };
    const [first, second] = [session('первая'), session('вторая')];
    const scroller = () => document.querySelector<HTMLElement>('.chat-scroll')!;

    act(() => hub().selectSession(first));
    await waitFor(() => expect(scroller().scrollTop).toBe(2500));
    fireEvent.wheel(scroller());
    scroller().scrollTop = 300;
    fireEvent.scroll(scroller());

    act(() => hub().selectSession(second));
    await screen.findByText('вторая: вопрос 6');
    await waitFor(() => expect(scroller().scrollTop).toBe(2500));
  });

  it('the composer hosts slash commands: /help shows the help as the command message, which closes', async () => {
    const { hub } = mount();
    await waitFor(() => expect(hub().booting).toBe(false));
    const field = screen.getByRole('textbox', { name: 'Задача для агента' });
    fireEvent.change(field, { target: { value: '/help' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await screen.findByText(/\/compact \[инструкция\] — сжать историю контекста/);
    expect((field as HTMLTextAreaElement).value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть сообщение команды' }));
    expect(screen.queryByText(/\/compact \[инструкция\]/)).toBeNull();
  });

  it('a command leaves the picked context for the next task', async () => {
    const { hub } = mount();
    await waitFor(() => expect(hub().booting).toBe(false));
    const field = screen.getByRole<HTMLTextAreaElement>('textbox', { name: 'Задача для агента' });
    fireEvent.change(field, { target: { value: '@rep', selectionStart: 4, selectionEnd: 4 } });
    fireEvent.keyUp(field, { key: 'p' });
    fireEvent.mouseDown(await screen.findByRole('option', { name: /@repo/ }));
    const chip = 'Убрать из контекста: карта проекта';
    expect(screen.getByRole('button', { name: chip })).toBeTruthy();
    fireEvent.change(field, { target: { value: '/help' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await screen.findByText(/\/compact \[инструкция\] — сжать историю контекста/);
    expect(field.value).toBe('');
    expect(screen.getByRole('button', { name: chip })).toBeTruthy();
  });

  it.each([
    ['/delegate Найти утечку', 'Открыто окно делегирования задачи.', 'Делегировать задачу'],
    ['/feedback окно мигает', 'Открыта форма обратной связи.', 'Сообщить о проблеме'],
  ])('%s: the notice that a dialog opened goes when the dialog closes', async (command, notice, title) => {
    const { hub } = mount();
    await waitFor(() => expect(hub().booting).toBe(false));
    const field = screen.getByRole('textbox', { name: 'Задача для агента' });
    fireEvent.change(field, { target: { value: command } });
    fireEvent.keyDown(field, { key: 'Enter' });
    const dialog = await screen.findByRole('dialog', { name: title });
    expect(screen.getByText(notice)).toBeTruthy();
    fireEvent.click(within(dialog).getAllByRole('button', { name: 'Закрыть' })[0]!);
    await waitFor(() => expect(screen.queryByRole('dialog', { name: title })).toBeNull());
    expect(screen.queryByText(notice)).toBeNull();
  });
  it('a step of a run draws neither the composer nor the decision bars; what they show still does', async () => {
    const { engine, journal } = mount();
    const prompt = step({ role: 'user', content: 'Прочитай файлы' });
    journal([prompt]);
    act(() => engine.set({ streaming: true }));
    await waitFor(() => expect(cards()[0]!.getAttribute('data-turn-status')).toBe('running'));
    await act(async () => {});
    const composer = vi.mocked(Composer);
    const bars = vi.mocked(DecisionBars);
    composer.mockClear();
    bars.mockClear();

    // A step: the trajectory grows, a call runs and the context meter moves. The ring follows the meter.
    const read = step({ kind: 'tool_call', toolName: 'read_file', content: '{"path":"a.ts"}' });
    journal([prompt, read]);
    act(() =>
      engine.set({
        activeToolCalls: [{ id: read.id, name: 'read_file', args: '{"path":"a.ts"}' }],
        contextMeter: { projectedTokens: 1200, contextWindow: null, occupancy: null },
      }),
    );
    await waitFor(() => expect(document.querySelector('.context-ring')?.getAttribute('title')).toContain('≈1K'));
    expect(composer).not.toHaveBeenCalled();
    expect(bars).not.toHaveBeenCalled();

    // A decision to make draws the bars; the run stopping draws the composer (its stop button goes).
    act(() =>
      engine.set({
        pendingApprovals: [
          { callId: read.id, approvalId: 'ap1', command: 'cat a.ts', approvalKind: 'command', origin: 'main' },
        ],
      }),
    );
    await waitFor(() => expect(bars).toHaveBeenCalled());
    expect(composer).not.toHaveBeenCalled();
    act(() => engine.set({ streaming: false, pendingApprovals: [] }));
    await waitFor(() => expect(composer.mock.lastCall?.[0].streaming).toBe(false));
  });
});
