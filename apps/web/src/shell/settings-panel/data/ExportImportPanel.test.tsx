import '../../app-state/testing/engineParts';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { AppProvider } from '../../app-state/AppProvider';
import { useSettings } from '../../app-state/contexts';
import SettingsPanel from '../SettingsPanel';
import { freshStore, localHubServices } from '../testing/mountPanel';

const AT = '2026-12-01T10:00:00.000Z';
const ARCHIVE = {
  format: 'quorbench.data-archive',
  version: 1,
  appVersion: 'dev',
  exportedAt: AT,
  providers: [
    {
      id: 'custom-1',
      name: 'Мой',
      base_url: 'http://127.0.0.1:9/v1',
      enabled: true,
      models: [],
      configured_models: ['m'],
    },
  ],
  settings: {},
  workspaces: [{ id: 'ws-old', name: 'Альфа', domain: 'code', path: '/home/u/alpha', updated_at: AT }],
  sessions: [{ id: 's-old', workspace_id: 'ws-old', title: 'Разбор сборки', model: 'm' }],
  transcripts: { 's-old': { messages: [{ role: 'user', content: 'привет' }], trajectory: [], plan: [] } },
  agents: [],
  presets: [],
};

/** What the rail reads from the hub: the project and task names. */
function RailProbe() {
  const settings = useSettings();
  return (
    <ul aria-label="Проекты в хабе">
      {settings?.workspaces.map((w) => (
        <li key={w.id}>{w.name}</li>
      ))}
      {settings?.sessions.map((s) => (
        <li key={s.id}>{s.title}</li>
      ))}
    </ul>
  );
}

beforeEach(() => localStorage.clear());

describe('importing an archive', () => {
  it('shows the added projects and tasks in the workspace without a reload', async () => {
    const store = freshStore();
    render(
      <AppProvider services={localHubServices(store)}>
        <SettingsPanel initialSection="data" deps={{ store, uuid: () => 'u1' }} />
        <RailProbe />
      </AppProvider>,
    );
    const hub = screen.getByRole('list', { name: 'Проекты в хабе' });
    expect(within(hub).queryByText('Альфа')).toBeNull();

    const file = new File([JSON.stringify(ARCHIVE)], 'quorbench-data.json', { type: 'application/json' });
    fireEvent.change(await screen.findByLabelText('Выбрать архив данных'), { target: { files: [file] } });
    fireEvent.click(await screen.findByRole('button', { name: 'Подтвердить импорт' }));

    await screen.findByText(/^Импортировано: сессий 1, журналов 1, проектов 1, провайдеров 1\./);
    await waitFor(() => expect(within(hub).getByText('Альфа')).toBeTruthy());
    expect(within(hub).getByText('Разбор сборки')).toBeTruthy();
  });
});

describe("a round trip of the user's own data", () => {
  it('imports an export whose conversation quotes JSON with key and token members', async () => {
    const quoted = 'Конфиг: {"key": "value", "token": "<тут токен>", "api_key": ""}';
    const source = freshStore();
    const ws = source.createWorkspace('Бета', 'code', '/home/u/beta');
    const session = source.createSession({ workspace_id: ws.id, title: 'Разбор конфига', model: 'm' });
    source.saveTranscript(session.id, {
      messages: [{ role: 'user', content: quoted }],
      trajectory: [{ id: 't1', ts: 1, kind: 'tool_call', toolName: 'write_file', content: quoted }],
      plan: [],
    });
    let saved = '';
    render(
      <AppProvider services={localHubServices(source)}>
        <SettingsPanel
          initialSection="data"
          deps={{ store: source, uuid: () => 'u1', saveDeps: { inShell: false, download: (text) => (saved = text) } }}
        />
      </AppProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Экспортировать в файл' }));
    await waitFor(() => expect(saved).toContain('Разбор конфига'));
    cleanup();
    localStorage.clear();

    const target = freshStore();
    render(
      <AppProvider services={localHubServices(target)}>
        <SettingsPanel initialSection="data" deps={{ store: target, uuid: () => 'u2' }} />
      </AppProvider>,
    );
    const file = new File([saved], 'quorbench-data.json', { type: 'application/json' });
    fireEvent.change(await screen.findByLabelText('Выбрать архив данных'), { target: { files: [file] } });
    fireEvent.click(await screen.findByRole('button', { name: 'Подтвердить импорт' }));
    await screen.findByText(/^Импортировано: сессий 1, журналов 1, проектов 1\./);
    const imported = target.listSessions().find((s) => s.title === 'Разбор конфига')!;
    expect(target.loadTranscript(imported.id)).toMatchObject({ messages: [{ content: quoted }] });
  });
});

describe('the import preview', () => {
  it('counts what would really be added, agrees with the result, and writes nothing before confirming', async () => {
    const store = freshStore();
    // The project and its task are here already; only the journal and the provider are new.
    const ws = store.createWorkspace('Альфа', 'code', '/home/u/alpha');
    store.createSession({ workspace_id: ws.id, title: 'Разбор сборки', model: 'm' });
    render(
      <AppProvider services={localHubServices(store)}>
        <SettingsPanel initialSection="data" deps={{ store, uuid: () => 'u1' }} />
      </AppProvider>,
    );
    const pick = async () => {
      const file = new File([JSON.stringify(ARCHIVE)], 'quorbench-data.json', { type: 'application/json' });
      fireEvent.change(await screen.findByLabelText('Выбрать архив данных'), { target: { files: [file] } });
    };
    await pick();
    await screen.findByText(/^Будут добавлены только отсутствующие записи: журналов 1, провайдеров 1\./);
    expect(store.listWorkspaces()).toHaveLength(1);
    expect(store.listProviders()).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить импорт' }));
    await screen.findByText(
      /^Импортировано: журналов 1, провайдеров 1\. Пропущено \(уже есть\): сессий 1, проектов 1\./,
    );

    await pick();
    await screen.findByText(/^Будут добавлены только отсутствующие записи: нет данных\./);
  });
});
