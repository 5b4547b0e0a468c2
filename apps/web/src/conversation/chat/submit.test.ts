import { describe, expect, it, vi } from 'vitest';
import { SLASH_HELP } from '../composer/slash';
import { NEW_SESSION_CREATED, NEW_SESSION_UNAVAILABLE, submitDraft, type SubmitDeps, type SubmitInput } from './submit';

function deps(overrides: Partial<SubmitDeps> = {}) {
  const messages: (string | null)[] = [];
  const d: SubmitDeps = {
    setMessage: (t) => messages.push(t),
    createSession: vi.fn(() => ({ id: 's2' })),
    selectSession: vi.fn(),
    compactSession: vi.fn(async () => ({ ok: true, status: 'compacted' as const, message: 'Контекст сжат.' })),
    openFeedback: vi.fn(),
    openDelegation: () => false,
    summonGoalBar: vi.fn(),
    goalClient: null,
    goalCreated: vi.fn(),
    steerRun: vi.fn(() => 'delivered' as const),
    recordForRecovery: vi.fn(),
    sendMessage: vi.fn(async () => true),
    clearDraftKeepMentions: vi.fn(),
    ...overrides,
  };
  return { d, messages };
}

const input = (draft: string, extra: Partial<SubmitInput> = {}): SubmitInput => ({
  draft,
  attachments: [],
  mentions: [],
  streaming: false,
  workspaceId: 'w1',
  modelUsable: true,
  ...extra,
});

describe('submitDraft', () => {
  it.each([
    ['/help', 'command', SLASH_HELP],
    [
      '/xyz hello',
      'kept',
      'Неизвестная команда «/xyz». Допустимые: /compact, /delegate, /goal, /feedback, /help, /new.',
    ],
    ['/clear', 'command', NEW_SESSION_CREATED],
    ['/compact', 'command', 'Контекст сжат.'],
    ['/feedback issue: slow', 'command', 'Открыта форма обратной связи.'],
  ])('%s runs locally and is never sent', async (draft, outcome, message) => {
    const { d, messages } = deps();
    expect(await submitDraft(input(draft), d)).toBe(outcome);
    expect(messages[messages.length - 1]).toBe(message);
    expect(d.sendMessage).not.toHaveBeenCalled();
  });

  it('/new without a workspace explains itself; /compact reports a failure; /feedback picks its kind', async () => {
    const { d, messages } = deps({ compactSession: async () => Promise.reject(new Error('нет модели')) });
    expect(await submitDraft(input('/new', { workspaceId: null }), d)).toBe('kept');
    await submitDraft(input('/compact фокус'), d);
    await submitDraft(input('/feedback issue: slow'), d);
    await submitDraft(input('/feedback crash'), d);
    expect(messages).toEqual([
      NEW_SESSION_UNAVAILABLE,
      'Сжимаю контекст…',
      'Не удалось сжать контекст: нет модели',
      'Открыта форма обратной связи.',
      'Открыта форма обратной связи.',
    ]);
    expect(vi.mocked(d.openFeedback).mock.calls).toEqual([
      ['issue', 'issue: slow'],
      ['bug', 'crash'],
    ]);
  });

  it('/goal creates the goal, or shows the client refusal', async () => {
    const create = vi.fn(async () => ({
      ok: false as const,
      failure: { kind: 'unreachable' as const, text: 'Демон недоступен' },
    }));
    const { d, messages } = deps({ goalClient: { create } as never });
    await submitDraft(input('/goal   '), d);
    await submitDraft(input('/goal Выпустить релиз'), d);
    expect(create).toHaveBeenCalledWith('Выпустить релиз');
    expect(messages).toEqual([null, 'Демон недоступен']);
    expect(d.summonGoalBar).toHaveBeenCalledTimes(2);
  });

  it('while streaming a text steers; only a delivered steer clears the draft', async () => {
    const { d } = deps();
    expect(await submitDraft(input('быстрее', { streaming: true }), d)).toBe('kept');
    expect(d.clearDraftKeepMentions).toHaveBeenCalledTimes(1);
    const rejected = deps({ steerRun: () => 'rejected' });
    await submitDraft(input('быстрее', { streaming: true }), rejected.d);
    expect(rejected.d.clearDraftKeepMentions).not.toHaveBeenCalled();
    expect(d.sendMessage).not.toHaveBeenCalled();
  });

  it('sends a non-blank text with a usable model, remembering it for recovery first', async () => {
    const { d } = deps();
    expect(await submitDraft(input('   '), d)).toBe('kept');
    expect(await submitDraft(input('Почини', { modelUsable: false }), d)).toBe('kept');
    expect(d.sendMessage).not.toHaveBeenCalled();
    expect(await submitDraft(input('Почини', { attachments: ['a'], mentions: ['m'] }), d)).toBe('cleared');
    expect(d.recordForRecovery).toHaveBeenCalledWith({ text: 'Почини', attachments: ['a'], mentions: ['m'] });
    expect(d.sendMessage).toHaveBeenCalledWith('Почини', ['a'], ['m']);
  });
});
