import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { mountPanel } from '../testing/mountPanel';
import { listSummary, newAgentName, parseBudget, saveProblem, toolPreview, withBudget } from './agentsLogic';

afterEach(() => localStorage.clear());

describe('agent rules', () => {
  it('names new profiles agent, agent-2, … after the ones that exist', () => {
    expect(newAgentName([])).toBe('agent');
    expect(newAgentName([{ name: 'agent' }])).toBe('agent-2');
    expect(newAgentName([{ name: 'agent' }, { name: 'agent-2' }, { name: 'agent-4' }])).toBe('agent-3');
  });

  it.each([
    [
      { id: 'a', name: '   ', invariants: '' },
      'имя агента пустое: оно задаёт файл «.quorbench/agents/<name>.md» — заполните имя',
    ],
    [{ id: 'a', name: 'ж'.repeat(65), invariants: '' }, `имя «${'ж'.repeat(24)}…» не подходит: не длиннее 64 символов`],
    [
      { id: 'a', name: 'a/b', invariants: '' },
      'имя «a/b» не подходит: без переносов строк, табуляции и символов «/» «\\»',
    ],
    [{ id: 'a', name: ' other ', invariants: '' }, 'агент с именем «other» уже есть в списке — выберите другое имя'],
    [{ id: 'a', name: 'ok', invariants: 'x'.repeat(801) }, /^Инварианты слишком длинные: 801 символов/],
    [{ id: 'a', name: 'ж'.repeat(64), invariants: '' }, null],
  ])('save check %#', (draft, expected) => {
    const problem = saveProblem(draft, [{ id: 'b', name: 'other' }]);
    if (expected instanceof RegExp) expect(problem).toMatch(expected);
    else expect(problem).toBe(expected);
  });

  it.each([
    ['0', { kind: 'set', value: 0 }],
    ['', { kind: 'clear' }],
    ['-1', { kind: 'invalid' }],
    ['1e3', { kind: 'invalid' }],
    ['9007199254740993', { kind: 'invalid' }],
  ])('budget %j', (text, parsed) => expect(parseBudget(text)).toEqual(parsed));

  it('a cleared or invalid budget keeps the profile tidy', () => {
    const set = withBudget({}, 'maxSteps', parseBudget('0'));
    expect(set).toEqual({ budget: { maxSteps: 0 } });
    expect(withBudget(set, 'maxSteps', parseBudget('1e3'))).toEqual({ budget: { maxSteps: 0 } });
    expect(withBudget(set, 'maxSteps', parseBudget(''))).toEqual({});
  });

  it('summarises a profile and previews a run', () => {
    expect(listSummary({})).toEqual(['Все инструменты', 'может делегировать']);
    expect(listSummary({ permissions: { shell: 'deny', network: 'ask' }, canDelegate: false })).toEqual([
      'Запрещено 1 · с подтверждением 1',
      'без делегирования',
    ]);
    const preview = toolPreview({ accessCeiling: 'full_access' }, 'read_only');
    expect(preview.effectiveMode).toBe('read_only');
    expect(preview.offered).not.toContain('write_file');
    expect(preview.modeRemoved).toContain('write_file');
    const leaf = toolPreview({ canDelegate: false, permissions: { shell: 'deny' } }, 'full_access');
    expect(leaf.leafRemoved).toContain('spawn_subagent');
    expect(leaf.deniedByGroup).toEqual(['shell', 'job_list', 'job_output', 'job_kill']);
    expect(leaf.offered).not.toContain('shell');
  });
});

describe('agents section', { timeout: 30_000 }, () => {
  it('creates agent and agent-2, opening each; saves an edited budget and refuses exponent notation', async () => {
    const { store } = mountPanel({ section: 'agents' });
    const create = screen.getByRole('button', { name: 'Создать агента' });
    // The four built-in profiles, counted in Russian ("4 агента", not "4 агентов").
    expect(screen.getByText(/живут в навыках\. 4 агента\.$/)).toBeTruthy();
    act(() => create.click());
    expect(await screen.findByRole('region', { name: 'Профиль агента «agent»' })).toBeTruthy();
    act(() => create.click());
    const editor = within(await screen.findByRole('region', { name: 'Профиль агента «agent-2»' }));

    fireEvent.change(editor.getByLabelText('Шагов за запуск'), { target: { value: '1e3' } });
    expect(editor.getByText('целое неотрицательное число или пусто — «1e3» не сохранится')).toBeTruthy();
    fireEvent.change(editor.getByLabelText('Токенов за запуск'), { target: { value: '0' } });
    fireEvent.change(editor.getByLabelText('Описание — когда его выбирать'), { target: { value: 'проверяет' } });
    act(() => editor.getByRole('button', { name: /^Сохранить/ }).click());
    const saved = store.listAgents().find((a) => a.name === 'agent-2')!;
    expect(saved.profile).toEqual({ budget: { maxTokens: 0 } });
    expect(saved.description).toBe('проверяет');
    expect(screen.queryByRole('region', { name: /^Профиль агента/ })).toBeNull();
  });

  it('"Создать агента" then "Отмена" leaves no agent behind; a saved one, or an existing one cancelled, stays', async () => {
    const { store } = mountPanel({ section: 'agents' });
    const count = store.listAgents().length;
    act(() => screen.getByRole('button', { name: 'Создать агента' }).click());
    const editor = within(await screen.findByRole('region', { name: 'Профиль агента «agent»' }));
    act(() => editor.getByRole('button', { name: 'Отмена' }).click());
    await waitFor(() => expect(store.listAgents()).toHaveLength(count));
    expect(screen.queryByRole('button', { name: /^agent/ })).toBeNull();

    act(() => screen.getByRole('button', { name: 'Создать агента' }).click());
    const again = within(await screen.findByRole('region', { name: 'Профиль агента «agent»' }));
    fireEvent.change(again.getByLabelText('Описание — когда его выбирать'), { target: { value: 'ревью' } });
    act(() => again.getByRole('button', { name: /^Сохранить/ }).click());
    act(() => screen.getByRole('button', { name: /^agent/ }).click());
    act(() =>
      within(screen.getByRole('region', { name: 'Профиль агента «agent»' }))
        .getByRole('button', { name: 'Отмена' })
        .click(),
    );
    expect(store.listAgents().map((a) => a.name)).toContain('agent');
    expect(store.listAgents()).toHaveLength(count + 1);
  });

  it('blocks saving a name taken by another profile, and an import that is not an agent file changes nothing', async () => {
    const { store } = mountPanel({ section: 'agents' });
    act(() => screen.getByRole('button', { name: /^Универсальный/ }).click());
    const editor = within(await screen.findByRole('region', { name: 'Профиль агента «Универсальный»' }));
    fireEvent.change(editor.getByLabelText('Название'), { target: { value: ' Разработчик ' } });
    expect(
      editor.getByText('Сохранение запрещено: агент с именем «Разработчик» уже есть в списке — выберите другое имя'),
    ).toBeTruthy();
    expect(editor.getByRole('button', { name: /^Сохранить/ }).hasAttribute('disabled')).toBe(true);

    fireEvent.change(editor.getByLabelText('Текст файла агента'), { target: { value: 'name: x\n---' } });
    act(() => editor.getByRole('button', { name: 'Импорт' }).click());
    expect(editor.getByText('файл агента должен начинаться со строки `---`: frontmatter отсутствует')).toBeTruthy();
    expect((editor.getByLabelText('Название') as HTMLInputElement).value).toBe(' Разработчик ');
    expect(store.listAgents().find((a) => a.id === 'default')!.name).toBe('Универсальный');
  });

  it('imports an agent file into the draft and exports the draft as one', async () => {
    mountPanel({ section: 'agents' });
    act(() => screen.getByRole('button', { name: /^Исследователь/ }).click());
    const editor = within(await screen.findByRole('region', { name: 'Профиль агента «Исследователь»' }));
    const exported = (editor.getByLabelText('Текст файла агента для экспорта') as HTMLTextAreaElement).value;
    expect(exported.startsWith('---\nname: issledovatel\ndescription: Читает файлы')).toBe(true);
    expect(exported).toContain('role: Исследователь');
    fireEvent.change(editor.getByLabelText('Текст файла агента'), {
      target: {
        value:
          '---\nname: reviewer\ndescription: Ревью миграций\npermissions:\n  files:write: deny\n---\nНикогда не трогай папку legacy\n',
      },
    });
    act(() => editor.getByRole('button', { name: 'Импорт' }).click());
    expect((editor.getByLabelText('Название') as HTMLInputElement).value).toBe('reviewer');
    expect(editor.getByRole('button', { name: /^Запись файлов/ }).getAttribute('aria-pressed')).toBe('false');
  });
});
