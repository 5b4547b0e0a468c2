import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { Composer, COMPOSER_PLACEHOLDER, type ComposerProps } from './Composer';

const models = [{ value: 'm1', label: 'M1', provider: 'p' }];

function Harness(props: Partial<ComposerProps> & { initial?: string }) {
  const [draft, setDraft] = useState(props.initial ?? '');
  return (
    <>
      <Composer
        draft={draft}
        onDraftChange={setDraft}
        onSubmit={props.onSubmit ?? (() => {})}
        onStop={props.onStop ?? (() => {})}
        streaming={props.streaming ?? false}
        enterBehavior={props.enterBehavior ?? 'send'}
        models={props.models ?? models}
        selectedModel={props.selectedModel ?? 'm1'}
        hasConfiguredProviders
      />
      <output data-testid="draft">{draft}</output>
    </>
  );
}

const field = () => screen.getByRole('textbox', { name: 'Задача для агента' });
const draftText = () => screen.getByTestId('draft').textContent;

describe('Composer', () => {
  it('completes "/he" to "/help " on Enter and submits "/help"', () => {
    const onSubmit = vi.fn();
    render(<Harness initial="/he" onSubmit={onSubmit} />);
    expect(screen.getByRole('listbox', { name: 'Команды' })).toBeTruthy();
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(draftText()).toBe('/help ');
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.change(field(), { target: { value: '/help' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  it('moves through suggestions, takes one with Tab and closes on Escape for that draft', () => {
    render(<Harness initial="/" />);
    fireEvent.keyDown(field(), { key: 'ArrowUp' });
    expect(screen.getAllByRole('option').at(-1)!.getAttribute('aria-selected')).toBe('true');
    fireEvent.keyDown(field(), { key: 'Tab' });
    expect(draftText()).toBe('/new ');
    fireEvent.change(field(), { target: { value: '/co' } });
    fireEvent.keyDown(field(), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.change(field(), { target: { value: '/com' } });
    expect(screen.getByRole('listbox')).toBeTruthy();
  });

  it('ignores Enter while an input method composes, and follows the Enter setting', () => {
    const onSubmit = vi.fn();
    const { unmount } = render(<Harness initial="hello" onSubmit={onSubmit} />);
    fireEvent.keyDown(field(), { key: 'Enter', keyCode: 229 });
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onSubmit).toHaveBeenCalledTimes(1);
    unmount();
    render(<Harness initial="hello" onSubmit={onSubmit} enterBehavior="mod" />);
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onSubmit).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(field(), { key: 'Enter', ctrlKey: true });
    expect(onSubmit).toHaveBeenCalledTimes(2);
    expect(field().getAttribute('title')).toBe('⌘⏎ отправить · ⏎ новая строка');
  });

  it('explains a blocked send on the button and in the empty field', () => {
    render(<Harness models={[]} selectedModel="" />);
    const hint = 'Выберите модель: у провайдера не задан API-ключ — Настройки → Провайдеры';
    expect(screen.getByRole('button', { name: hint })).toHaveProperty('disabled', true);
    expect(field().getAttribute('placeholder')).toBe(hint);
    fireEvent.focus(field());
    expect(field().getAttribute('placeholder')).toBe(COMPOSER_PLACEHOLDER);
  });

  it('offers stop, and steer once something is typed, while a turn runs', () => {
    const onStop = vi.fn();
    render(<Harness streaming onStop={onStop} />);
    expect(screen.queryByRole('button', { name: 'Уточнить текущий ход' })).toBeNull();
    fireEvent.click(screen.getByTitle('Остановить выполнение (Esc)'));
    expect(onStop).toHaveBeenCalled();
    fireEvent.change(field(), { target: { value: 'и ещё тесты' } });
    expect(screen.getByRole('button', { name: 'Уточнить текущий ход' }).getAttribute('title')).toBe(
      'Отправить уточнение в текущий ход — агент учтёт его, не останавливаясь (Enter)',
    );
  });
});
