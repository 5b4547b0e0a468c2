import { afterEach, describe, expect, it, vi } from 'vitest';
import { freshStore } from '../testing/mountPanel';
import {
  applyArchive,
  archiveStoreOf,
  archiveText,
  buildArchive,
  isSecretKey,
  parseArchive,
  reportText,
  secretFreeCopy,
  type DataArchive,
} from './archive';
import { saveArchiveFile } from './archiveFile';

afterEach(() => localStorage.clear());

function seededStore() {
  const store = freshStore();
  const ws = store.createWorkspace('Arc', 'code', '/home/u/arc');
  const session = store.createSession({ workspace_id: ws.id, title: 'Первая', model: 'm1' });
  store.saveTranscript(session.id, {
    messages: [
      {
        role: 'user',
        content: 'привет',
        meta: { api_key: 'sk-in-transcript', nested: [{ Authorization: 'Bearer x', keys: 2 }] },
      },
    ],
    trajectory: [],
    plan: [],
  });
  const agent = store.createAgent({ name: 'ревьюер', description: 'd', system_prompt: 'p' });
  store.createPreset({ name: 'Ревью', agent_id: agent.id, model: '', priority: 'normal', domain: null });
  store.config.updateProvider({
    id: 'custom-1',
    name: 'Мой',
    base_url: 'https://x.example/v1',
    api_key: 'sk-provider',
    enabled: true,
    models: [],
    configured_models: ['a'],
  });
  return store;
}

function keysAtAnyDepth(value: unknown, out: string[] = []): string[] {
  if (Array.isArray(value)) value.forEach((v) => keysAtAnyDepth(v, out));
  else if (value !== null && typeof value === 'object')
    for (const [k, v] of Object.entries(value)) {
      out.push(k);
      keysAtAnyDepth(v, out);
    }
  return out;
}

describe('secret names', () => {
  it.each([
    ['api_key', true],
    ['apiKey', true],
    ['API-KEY', true],
    ['token', true],
    ['Authorization', true],
    ['refresh_token', true],
    ['accessToken', true],
    ['x-bearer', true],
    ['client.secret', true],
    ['keys', false],
    ['max_output_tokens', false],
    ['jinaKey', false],
    ['monkey', false],
  ])('%s → %s', (name, secret) => expect(isSecretKey(name)).toBe(secret));

  it('drops secret and prototype names at any depth and keeps the rest', () => {
    const source = JSON.parse('{"a":{"token":"t","__proto__":{"x":1},"list":[{"password":"p","keep":1}]},"keys":3}');
    expect(secretFreeCopy(source)).toEqual({ a: { list: [{ keep: 1 }] }, keys: 3 });
  });
});

describe('export', () => {
  it('holds every kind in order and no secret field anywhere, also inside journals', () => {
    const archive = buildArchive(
      archiveStoreOf(seededStore()),
      () => {},
      () => new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)),
    );
    expect(Object.keys(archive)).toEqual([
      'format',
      'version',
      'appVersion',
      'exportedAt',
      'providers',
      'settings',
      'workspaces',
      'sessions',
      'transcripts',
      'agents',
      'presets',
    ]);
    expect(archive.exportedAt).toBe('2026-01-02T03:04:05.006Z');
    const text = archiveText(archive);
    expect(keysAtAnyDepth(archive).filter(isSecretKey)).toEqual([]);
    expect(text).not.toContain('sk-in-transcript');
    expect(text).not.toContain('sk-provider');
    expect(text).toContain('"keys": 2');
    expect(text.startsWith('{\n  "format": "quorbench.data-archive",')).toBe(true);
  });

  it('falls back per read when the store throws', () => {
    const store = archiveStoreOf(seededStore());
    store.listAgents = () => {
      throw new Error('broken');
    };
    store.localSessionSnapshot = () => null as never;
    const archive = buildArchive(store);
    expect(archive.agents).toEqual([]);
    expect(archive.transcripts).toEqual({});
    expect(archive.workspaces).toHaveLength(1);
  });
});

const VALID = {
  format: 'quorbench.data-archive',
  version: 1,
  providers: [],
  settings: {},
  workspaces: [],
  sessions: [],
  transcripts: {},
  agents: [],
  presets: [],
};

describe('import checks', () => {
  it.each([
    ['not JSON', '{', 'Файл не является JSON: импорт отменён.'],
    ['an array', '[]', 'Структура архива повреждена: ожидался объект архива, получено массив. Импорт отменён.'],
    [
      'a refresh_token deep in a journal',
      JSON.stringify({ ...VALID, transcripts: { s: { messages: [{ meta: { refresh_token: 'r' } }] } } }),
      'В файле найдены поля с секретами (refresh_token). Импорт остановлен, чтобы не записать секреты в ваше хранилище.',
    ],
    [
      '"token" followed by a colon inside a string value',
      JSON.stringify({ ...VALID, settings: { note: '{"token": 1}' } }),
      'В файле найдены поля с секретами (token). Импорт остановлен, чтобы не записать секреты в ваше хранилище.',
    ],
    [
      'a foreign format',
      JSON.stringify({ ...VALID, format: 'other' }),
      'Это не архив QuorBench: поле format не совпадает. Импорт отменён.',
    ],
    [
      'version "1" as text',
      JSON.stringify({ ...VALID, version: '1' }),
      'Структура архива повреждена: поле version не является числом. Импорт отменён.',
    ],
    [
      'version 2',
      JSON.stringify({ ...VALID, version: 2 }),
      'Версия архива 2 не поддерживается этой сборкой (поддерживается 1). Импорт отменён.',
    ],
    [
      'a workspace without domain',
      JSON.stringify({ ...VALID, workspaces: [{ id: 'w', name: 'n' }] }),
      'Структура архива повреждена: в элементе 1 поля workspaces нет строкового поля domain. Импорт отменён.',
    ],
    [
      'sessions missing',
      JSON.stringify({ ...VALID, sessions: null }),
      'Структура архива повреждена: поле sessions отсутствует. Импорт отменён.',
    ],
    [
      'a text preset list',
      JSON.stringify({ ...VALID, presets: 'x' }),
      'Структура архива повреждена: поле presets не является массивом. Импорт отменён.',
    ],
  ])('refuses %s', (_name, text, message) => {
    const parsed = parseArchive(text);
    expect(parsed.kind).toBe('refused');
    expect(parsed.kind === 'refused' && parsed.message).toBe(message);
  });

  it('a "token" text that is only a value, not followed by a colon, is accepted', () => {
    expect(parseArchive(JSON.stringify({ ...VALID, settings: { note: 'token' } })).kind).toBe('accepted');
  });
});

describe('import', () => {
  function exported(): DataArchive {
    const parsed = parseArchive(archiveText(buildArchive(archiveStoreOf(seededStore()))));
    if (parsed.kind !== 'accepted') throw new Error(parsed.message);
    localStorage.clear();
    return parsed.archive;
  }

  it('adds everything into an empty store, then skips everything the second time', () => {
    const archive = exported();
    const target = freshStore();
    const store = archiveStoreOf(target);
    const first = applyArchive(archive, store);
    expect(first).toMatchObject({
      workspacesAdded: 1,
      sessionsAdded: 1,
      transcriptsAdded: 1,
      agentsAdded: 1,
      presetsAdded: 1,
      providersAdded: 1,
    });
    // The four built-in agents and the default preset were there already.
    expect(first.agentsSkipped).toBe(4);
    const preset = target.listPresets().find((p) => p.name === 'Ревью')!;
    expect(preset.agent_id).toBe(target.listAgents().find((a) => a.name === 'ревьюер')!.id);
    expect(target.listProviders().find((p) => p.id === 'custom-1')!.api_key).toBe('');

    const second = applyArchive(archive, store);
    expect(second).toMatchObject({
      workspacesAdded: 0,
      sessionsAdded: 0,
      transcriptsAdded: 0,
      agentsAdded: 0,
      presetsAdded: 0,
      providersAdded: 0,
    });
    expect(reportText(second)).toBe(
      'Импортировать нечего: новых записей в архиве нет. Пропущено (уже есть): сессий 1, журналов 1, проектов 1, агентов 5, пресетов 2, провайдеров 1. Настройки не применялись — измените их вручную.',
    );
  });

  it('keeps the order of projects and sessions', () => {
    const source = freshStore();
    for (const name of ['старый', 'средний', 'новый']) {
      const ws = source.createWorkspace(name, 'code', `/home/u/${name}`);
      source.createSession({ workspace_id: ws.id, title: `задача ${name}`, model: 'm' });
    }
    const parsed = parseArchive(archiveText(buildArchive(archiveStoreOf(source))));
    if (parsed.kind !== 'accepted') throw new Error(parsed.message);
    const names = (store: ReturnType<typeof freshStore>) => [
      store.listWorkspaces().map((w) => w.name),
      store.listSessions().map((s) => s.title),
    ];
    const before = names(source);
    localStorage.clear();
    const target = freshStore();
    applyArchive(parsed.archive, archiveStoreOf(target));
    expect(names(target)).toEqual(before);
  });

  it('skips a session whose project is not in the archive, and its journal, with the notes; a failing write is noted', () => {
    const archive = exported();
    archive.workspaces = [];
    const store = archiveStoreOf(freshStore());
    store.createPreset = () => {
      throw new Error('quota');
    };
    const report = applyArchive(archive, store);
    expect(report).toMatchObject({ sessionsAdded: 0, sessionsSkipped: 1, transcriptsSkipped: 1 });
    expect(report.notes).toEqual([
      'сессии без проекта в архиве пропущены',
      'журналы без сессии в архиве пропущены',
      'часть записей не удалось записать в хранилище',
    ]);
    expect(reportText(report)).toContain('часть записей не удалось записать в хранилище.');
  });
});

describe('saving the file', () => {
  it('inside the shell the host writes the chosen file: saved names it, cancel and failures say so', async () => {
    const saveText = vi.fn(async () => '/home/u/exports/quorbench-data.json');
    expect(await saveArchiveFile('{}', { inShell: true, userAgent: 'X11; Linux', saveText })).toEqual({
      kind: 'saved',
      detail: 'Архив записан в файл /home/u/exports/quorbench-data.json.',
    });
    expect(saveText).toHaveBeenCalledWith(
      '{}',
      expect.objectContaining({ defaultPath: 'quorbench-data.json', title: 'Сохранить архив данных' }),
    );
    expect(await saveArchiveFile('{}', { inShell: true, saveText: async () => null })).toEqual({ kind: 'cancelled' });
    expect(await saveArchiveFile('{}', { inShell: true, saveText: async () => '  ' })).toEqual({
      kind: 'failed',
      message: 'системный диалог не вернул имя файла',
    });
    const refused = await saveArchiveFile('{}', {
      inShell: true,
      saveText: async () => {
        throw new Error('plugin:dialog|save: could not create a temporary file beside /ro/x.json: Permission denied');
      },
    });
    expect(refused).toEqual({
      kind: 'failed',
      message:
        'не удалось сохранить архив данных: plugin:dialog|save: could not create a temporary file beside /ro/x.json: Permission denied',
    });
    const noDialog = await saveArchiveFile('{}', {
      inShell: true,
      saveText: async () => Promise.reject(new Error('no display')),
    });
    expect(noDialog).toEqual({ kind: 'failed', message: 'не удалось открыть системный диалог сохранения: no display' });
  });

  it('outside the shell, and on a phone inside it, the file is a download', async () => {
    const download = vi.fn();
    expect((await saveArchiveFile('{}', { inShell: false, download })).kind).toBe('saved');
    expect(await saveArchiveFile('{}', { inShell: true, userAgent: 'Android 14', download })).toMatchObject({
      kind: 'saved',
    });
    expect(download).toHaveBeenCalledWith('{}', 'quorbench-data.json');
  });
});
