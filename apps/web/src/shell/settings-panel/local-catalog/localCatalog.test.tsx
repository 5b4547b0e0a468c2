import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DaemonRequestError } from '../../../daemon/interface';
import { DaemonUnreachableError } from '../../../daemon/transport';
import type { PublishItem, ReportEntry, ReportFilter } from '../../../daemon/extensionClients';
import { LocalCatalogTool, resetAdminKeyForTests, type LocalCatalogClients } from './LocalCatalogTool';
import {
  INITIAL_ARTIFACT,
  publishFailureText,
  publishItemOf,
  reportTimeText,
  reportsFailureOf,
  statusFailureText,
  type PublishForm,
} from './localCatalogLogic';

const FORM: PublishForm = {
  kind: 'mcp',
  name: ' notes ',
  displayName: ' Notes ',
  version: '1.0.0',
  author: '',
  description: 'Одна фраза',
  tags: ' git, ,docs ',
  transport: 'stdio',
  command: ' npx ',
  args: ' -y   @scope/server ',
  url: '',
  artifact: INITIAL_ARTIFACT,
};

describe('the publish form', () => {
  it('builds the daemon item with trimmed texts, split tags and the launch of an MCP server', () => {
    expect(publishItemOf(FORM)).toEqual({
      item: {
        kind: 'mcp',
        name: 'notes',
        display_name: 'Notes',
        description: 'Одна фраза',
        version: '1.0.0',
        author: '',
        tags: ['git', 'docs'],
        artifact_files: { 'SKILL.md': '# …' },
        mcp: { transport: 'stdio', command: 'npx', args: ['-y', '@scope/server'] },
      },
    });
    expect(publishItemOf({ ...FORM, transport: 'http', url: ' http://localhost:9000 ' })).toMatchObject({
      item: { mcp: { transport: 'http', url: 'http://localhost:9000' } },
    });
    expect(publishItemOf({ ...FORM, kind: 'skill' })).not.toHaveProperty('item.mcp');
  });

  it.each([
    [{ name: '  ' }, 'Укажите имя (slug)'],
    [{ artifact: '{' }, /^Артефакт: некорректный JSON — /],
    [{ artifact: '["a"]' }, 'Артефакт: нужен JSON-объект вида {"SKILL.md":"…"}'],
    [{ artifact: '{"a.md": 1}' }, 'Артефакт: содержимое «a.md» должно быть строкой'],
    [{ artifact: '{}' }, 'Артефакт: нужен хотя бы один файл'],
  ])('%j is refused before anything is sent', (patch, error) => {
    expect(publishItemOf({ ...FORM, ...patch })).toEqual({
      error: typeof error === 'string' ? error : expect.stringMatching(error),
    });
  });

  it.each([
    [new DaemonRequestError('нет ключа', 403, 'ADMIN_KEY_REQUIRED'), 'Нужен админ-ключ'],
    [new DaemonRequestError('имя занято', 409, 'NAME_TAKEN'), 'имя занято (NAME_TAKEN)'],
    [new DaemonRequestError('сломалось', 500, ''), 'сломалось'],
    [new Error(''), 'Публикация не удалась'],
  ])('a publish failure %o reads %s', (error, text) => expect(publishFailureText(error)).toBe(text));

  it('names a status or list failure by its kind', () => {
    const unreachable = new DaemonUnreachableError('http://127.0.0.1:1/reports', 'Локальный демон не отвечает');
    const forbidden = new DaemonRequestError('forbidden', 403, 'ADMIN_KEY_INVALID');
    expect(statusFailureText(unreachable)).toBe('Локальный демон не отвечает');
    expect(statusFailureText(forbidden)).toBe('Доступ только локальному администратору');
    expect(statusFailureText(new Error(''))).toBe('Не удалось изменить статус');
    expect(reportsFailureOf(forbidden, ' ')).toEqual({ kind: 'no-key' });
    expect(reportsFailureOf(forbidden, 'k')).toEqual({ kind: 'forbidden' });
    expect(reportsFailureOf(unreachable, 'k')).toEqual({ kind: 'unreachable', text: 'Локальный демон не отвечает' });
    expect(reportTimeText(new Date(2026, 2, 5, 9, 7).toISOString())).toBe('05.03.2026 09:07');
    expect(reportTimeText('вчера')).toBe('вчера');
  });
});

const report = (id: string, extra: Partial<ReportEntry> = {}): ReportEntry => ({
  id,
  kind: 'bug',
  status: 'new',
  title: `Репорт ${id}`,
  description: '',
  app_version: '1.2.0',
  os: 'Linux',
  created_at: '',
  admin_note: '',
  ...extra,
});

function fakeClients(reports: ReportEntry[]) {
  const calls = {
    list: [] as [ReportFilter, string][],
    status: [] as [string, string, string][],
    publish: [] as [PublishItem, string][],
  };
  let list = [...reports];
  const clients: LocalCatalogClients = {
    listReports: async (filter, key) => {
      calls.list.push([filter, key]);
      if (key === '') throw new DaemonRequestError('forbidden', 403, 'ADMIN_KEY_REQUIRED');
      return [...list];
    },
    setReportStatus: async (id, status, key) => {
      calls.status.push([id, status, key]);
      if (id === 'locked') throw new DaemonRequestError('forbidden', 403, '');
      list = list.map((r) => (r.id === id ? { ...r, status } : r));
    },
    publishToLocalCatalog: async (item, key) => {
      calls.publish.push([item, key]);
      return { id: `skill:${item.name}`, version: '1.0.0', sha256: 'abcdef0123456789abcdef' };
    },
  };
  return { clients, calls };
}

beforeEach(() => {
  resetAdminKeyForTests();
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('the local catalogue tool', () => {
  it('takes an old stored key into memory once, removes it, and lists and triages reports with it', async () => {
    localStorage.setItem('quor.admin_key', 'old-key');
    const fake = fakeClients([
      report('r1', { description: 'Падает при запуске', admin_note: 'смотрю' }),
      report('locked', { kind: 'feature', status: 'triage' }),
    ]);
    render(<LocalCatalogTool open onClose={() => {}} clients={fake.clients} />);
    const dialog = within(screen.getByRole('dialog', { name: 'Локальный каталог (разработка)' }));
    expect(localStorage.getItem('quor.admin_key')).toBeNull();
    expect(dialog.getByText(/Ранее сохранённый открытым текстом ключ удалён из localStorage/)).toBeTruthy();
    expect((dialog.getByLabelText('Админ-ключ') as HTMLInputElement).value).toBe('old-key');
    expect(await dialog.findByText('2 репорта')).toBeTruthy();
    expect(fake.calls.list).toEqual([['all', 'old-key']]);

    const first = within(dialog.getAllByRole('listitem')[0]!);
    expect(first.getByText('Ошибка')).toBeTruthy();
    expect(first.getByText('Новый')).toBeTruthy();
    act(() => first.getByRole('button', { name: 'Репорт r1' }).click());
    expect(first.getByText('Падает при запуске')).toBeTruthy();
    expect(first.getByText('1.2.0 · Linux')).toBeTruthy();
    expect(first.getByText('Заметка: смотрю')).toBeTruthy();

    await act(async () => first.getByRole('button', { name: 'В работу' }).click());
    expect(fake.calls.status).toEqual([['r1', 'triage', 'old-key']]);
    expect(await dialog.findByText('2 репорта')).toBeTruthy();
    const second = within(dialog.getAllByRole('listitem')[1]!);
    expect(second.getByRole('button', { name: 'В работу' }).hasAttribute('disabled')).toBe(true);
    await act(async () => second.getByRole('button', { name: 'Закрыть' }).click());
    expect(within(dialog.getAllByRole('listitem')[1]!).getByRole('alert').textContent).toBe(
      'Доступ только локальному администратору',
    );
  });

  it('without a key asks for one, and reads the list with the typed key 500 ms after the last keystroke', async () => {
    vi.useFakeTimers();
    const fake = fakeClients([]);
    render(<LocalCatalogTool open onClose={() => {}} clients={fake.clients} />);
    const dialog = within(screen.getByRole('dialog', { name: 'Локальный каталог (разработка)' }));
    await act(async () => {});
    expect(dialog.getByText('Введите админ-ключ')).toBeTruthy();
    fireEvent.change(dialog.getByLabelText('Админ-ключ'), { target: { value: 'n' } });
    await act(async () => vi.advanceTimersByTimeAsync(300));
    fireEvent.change(dialog.getByLabelText('Админ-ключ'), { target: { value: 'new' } });
    await act(async () => vi.advanceTimersByTimeAsync(499));
    expect(fake.calls.list).toEqual([['all', '']]);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(fake.calls.list).toEqual([
      ['all', ''],
      ['all', 'new'],
    ]);
    expect(dialog.getByText('Репортов нет')).toBeTruthy();
    expect(localStorage.getItem('quor.admin_key')).toBeNull();
  });

  it('publishes the form with the trimmed key and shows the id, version and the digest head', async () => {
    const fake = fakeClients([]);
    render(<LocalCatalogTool open onClose={() => {}} clients={fake.clients} />);
    const dialog = within(screen.getByRole('dialog', { name: 'Локальный каталог (разработка)' }));
    fireEvent.change(dialog.getByLabelText('Админ-ключ'), { target: { value: ' k1 ' } });
    await act(async () => dialog.getByRole('button', { name: 'Опубликовать расширение' }).click());
    expect(dialog.getByText('Укажите имя (slug)')).toBeTruthy();
    expect(fake.calls.publish).toEqual([]);

    fireEvent.change(dialog.getByLabelText('Имя (slug)'), { target: { value: 'release-notes' } });
    fireEvent.change(dialog.getByLabelText('Теги (через запятую)'), { target: { value: 'git, docs' } });
    await act(async () => dialog.getByRole('button', { name: 'Опубликовать расширение' }).click());
    expect(fake.calls.publish).toEqual([
      [
        expect.objectContaining({
          kind: 'skill',
          name: 'release-notes',
          tags: ['git', 'docs'],
          artifact_files: { 'SKILL.md': '# …' },
        }),
        'k1',
      ],
    ]);
    const result = dialog.getByRole('status');
    expect(result.textContent).toContain('Опубликовано: skill:release-notes v1.0.0');
    expect(within(result).getByTitle('abcdef0123456789abcdef').textContent).toBe('sha256 abcdef012345');
  });
});
