import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { BriefBlock, briefBlockInput } from './BriefBlock';

describe('agent editor brief', () => {
  it('takes the profile with its invariants, the role when set and only the non-blank lines', () => {
    const profile = { permissions: { shell: 'deny' as const }, invariants: 'Никогда не трогай legacy' };
    expect(
      briefBlockInput({ objective: 'x', templateId: '', constraints: ' a \n\n', definitionOfDone: '' }, profile, '  '),
    ).toEqual({
      objective: 'x',
      constraints: ['a'],
      definitionOfDone: [],
      profile,
    });
    expect(
      briefBlockInput(
        { objective: 'x', templateId: 'migrator', constraints: '', definitionOfDone: '' },
        {},
        ' Ревьюер ',
      ),
    ).toMatchObject({ role: 'Ревьюер', templateId: 'migrator' });
  });

  it('compiles with the model and shows the notes and the skill, or refuses a blank objective', async () => {
    const completeBrief = vi.fn(async () => '## Цель\nсделать\n--- notes\nSKILL: `api-migration` — процедура переноса');
    render(<BriefBlock profile={{}} role="" completeBrief={completeBrief} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Собрать бриф' })));
    expect(screen.getByRole('alert').textContent).toBe(
      'поле «Цель» (objective) пустое — нужна одна фраза от владельца',
    );
    expect(completeBrief).not.toHaveBeenCalled();

    fireEvent.change(screen.getByLabelText('Цель'), { target: { value: 'Перенести клиент на новый API' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Собрать бриф' })));
    expect((screen.getByLabelText('Бриф') as HTMLTextAreaElement).value).toBe('## Цель\nсделать');
    expect(
      screen.getByText(
        'Предложение навыка: api-migration — процедура переноса. Длинную процедуру перенесите в навык, а не в промпт.',
      ),
    ).toBeTruthy();
  });

  it('builds the offline brief from the template without a model', () => {
    const completeBrief = vi.fn();
    render(<BriefBlock profile={{}} role="Мигратор" completeBrief={completeBrief} />);
    fireEvent.change(screen.getByLabelText('Цель'), { target: { value: 'Перенести хранилище' } });
    fireEvent.click(screen.getByRole('button', { name: 'По шаблону' }));
    expect(screen.getByText('офлайн-шаблон: бриф собран детерминированно, без обращения к модели')).toBeTruthy();
    expect((screen.getByLabelText('Бриф') as HTMLTextAreaElement).value).toMatch(
      /^## Цель\nПеренести хранилище\nРоль: Мигратор\n\n## Рамки\nРамки не заданы владельцем\./,
    );
    expect(completeBrief).not.toHaveBeenCalled();
  });
});
