import { act, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { ModelOption } from '../../shell/model-picker/selectorState';
import { ContextRing, formatTokenCount } from './ContextRing';
import { attachPickerState, planAttachments } from './attachments';
import { stashComposerDraft, takeComposerDraft, useComposerSessionScope } from './drafts';
import { parseSlashCommand, slashSuggestions } from './slash';
import { composerSubmitBlocked, composerSubmitHint, enterAction } from './submit';
import { KEY_LOST_REASON } from '../../shell/app-state/catalog';

describe('slash commands', () => {
  it.each([
    ['  /clear', { kind: 'command', name: 'new', args: '' }],
    ['/Goal  ship it', { kind: 'command', name: 'goal', args: 'ship it' }],
    ['hello /new', { kind: 'message', text: 'hello /new' }],
  ])('%j', (text, expected) => {
    expect(parseSlashCommand(text)).toEqual(expected);
  });

  it('refuses an unknown or empty name with the list of commands', () => {
    expect(parseSlashCommand('/xyz hello')).toEqual({
      kind: 'invalid',
      offset: 0,
      name: 'xyz',
      error: 'Неизвестная команда «/xyz». Допустимые: /compact, /delegate, /goal, /feedback, /help, /new.',
    });
    expect(parseSlashCommand('/ x')).toMatchObject({
      kind: 'invalid',
      error: expect.stringMatching(/^Команда не указана: после «\/» нужно имя/),
    });
  });

  it.each([
    ['/', ['compact', 'delegate', 'goal', 'feedback', 'help', 'new']],
    ['/cl', ['new']],
    ['/he', ['help']],
    ['/g x', []],
    ['сесси', ['new']],
  ])('suggests for %j', (text, names) => {
    expect(slashSuggestions(text).map((c) => c.name)).toEqual(names);
  });
});

describe('sending', () => {
  const models: ModelOption[] = [
    { value: 'm1', label: 'M1', provider: 'p' },
    { value: 'acc', label: 'Account', provider: null },
    { value: 'off', label: 'Off', provider: 'p', unavailable: 'ключ отвергнут' },
  ];
  const base = { streaming: false, models, selectedModel: 'm1', hasContext: false, hasConfiguredProviders: true };

  it('blocks blank drafts and unusable models, never commands or a running turn', () => {
    expect(composerSubmitBlocked({ ...base, draft: 'go' })).toBe(false);
    expect(composerSubmitBlocked({ ...base, draft: '  ' })).toBe(true);
    expect(composerSubmitBlocked({ ...base, draft: 'go', selectedModel: 'off' })).toBe(true);
    expect(composerSubmitBlocked({ ...base, draft: 'go', selectedModel: 'acc', authMode: 'guest' })).toBe(true);
    expect(composerSubmitBlocked({ ...base, draft: '/help', selectedModel: 'none' })).toBe(false);
    expect(composerSubmitBlocked({ ...base, draft: '', streaming: true })).toBe(false);
  });

  it.each<[Partial<Parameters<typeof composerSubmitHint>[0]>, string]>([
    [{ draft: 'go' }, 'Отправить задачу'],
    [{ draft: '/compact' }, 'Выполнить команду локально'],
    [{ draft: '' }, 'Введите задачу: пустой запрос отправить нельзя'],
    [{ draft: ' ', hasContext: true }, 'Введите задачу: контекст без вопроса отправить нельзя'],
    [{ draft: 'go', selectedModel: 'off' }, 'Выберите модель: ключ отвергнут'],
    [{ draft: 'go', selectedModel: 'acc', authMode: 'guest' }, 'Выберите модель: Нужен вход в Plenara'],
    [{ draft: 'go', selectedModel: 'gone' }, 'Выберите модель: выбранная модель недоступна — Настройки → Провайдеры'],
    [{ draft: 'go', selectedModel: '' }, 'Выберите модель в списке моделей'],
    [
      {
        draft: 'go',
        models: [],
        catalogError: `Ключ провайдера E2E не задан: ${KEY_LOST_REASON} — введите его заново.`,
      },
      'Ключ провайдера пропал после перезапуска — введите его заново: Настройки → Провайдеры',
    ],
    [
      { draft: 'go', models: [], hasConfiguredProviders: false },
      'Выберите модель: ни один провайдер не подключён — Настройки → Провайдеры',
    ],
    [
      { draft: 'go', models: [], hasConfiguredProviders: true },
      'Выберите модель: у провайдера не задан API-ключ — Настройки → Провайдеры',
    ],
    [
      { draft: 'go', models: [], hasConfiguredProviders: false, authMode: 'guest' },
      'Выберите модель: войдите в Plenara или добавьте ключ API — Настройки → Провайдеры',
    ],
  ])('hint for %j', (over, hint) => {
    expect(composerSubmitHint({ ...base, draft: '', ...over })).toBe(hint);
  });

  it('ignores Enter during composition and follows the Enter setting', () => {
    const key = (over: object) => ({ key: 'Enter', shiftKey: false, metaKey: false, ctrlKey: false, ...over });
    expect(enterAction(key({ keyCode: 229 }), 'send')).toBe('ignore');
    expect(enterAction(key({ isComposing: true }), 'send')).toBe('ignore');
    expect(enterAction(key({}), 'send')).toBe('submit');
    expect(enterAction(key({ shiftKey: true }), 'send')).toBe('newline');
    expect(enterAction(key({}), 'mod')).toBe('newline');
    expect(enterAction(key({ ctrlKey: true }), 'mod')).toBe('submit');
  });
});

describe('attachments', () => {
  it('refuses a file twice and an eleventh file', () => {
    const ten = Array.from({ length: 10 }, (_, i) => ({ name: `f${i}`, size: i }));
    expect(planAttachments(ten.slice(0, 2), [{ name: 'f1', size: 1 }])).toEqual({
      accepted: [],
      message: 'Эти файлы уже добавлены',
    });
    expect(planAttachments(ten, [{ name: 'x', size: 1 }]).message).toBe('Можно добавить не больше 10 файлов');
    expect(
      planAttachments(ten.slice(0, 9), [
        { name: 'x', size: 1 },
        { name: 'y', size: 2 },
      ]),
    ).toEqual({
      accepted: [{ name: 'x', size: 1 }],
      message: 'Часть файлов не добавлена: максимум 10 вложений',
    });
    expect(attachPickerState({ streaming: true, count: 10, reading: 2 }).label).toBe(
      'Прикрепить файлы нельзя: агент сейчас работает — дождитесь конца ответа; достигнут предел в 10 файлов; идёт чтение 2 файлов.',
    );
  });
});

describe('drafts across sessions', () => {
  function Composer({ session, streaming = false }: { session: string | null; streaming?: boolean }) {
    const [draft, setDraft] = useState('');
    useComposerSessionScope({
      sessionId: session,
      streaming,
      chatError: null,
      draft,
      setDraft,
      setAttachments: () => {},
      setMentions: () => {},
    });
    return <input aria-label="draft" value={draft} onChange={(e) => setDraft(e.target.value)} />;
  }

  it('restores an unsent draft when coming back, and leaves no entry for an empty one', () => {
    const { rerender } = render(<Composer session="a" />);
    const field = screen.getByRole('textbox', { name: 'draft' }) as HTMLInputElement;
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(field, 'half a thought');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    rerender(<Composer session="b" />);
    expect(field.value).toBe('');
    rerender(<Composer session="a" />);
    expect(field.value).toBe('half a thought');
    stashComposerDraft('c', '');
    expect(takeComposerDraft('c')).toBe('');
  });

  it('keeps the draft when a session is created for the running turn', () => {
    stashComposerDraft('new', 'stale');
    const { rerender } = render(<Composer session={null} streaming />);
    rerender(<Composer session="new" streaming />);
    expect((screen.getByRole('textbox', { name: 'draft' }) as HTMLInputElement).value).toBe('');
    expect(takeComposerDraft('new')).toBe('stale');
  });
});

describe('ContextRing', () => {
  it('shows the occupancy against the window, or the tokens alone when the window is unknown', () => {
    const { container, rerender } = render(
      <ContextRing meter={{ projectedTokens: 96_000, contextWindow: 128_000, occupancy: 0.75 }} />,
    );
    const ring = container.querySelector('.context-ring') as HTMLElement;
    expect(ring.dataset.level).toBe('high');
    expect(ring.title).toBe('Контекст занят на 75%: ≈96K из 128K токенов · автосжатие при 70%');
    rerender(<ContextRing meter={{ projectedTokens: 1_250_000, contextWindow: null, occupancy: null }} />);
    expect(container.querySelector('.context-ring')?.getAttribute('aria-label')).toBe(
      'Контекст: примерно 1,3M токенов, окно модели неизвестно',
    );
    rerender(<ContextRing meter={null} />);
    expect(container.firstChild).toBeNull();
    expect(formatTokenCount(-1)).toBe('—');
  });
});
