import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { withFakeDaemon } from '../../engine/tools/testing/fakeDaemon';
import type { TrajectoryStep, Transcript } from '../../sessions/transcript';
import { ActionsContext, JournalContext, SettingsContext } from '../../shell/app-state/contexts';
import type { HubActions, JournalValue, SettingsValue } from '../../shell/app-state/types';
import { AnswerFooter } from './AnswerFooter';
import { answerEdits, answerOccurrence, answerStepOf, answerView, branchTitle, branchTranscript } from './answerView';
import { messageEventId } from './feedback';

// The footer's view of its answer is worked out as it draws: a call is a drawing of a footer.
vi.mock('./answerView', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./answerView')>();
  return { ...actual, answerView: vi.fn(actual.answerView) };
});

const step = (id: string, extra: Partial<TrajectoryStep>): TrajectoryStep => ({ id, ts: 0, kind: 'message', ...extra });

describe('answer rules', () => {
  it.each([
    ['', 'Ветка: без текста'],
    ['  короткий   запрос\n', 'Ветка: короткий запрос'],
    ['x'.repeat(60), `Ветка: ${'x'.repeat(48)}…`],
    [`${'a'.repeat(30)} ${'b'.repeat(30)}`, `Ветка: ${'a'.repeat(30)}…`],
    [`${'a'.repeat(10)} ${'b'.repeat(50)}`, `Ветка: ${'a'.repeat(10)} ${'b'.repeat(37)}…`],
  ])('the branch title of %j is %j', (text, title) => {
    expect(branchTitle(text)).toBe(title);
  });

  it('the branch of the first answer holds one prompt and the messages before the second prompt', () => {
    const transcript: Transcript = {
      messages: [
        { role: 'user', content: 'первый' },
        { role: 'assistant', content: 'ответ 1' },
        { role: 'user', content: 'второй' },
        { role: 'assistant', content: 'ответ 2' },
      ],
      trajectory: [
        step('u1', { role: 'user', content: 'первый' }),
        step('a1', { role: 'assistant', content: 'ответ 1' }),
        step('u2', { role: 'user', content: 'второй' }),
        step('a2', { role: 'assistant', content: 'ответ 2' }),
      ],
      plan: [{ id: 'p', text: 'шаг', status: 'pending' }],
    };
    const branch = branchTranscript(transcript, 'a1')!;
    expect(branch.trajectory.map((s) => s.id)).toEqual(['u1', 'a1']);
    expect(branch.messages.map((m) => m.content)).toEqual(['первый', 'ответ 1']);
    expect(branch.plan).toEqual(transcript.plan);
    expect(branchTranscript(transcript, 'missing')).toBeNull();
    expect(branchTranscript({ ...transcript, trajectory: [step('a0', { role: 'assistant' })] }, 'a0')).toBeNull();
  });

  it('an answer text that appears twice in a turn maps to its second journal event', () => {
    const turn = [
      step('u', { role: 'user' }),
      step('a', { role: 'assistant', content: 'Готово' }),
      step('b', { role: 'assistant', content: 'Готово' }),
    ];
    const events = ['e1', 'e2'].map((id) => ({
      kind: { kind: 'assistant_message', content: 'Готово' },
      envelope: { event_id: id },
    }));
    expect(answerStepOf(turn, 'Готово')!.id).toBe('b');
    expect(messageEventId(events, 'Готово', answerOccurrence(turn, 'Готово'))).toBe('e2');
    expect(answerOccurrence(turn, '   ')).toBe(1);
  });

  it('run totals read as usage, duration and cost; unmeasured figures say so', () => {
    const ts = new Date(2026, 0, 1, 9, 5).getTime();
    const view = answerView({
      totals: {
        input: 1200,
        output: 300,
        usageReports: 1,
        cached: 1000,
        llmMs: 5000,
        toolMs: 2500,
        cost: 0.01234,
        partial: true,
      },
      ts,
      partial: false,
    });
    expect(view).toEqual({
      usage: { label: '1.5K ток', title: 'Вход 1 200 · выход 300 · из кэша 1 000' },
      duration: '7.5 с',
      cost: '$0.0123',
      partial: true,
      time: '09:05',
    });
    expect(answerView({ totals: { usageReports: 0 }, ts, partial: false })).toMatchObject({
      usage: { label: 'Токены нет данных' },
      duration: 'нет данных',
      cost: null,
    });
  });

  it("an earlier answer's edits are the applied ones its steps name, merged per path; one awaiting marks its path", () => {
    const diffs = [
      { id: 'c1', path: 'a.ts', before: 'x\n', after: 'y\n', status: 'applied' },
      { id: 'c2', path: 'a.ts', before: 'w\n', after: 'x\n', status: 'proposed' },
      { id: 'c3', path: 'b.ts', before: '', after: 'z\n', status: 'applied' },
    ];
    const turn = [step('c1', { kind: 'tool_call' }), step('r', { kind: 'tool_result', runRef: 'run:c2' })];
    expect(answerEdits(diffs, turn, false)).toEqual([
      { id: 'c1', path: 'a.ts', before: 'x\n', after: 'y\n', proposed: true },
    ]);
    expect(answerEdits(diffs, turn, true).map((e) => e.path)).toEqual(['a.ts', 'b.ts']);
  });
});

describe('the answer footer in the journal', () => {
  const u = step('u', { role: 'user', content: 'вопрос' });
  const a = step('a', { role: 'assistant', content: 'Ответ', ts: 1000, runTotals: { llmMs: 1200 } });
  const settings = { currentSessionId: 's1', currentWorkspaceId: 'w' } as unknown as SettingsValue;
  const actions = {} as HubActions;
  // The turn's steps as its cached model holds them.
  const steps = [a];
  const mount = (diffs: JournalValue['diffs']) => {
    const footer = (trajectory: TrajectoryStep[]) => (
      <SettingsContext.Provider value={settings}>
        <ActionsContext.Provider value={actions}>
          <JournalContext.Provider value={{ trajectory, diffs } as unknown as JournalValue}>
            <AnswerFooter
              answer="Ответ"
              steps={steps}
              turnId="u"
              userText="вопрос"
              messageId={null}
              sessionId={null}
              busy={false}
            />
          </JournalContext.Provider>
        </ActionsContext.Provider>
      </SettingsContext.Provider>
    );
    return footer;
  };
  const branch = () => screen.getByRole('button', { name: 'Создать ветку от этого ответа' });
  const drawn = vi.mocked(answerView);

  it('a step of a later turn leaves it undrawn; its answer leaving the journal draws it', () => {
    const later = [step('u2', { role: 'user', content: 'ещё' }), step('a2', { role: 'assistant', content: 'Второй' })];
    const footer = mount([]);
    const view = render(footer([u, a, ...later]));
    expect(branch().title).toMatch(/^Создать ветку: новая сессия/);
    drawn.mockClear();

    view.rerender(footer([u, a, ...later, step('c3', { kind: 'tool_call', toolName: 'read_file' })]));
    expect(drawn).not.toHaveBeenCalled();

    view.rerender(footer(later));
    expect(drawn).toHaveBeenCalled();
    expect(branch().title).toMatch(/этот ответ не найден в текущем журнале/);
  });

  it('the last answer stays undrawn by steps that edit nothing, and draws when a later step edits its file', () => {
    const footer = mount([{ id: 'c9', path: 'b.ts', before: '', after: 'z\n', status: 'applied' }]);
    const read = [step('u2', { role: 'user', content: 'ещё' }), step('c3', { kind: 'tool_call' })];
    const view = render(footer([u, a]));
    expect(screen.getByText('1 файл изменён')).toBeTruthy();
    drawn.mockClear();

    view.rerender(footer([u, a, ...read, step('r3', { kind: 'tool_result', parentId: 'c3' })]));
    expect(drawn).not.toHaveBeenCalled();

    const edit = step('r4', { kind: 'tool_result', preview: { path: 'b.ts', before: 'z\n', after: 'q\n' } });
    view.rerender(footer([u, a, ...read, edit]));
    expect(drawn).toHaveBeenCalled();
    expect(screen.queryByText('1 файл изменён')).toBeNull();
  });
});

describe('the answer footer against the daemon', () => {
  const fake = withFakeDaemon();
  // The ratings and the journal are daemon requests, not tool-service ones.
  beforeEach(() => localStorage.setItem('quor.daemon_url', fake.current.url));

  const wire = (rating: string, version: number) => ({
    message_id: 'ev-1',
    rating,
    category: null,
    note: null,
    version,
  });
  const steps = [
    step('u', { role: 'user', content: 'вопрос' }),
    step('a', { role: 'assistant', content: 'Ответ', ts: 1000 }),
  ];

  it('a thumb press writes a new rating, and a version conflict shows the current one with the conflict text', async () => {
    fake.current.route('GET /sessions/s1/events', {
      json: { events: [{ kind: { kind: 'assistant_message', content: 'Ответ' }, envelope: { event_id: 'ev-1' } }] },
    });
    fake.current.route('GET /sessions/s1/feedback', { json: { items: [] } });
    fake.current.route('PUT /sessions/s1/feedback/ev-1', { json: { item: wire('up', 1), items: [wire('up', 1)] } });
    render(<AnswerFooter answer="Ответ" steps={steps} turnId="t" userText="Вопрос" sessionId="s1" busy={false} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Оценка: ответ полезен' }));
    await screen.findByText('оценка сохранена');
    expect(fake.current.requests.find((r) => r.method === 'PUT')!.body).toEqual({
      rating: 'up',
      category: null,
      note: null,
      ifVersion: null,
    });
    expect(screen.getByRole('button', { name: 'Оценка: ответ полезен' }).getAttribute('aria-pressed')).toBe('true');

    fake.current.route('PUT /sessions/s1/feedback/ev-1', {
      status: 409,
      json: { code: 'VERSION_CONFLICT', error: 'conflict', current: wire('down', 7) },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Оценка: ответ не помог' }));
    await screen.findByText('Оценку изменили в другом месте: показана актуальная версия, повторите.');
    expect(screen.getByRole('button', { name: 'Оценка: ответ не помог' }).getAttribute('aria-pressed')).toBe('true');
    expect(fake.current.requests.filter((r) => r.method === 'PUT')[1]!.body).toMatchObject({
      rating: 'down',
      ifVersion: 1,
    });
  });

  it('without a journal id there is nothing to rate, and outside a session no branch', async () => {
    fake.current.route('GET /sessions/s1/events', { json: { events: [] } });
    render(<AnswerFooter answer="Ответ" steps={steps} turnId="t" userText="Вопрос" sessionId="s1" busy={false} />);
    await waitFor(() => expect(fake.current.requests.some((r) => r.path.endsWith('/events'))).toBe(true));
    expect(screen.queryByRole('button', { name: 'Оценка: ответ полезен' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Создать ветку от этого ответа' })).toHaveProperty('disabled', true);
  });
});
