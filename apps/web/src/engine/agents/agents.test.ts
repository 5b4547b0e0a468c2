import { describe, expect, it, vi } from 'vitest';
import { builtInAgents } from '../../shell/services/settings/defaults';
import type { AgentRecord } from '../../shell/services/settings/types';
import { checkAgentPath, parseAgentFile, parseAgentFiles, writeAgentFile, type AgentEntry } from './agentFile';
import { agentForRun, agentSlug, createAgentCatalog, invariantsFromPrompt, mergeAgents } from './agents';
import { applyAccessCeiling, profileSummary } from './profile';
import { guessTaskDomain, taskDomain } from './presets';

const REVIEW = [
  '\uFEFF---\r',
  'name: review',
  'description: "Читает диффы"',
  '# a comment',
  'accessCeiling: workspace_write',
  'canDelegate: false',
  'permissions:',
  '  files:read: deny',
  '\tshell: ask',
  'budget:',
  '  maxSteps: 12',
  'context:',
  "  skills: [lint, 'tests']",
  '  includeRepoMap: true',
  'model: gpt-x',
  '---',
  '',
  'Никогда не трогай папку legacy',
  '',
].join('\n');

function parse(text: string, path = '.quorbench/agents/review.md') {
  return parseAgentFile(path, text);
}

function errorOf(text: string, path?: string): string {
  const result = parse(text, path);
  return result.ok ? '' : result.error;
}

const front = (...lines: string[]) => ['---', 'name: review', 'description: d', ...lines, '---', 'Тело'].join('\n');

describe('parseAgentFile', () => {
  it('reads the frontmatter blocks, splitting permissions at the last colon', () => {
    const result = parse(REVIEW);
    expect(result).toEqual({
      ok: true,
      agent: {
        name: 'review',
        description: 'Читает диффы',
        source: 'project',
        path: '.quorbench/agents/review.md',
        invariants: 'Никогда не трогай папку legacy',
        profile: {
          model: 'gpt-x',
          accessCeiling: 'workspace_write',
          canDelegate: false,
          permissions: { 'files:read': 'deny', shell: 'ask' },
          budget: { maxSteps: 12 },
          context: { skills: ['lint', 'tests'], includeRepoMap: true },
        },
      },
    });
  });

  it.each<[string, string, string?]>([
    ['path', front(), '.quorbench/agents/Review.md'],
    ['no frontmatter', 'name: review'],
    ['unclosed', '---\nname: review'],
    ['indent outside block', front('  shell: ask')],
    ['unknown key', front('colour: red')],
    ['block value', front('permissions: all')],
    ['repeated block', front('budget:', 'budget:')],
    ['repeated key', front('model: a', 'model: b')],
    ['repeated block key', front('permissions:', '  shell: ask', '  shell: deny')],
    ['bad decision', front('permissions:', '  shell: maybe')],
    ['unknown group', front('permissions:', '  disk: allow')],
    ['bad budget', front('budget:', '  maxSteps: -1')],
    ['unsafe budget', front('budget:', '  maxTokens: 99999999999999999999')],
    ['bad mode', front('mode: boss')],
    ['role play body', '---\nname: review\ndescription: d\n---\nТы — лучший ревьюер'],
    ['nothing described', '---\nname: review\ndescription: d\n---\n'],
    ['missing description', '---\nname: review\n---\nТело'],
    ['bad name', '---\nname: Review\ndescription: d\n---\nТело'],
  ])('refuses %s', (_case, text, path) => {
    expect(errorOf(text, path)).not.toBe('');
  });

  it('names the expected file when the file name differs from the agent name', () => {
    expect(errorOf(front(), '.quorbench/agents/Review.md')).toBe(
      'имя файла «Review.md» не совпадает с именем агента «review»: ожидался файл «review.md»',
    );
  });

  it.each<[string, string]>([
    ['', 'пуст'],
    ['/abs/review.md', 'абсолютный'],
    ['C:/x.md', 'абсолютный'],
    ['.quorbench\\agents\\a.md', 'обратный слэш'],
    ['.quorbench/agents/../a.md', 'переход'],
    ['agents/a.md', 'должен начинаться'],
    ['.quorbench/agents/', 'не указывает файл'],
    ['.quorbench/agents/sub/a.md', 'без вложенных папок'],
  ])('path %j is refused (%s)', (path, fragment) => {
    expect(checkAgentPath(path)).toContain(fragment);
  });
});

describe('parseAgentFiles', () => {
  it('reports a second file of the same name with the first path, and files past 100', () => {
    const file = (path: string, name = 'review') => ({ path, text: `---\nname: ${name}\ndescription: d\n---\nТело` });
    const many = Array.from({ length: 101 }, (_, i) => file(`.quorbench/agents/a${i}.md`, `a${i}`));
    const result = parseAgentFiles([file('.quorbench/agents/review.md'), file('.quorbench/agents/review.md'), ...many]);
    expect(result.errors[0]).toEqual({
      path: '.quorbench/agents/review.md',
      error: 'агент «review» уже определён в файле «.quorbench/agents/review.md»: имена агентов должны быть уникальны',
    });
    expect(result.agents).toHaveLength(99);
    expect(result.errors.filter((e) => e.error.includes('maxFiles=100'))).toHaveLength(3);
  });
});

describe('writeAgentFile', () => {
  it('writes text that parses back to the same agent', () => {
    const original = parse(REVIEW);
    if (!original.ok) throw new Error(original.error);
    const agent = { ...original.agent, description: '"в кавычках"', role: ' с пробелом ' };
    const written = writeAgentFile(agent);
    if (!written.ok) throw new Error(written.error);
    expect(written.text).toContain('description: \'"в кавычках"\'\nrole: " с пробелом "');
    expect(written.text.endsWith('---\n\nНикогда не трогай папку legacy\n')).toBe(true);
    expect(parse(written.text)).toEqual({ ok: true, agent });
  });

  it('ends with the empty line when there are no invariants, and refuses what cannot be written', () => {
    const ok = writeAgentFile({ name: 'a', description: 'd', profile: { permissions: { shell: 'deny' } } });
    expect(ok).toEqual({ ok: true, text: '---\nname: a\ndescription: d\npermissions:\n  shell: deny\n---\n\n' });
    expect(writeAgentFile({ name: 'A b', description: 'd' })).toMatchObject({ ok: false });
    expect(writeAgentFile({ name: 'a', description: ' ' })).toEqual({
      ok: false,
      error: 'нельзя записать файл агента: описание пустое',
    });
    expect(writeAgentFile({ name: 'a', description: 'one\ntwo' })).toMatchObject({
      ok: false,
      error: expect.stringContaining('перевод строки'),
    });
  });
});

function project(name: string): AgentEntry {
  return {
    name,
    description: 'p',
    profile: { permissions: {} },
    invariants: 'x',
    source: 'project',
    path: `.quorbench/agents/${name}.md`,
  };
}

describe('mergeAgents', () => {
  it('puts project agents first, each shadowing the stored agent of its name', () => {
    const stored: AgentRecord[] = [
      { id: 's1', name: 'review', description: '', system_prompt: '', model: ' m1 ', tools: [] },
      { id: 's2', name: 'beta', description: '', system_prompt: '', model: '', tools: ['read_file'] },
      { id: 's3', name: 'alpha', description: '', system_prompt: '', model: '', tools: [] },
    ];
    const merged = mergeAgents(stored, [project('zed'), project('review'), project('review')]);
    expect(merged.map((a) => [a.name, a.source])).toEqual([
      ['review', 'project'],
      ['zed', 'project'],
      ['alpha', 'store'],
      ['beta', 'store'],
    ]);
    expect(merged[0]!.shadowed).toBe('review');
    expect(merged[3]).toMatchObject({ id: 's2', tools: ['read_file'], profile: { permissions: {} } });
  });

  it('copies a stored profile and cuts a long stored prompt used as invariants to 800 characters', () => {
    const [builtIn] = builtInAgents();
    const long: AgentRecord = {
      id: 'l',
      name: 'long',
      description: '',
      system_prompt: 'я'.repeat(1000),
      model: 'm',
      tools: [],
    };
    const [entry, fromBuiltIn] = mergeAgents([long, builtIn!], []).sort((a) => (a.name === 'long' ? -1 : 1));
    expect(Array.from(entry!.invariants)).toHaveLength(800);
    expect(entry!.invariants.endsWith('перенесите процедуру в навык]')).toBe(true);
    expect(entry!.profile).toEqual({ permissions: {}, model: 'm' });
    expect(fromBuiltIn!.invariants).toBe(builtIn!.invariants);
    fromBuiltIn!.profile.permissions!.shell = 'deny';
    expect(builtIn!.profile!.permissions).toEqual({});
    expect(invariantsFromPrompt('short')).toBe('short');
  });
});

describe('agentForRun', () => {
  it('takes the chosen stored agent, replaced by a project file of its name, and the first when the id is gone', () => {
    const stored = builtInAgents();
    const file = { ...project('Разработчик'), invariants: 'из файла' };
    const merged = mergeAgents(stored, [file]);
    expect(agentForRun(merged, stored, 'implementer')).toMatchObject({ source: 'project', invariants: 'из файла' });
    expect(agentForRun(merged, stored, 'researcher')).toMatchObject({ source: 'store', id: 'researcher' });
    expect(agentForRun(merged, stored, 'gone')).toMatchObject({ id: 'default' });
    expect(agentForRun([], [], 'x')).toBeNull();
  });
});

describe('agentSlug', () => {
  it.each<[string, string]>([
    ['Ревьюер кода', 'revyuer-koda'],
    ['!!! ---', 'agent'],
    ['review', 'review'],
    ['Café Ёжик', 'cafe-ezhik'],
    [`${'a'.repeat(63)}.b`, 'a'.repeat(63)],
    [`${'Щ'.repeat(20)}`, 'shch'.repeat(16)],
  ])('%j → %j', (name, slug) => {
    expect(agentSlug(name)).toBe(slug);
  });
});

describe('profile helpers', () => {
  it.each<[string, string | undefined, string]>([
    ['full_access', 'read_only', 'read_only'],
    ['read_only', 'full_access', 'read_only'],
    ['workspace_write', undefined, 'workspace_write'],
  ])('applyAccessCeiling(%s, ceiling %s) = %s', (mode, ceiling, expected) => {
    expect(applyAccessCeiling(mode as never, ceiling ? { accessCeiling: ceiling as never } : {})).toBe(expected);
  });

  it('summarises a profile', () => {
    expect(profileSummary({})).toBe('полный доступ · делегирование: да · модель: наследуется');
    expect(
      profileSummary({ permissions: { shell: 'deny', network: 'ask', mcp: 'deny' }, canDelegate: false, model: 'gpt' }),
    ).toBe('ограничения: запрещено 2, подтверждение 1 · делегирование: нет · модель: gpt');
  });

  it('files prompts under task domains', () => {
    expect(guessTaskDomain('Почини БАГ в форме')).toBe('code');
    expect(guessTaskDomain('Сравни два отчёта')).toBe('document');
    expect(guessTaskDomain('Напиши письмо маме')).toBe('text');
    expect(taskDomain('nope').domain).toBe('code');
  });
});

describe('createAgentCatalog', () => {
  it('reads agent files of the workspace, reuses the file list for 15 s and keeps going past bad files', async () => {
    let now = 0;
    const stored = builtInAgents();
    const listWorkspaceFiles = vi.fn(async () => [
      '.quorbench/agents/review.md',
      '.quorbench/agents/bad.md',
      'src/a.md',
      '.quorbench/agents/x.txt',
    ]);
    const readWorkspaceFile = vi.fn(async (_ws: string, path: string) => {
      if (path.endsWith('bad.md')) throw new Error('нет доступа');
      return REVIEW;
    });
    const catalog = createAgentCatalog({
      storedAgents: () => stored,
      listWorkspaceFiles,
      readWorkspaceFile,
      now: () => now,
    });
    const first = await catalog.list('/ws');
    expect(first.agents.map((a) => a.name)).toEqual([
      'review',
      'Исследователь',
      'Проверяющий',
      'Разработчик',
      'Универсальный',
    ]);
    expect(first.errors).toEqual([{ path: '.quorbench/agents/bad.md', error: 'нет доступа' }]);
    now = 14999;
    expect(await catalog.list('/ws')).toBe(first);
    expect(listWorkspaceFiles).toHaveBeenCalledTimes(1);
    expect(readWorkspaceFile).toHaveBeenCalledTimes(2);
    now = 15000;
    await catalog.list('/ws');
    expect(listWorkspaceFiles).toHaveBeenCalledTimes(2);
    expect((await catalog.list(null)).agents.every((a) => a.source === 'store')).toBe(true);
  });
});
