// Project agent files: ".quorbench/agents/{name}.md", a frontmatter between two "---" lines with the profile,
// and the invariants as the body. The parser answers the first problem as a Russian sentence that names the
// line or key, so the owner can fix the file; the writer produces text the parser reads back unchanged.
import { checkInvariants } from '../prompt/systemPrompt';
import { CAPABILITY_GROUPS } from '../tools/catalog';
import { isAccessMode, type AgentProfile, type CapabilityGroupRef, type PermissionDecision } from './profile';

export const AGENTS_FOLDER = '.quorbench/agents/';
export const MAX_AGENT_FILES = 100;
export const AGENT_NAME_PATTERN = /^[a-z0-9][a-z0-9._-]{0,63}$/;
const NAME_RULE = '^[a-z0-9][a-z0-9._-]{0,63}$';

/** The merged view of one agent that runs, workers and the delegation dialog use. */
export interface AgentEntry {
  name: string;
  description: string;
  profile: AgentProfile;
  invariants: string;
  source: 'project' | 'store';
  /** Project agents: the file's path. */
  path?: string;
  /** Project agents: the name of the stored agent it hides. */
  shadowed?: string;
  /** Stored agents: the store id (the hub's `activeAgentId`). */
  id?: string;
  /** Stored agents: the tool names it is narrowed to, when set. */
  tools?: string[];
  /** Stored agents: the stored `system_prompt`, the run's extra prompt. */
  extraPrompt?: string;
  /** Stored agents without invariants of their own show their prompt's start instead; runs do not take it. */
  invariantsFromPrompt?: boolean;
  role?: string;
}

export type AgentFileResult = { ok: true; agent: AgentEntry } | { ok: false; error: string };
export type AgentWriteResult = { ok: true; text: string } | { ok: false; error: string };

export function isValidAgentName(name: string): boolean {
  return AGENT_NAME_PATTERN.test(name);
}

/** The first problem of an agent file path, or null when it names a file directly inside the agents folder. */
export function checkAgentPath(path: string): string | null {
  if (path === '') return 'путь к файлу агента пуст: ожидался «<name>.md» внутри «.quorbench/agents/»';
  if (path.startsWith('/') || /^[A-Za-z]:/.test(path))
    return `путь «${path}» абсолютный: файл агента должен лежать внутри «.quorbench/agents/»`;
  if (path.includes('\\'))
    return `путь «${path}» содержит обратный слэш: используйте прямые слэши и путь внутри «.quorbench/agents/»`;
  if (path.split('/').some((s) => s === '.' || s === '..')) {
    return `путь «${path}» содержит переход «.» или «..»: файлы агентов не могут выходить за пределы «.quorbench/agents/»`;
  }
  if (!path.startsWith(AGENTS_FOLDER)) return `путь «${path}» должен начинаться с «.quorbench/agents/»`;
  const rest = path.slice(AGENTS_FOLDER.length);
  if (rest === '') return `путь «${path}» не указывает файл: ожидался «.quorbench/agents/<name>.md»`;
  if (rest.includes('/'))
    return `файл агента должен лежать прямо в «.quorbench/agents/», без вложенных папок: «${path}»`;
  return null;
}

const PLAIN_KEYS = ['name', 'description', 'role', 'model', 'mode', 'accessCeiling', 'canDelegate'] as const;
const BLOCK_KEYS = ['permissions', 'budget', 'context'] as const;
const ALL_KEYS: readonly string[] = [...PLAIN_KEYS, ...BLOCK_KEYS];
type BlockKey = (typeof BLOCK_KEYS)[number];
const BUDGET_KEYS = ['maxSteps', 'maxTokens', 'maxSeconds', 'maxChildren'] as const;
const DECISIONS: readonly string[] = ['allow', 'ask', 'deny'];

function unquote(value: string): string {
  const v = value.trim();
  if (v.length >= 2 && ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith("'") && v.endsWith("'"))))
    return v.slice(1, -1);
  return v;
}

function listOf(value: string): string[] {
  const inner = value.startsWith('[') && value.endsWith(']') ? value.slice(1, -1) : value;
  return inner
    .split(',')
    .map(unquote)
    .filter((item) => item !== '');
}

function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

interface Frontmatter {
  plain: Map<string, string>;
  blocks: Map<BlockKey, Map<string, string>>;
  body: string;
}

function readFrontmatter(text: string): Frontmatter | string {
  const lines = text
    .replace(/^\uFEFF/, '')
    .split('\n')
    .map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  if ((lines[0] ?? '').trim() !== '---')
    return 'файл агента должен начинаться со строки `---`: frontmatter отсутствует';
  const close = lines.findIndex((line, i) => i > 0 && line.trim() === '---');
  if (close < 0) return 'frontmatter не закрыт: нет второй строки `---`';

  const plain = new Map<string, string>();
  const blocks = new Map<BlockKey, Map<string, string>>();
  let open: BlockKey | null = null;
  for (const line of lines.slice(1, close)) {
    const shown = line.trim();
    if (shown === '' || shown.startsWith('#')) continue;
    if (line.startsWith(' ') || line.startsWith('\t')) {
      if (open === null) return `строка «${shown}» с отступом вне блока permissions/budget/context`;
      const at = open === 'permissions' ? shown.lastIndexOf(':') : shown.indexOf(':');
      const key = at < 0 ? '' : shown.slice(0, at).trim();
      if (key === '') return `строка «${shown}» не похожа на «ключ: значение» внутри блока «${open}»`;
      const pairs = blocks.get(open)!;
      if (pairs.has(key)) return `ключ «${open}.${key}» задан дважды во frontmatter`;
      pairs.set(key, unquote(shown.slice(at + 1)));
      continue;
    }
    const at = shown.indexOf(':');
    const key = at < 0 ? '' : shown.slice(0, at).trim();
    if (key === '') return `строка frontmatter «${shown}» не похожа на «ключ: значение»`;
    if (!ALL_KEYS.includes(key)) return `неизвестный ключ frontmatter «${key}»; допустимы: ${ALL_KEYS.join(', ')}`;
    const value = unquote(shown.slice(at + 1));
    if ((BLOCK_KEYS as readonly string[]).includes(key)) {
      const block = key as BlockKey;
      if (value !== '')
        return `блок «${key}» задаётся строкой «${key}:» и парами с отступом, а не значением «${value}»`;
      if (blocks.has(block)) return `блок «${key}» задан дважды во frontmatter`;
      blocks.set(block, new Map());
      open = block;
      continue;
    }
    open = null;
    if (plain.has(key)) return `ключ «${key}» задан дважды во frontmatter`;
    plain.set(key, value);
  }
  return {
    plain,
    blocks,
    body: lines
      .slice(close + 1)
      .join('\n')
      .trim(),
  };
}

function readProfile(fm: Frontmatter, groups: readonly CapabilityGroupRef[]): AgentProfile | string {
  const profile: AgentProfile = { permissions: {} };
  const model = fm.plain.get('model');
  if (model) profile.model = model;
  const mode = fm.plain.get('mode');
  if (mode !== undefined) {
    if (mode !== 'primary' && mode !== 'subagent')
      return `недопустимое значение «${mode}» для «mode»: допустимы primary или subagent`;
    profile.mode = mode;
  }
  const ceiling = fm.plain.get('accessCeiling');
  if (ceiling !== undefined) {
    if (!isAccessMode(ceiling)) {
      return `недопустимое значение «${ceiling}» для «accessCeiling»: допустимы read_only, workspace_write или full_access`;
    }
    profile.accessCeiling = ceiling;
  }
  const delegate = fm.plain.get('canDelegate');
  if (delegate !== undefined) {
    if (delegate !== 'true' && delegate !== 'false')
      return `недопустимое значение «${delegate}» для «canDelegate»: допустимы true или false`;
    profile.canDelegate = delegate === 'true';
  }
  const groupIds = groups.map((g) => g.id);
  for (const [key, value] of fm.blocks.get('permissions') ?? []) {
    if (!groupIds.includes(key)) return `неизвестное разрешение «${key}»: допустимы ${groupIds.join(', ')}`;
    if (!DECISIONS.includes(value))
      return `недопустимое решение «${value}» для разрешения «${key}»: допустимы allow, ask, deny`;
    profile.permissions![key] = value as PermissionDecision;
  }
  const budget = fm.blocks.get('budget');
  if (budget) {
    profile.budget = {};
    for (const [key, value] of budget) {
      if (!(BUDGET_KEYS as readonly string[]).includes(key)) {
        return `неизвестный ключ «budget.${key}»: допустимы maxSteps, maxTokens, maxSeconds, maxChildren`;
      }
      const n = Number(value);
      if (!/^\d+$/.test(value) || !Number.isSafeInteger(n)) {
        return `значение «budget.${key}» должно быть целым неотрицательным числом, получено «${value}»`;
      }
      profile.budget[key as (typeof BUDGET_KEYS)[number]] = n;
    }
  }
  const context = fm.blocks.get('context');
  if (context) {
    profile.context = {};
    for (const [key, value] of context) {
      if (key === 'skills' || key === 'readPaths') profile.context[key] = listOf(value);
      else if (key === 'includeRepoMap') {
        if (value !== 'true' && value !== 'false') {
          return `недопустимое значение «${value}» для «context.includeRepoMap»: допустимы true или false`;
        }
        profile.context.includeRepoMap = value === 'true';
      } else return `неизвестный ключ «context.${key}»: допустимы skills, readPaths, includeRepoMap`;
    }
  }
  return profile;
}

/** One project agent file. */
export function parseAgentFile(
  path: string,
  text: string,
  groups: readonly CapabilityGroupRef[] = CAPABILITY_GROUPS,
): AgentFileResult {
  const pathProblem = checkAgentPath(path);
  if (pathProblem) return { ok: false, error: pathProblem };
  const fm = readFrontmatter(text);
  if (typeof fm === 'string') return { ok: false, error: fm };

  const name = fm.plain.get('name');
  if (name === undefined) return { ok: false, error: 'в frontmatter отсутствует обязательный ключ «name»' };
  if (name === '') return { ok: false, error: 'в frontmatter ключ «name» не может быть пустым' };
  if (!isValidAgentName(name)) {
    return {
      ok: false,
      error: `недопустимое имя агента «${name}»: нужно соответствовать ${NAME_RULE} — строчные латинские буквы, цифры, «.», «_», «-», не длиннее 64 символов`,
    };
  }
  const file = fileNameOf(path);
  if (file !== `${name}.md`) {
    return {
      ok: false,
      error: `имя файла «${file}» не совпадает с именем агента «${name}»: ожидался файл «${name}.md»`,
    };
  }
  const description = fm.plain.get('description');
  if (description === undefined)
    return { ok: false, error: 'в frontmatter отсутствует обязательный ключ «description»' };
  if (description === '') return { ok: false, error: 'в frontmatter ключ «description» не может быть пустым' };

  const profile = readProfile(fm, groups);
  if (typeof profile === 'string') return { ok: false, error: profile };
  const check = checkInvariants(fm.body);
  if (!check.ok) return { ok: false, error: check.reason };
  if (fm.body === '' && Object.keys(profile.permissions ?? {}).length === 0) {
    return {
      ok: false,
      error:
        'у агента нет ни инвариантов (тело файла пустое), ни разрешений: добавьте текст инвариантов или хотя бы одно разрешение в блоке «permissions» — иначе профиль ничего не описывает',
    };
  }
  const agent: AgentEntry = { name, description, profile, invariants: fm.body, source: 'project', path };
  const role = fm.plain.get('role');
  if (role) agent.role = role;
  return { ok: true, agent };
}

/** A file as read from the workspace; `error` when it could not be read. */
export interface AgentFileInput {
  path: string;
  text?: string;
  error?: string;
}

export interface ParsedAgentFiles {
  agents: AgentEntry[];
  errors: { path: string; error: string }[];
}

/** Every file in order: the first 100 are read, and the first file of each name wins. */
export function parseAgentFiles(
  files: readonly AgentFileInput[],
  groups: readonly CapabilityGroupRef[] = CAPABILITY_GROUPS,
): ParsedAgentFiles {
  const agents: AgentEntry[] = [];
  const errors: ParsedAgentFiles['errors'] = [];
  const firstPath = new Map<string, string>();
  files.forEach((file, index) => {
    if (index >= MAX_AGENT_FILES) {
      errors.push({
        path: file.path,
        error: `файл пропущен: превышен лимит файлов агентов (maxFiles=${MAX_AGENT_FILES})`,
      });
      return;
    }
    if (file.error !== undefined) {
      errors.push({ path: file.path, error: file.error });
      return;
    }
    const parsed = parseAgentFile(file.path, file.text ?? '', groups);
    if (!parsed.ok) {
      errors.push({ path: file.path, error: parsed.error });
      return;
    }
    const earlier = firstPath.get(parsed.agent.name);
    if (earlier !== undefined) {
      errors.push({
        path: file.path,
        error: `агент «${parsed.agent.name}» уже определён в файле «${earlier}»: имена агентов должны быть уникальны`,
      });
      return;
    }
    firstPath.set(parsed.agent.name, file.path);
    agents.push(parsed.agent);
  });
  return { agents, errors };
}

/** A scalar as one frontmatter line keeps it: quotes and edge whitespace survive the parser's unquoting. */
function scalar(value: string): string | { error: string } {
  if (/[\r\n]/.test(value))
    return { error: `нельзя записать значение «${value}» в одну строку frontmatter: оно содержит перевод строки` };
  if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) return `'${value}'`;
  if (value.length >= 2 && value.startsWith("'") && value.endsWith("'")) return `"${value}"`;
  if (value !== value.trim()) return `"${value}"`;
  return value;
}

export interface WritableAgent {
  name: string;
  description: string;
  role?: string;
  profile?: AgentProfile;
  invariants?: string;
}

export function writeAgentFile(
  agent: WritableAgent,
  groups: readonly CapabilityGroupRef[] = CAPABILITY_GROUPS,
): AgentWriteResult {
  const name = agent.name ?? '';
  if (!isValidAgentName(name))
    return { ok: false, error: `нельзя записать файл агента: имя «${name}» не соответствует ${NAME_RULE}` };
  const description = agent.description ?? '';
  if (description.trim() === '') return { ok: false, error: 'нельзя записать файл агента: описание пустое' };
  const invariants = (agent.invariants ?? '').replace(/\r\n?/g, '\n').trim();
  const check = checkInvariants(invariants);
  if (!check.ok) return { ok: false, error: `нельзя записать файл агента: ${check.reason}` };

  const profile = agent.profile ?? {};
  const lines = ['---', `name: ${name}`];
  const fields: [string, string | undefined][] = [
    ['description', description],
    ['role', agent.role || undefined],
    ['model', profile.model || undefined],
    ['mode', profile.mode],
    ['accessCeiling', profile.accessCeiling],
    ['canDelegate', typeof profile.canDelegate === 'boolean' ? String(profile.canDelegate) : undefined],
  ];
  for (const [key, value] of fields) {
    if (value === undefined) continue;
    const written = scalar(value);
    if (typeof written !== 'string') return { ok: false, error: written.error };
    lines.push(`${key}: ${written}`);
  }
  const permissions = groups.filter((g) => profile.permissions?.[g.id] !== undefined);
  if (permissions.length > 0) {
    lines.push('permissions:');
    for (const g of permissions) lines.push(`  ${g.id}: ${profile.permissions![g.id]}`);
  }
  if (profile.budget) {
    lines.push('budget:');
    for (const key of BUDGET_KEYS)
      if (profile.budget[key] !== undefined) lines.push(`  ${key}: ${profile.budget[key]}`);
  }
  if (profile.context) {
    const list = (items: string[]) => (items.length === 0 ? '[]' : items.join(', '));
    lines.push('context:');
    if (profile.context.skills) lines.push(`  skills: ${list(profile.context.skills)}`);
    if (profile.context.readPaths) lines.push(`  readPaths: ${list(profile.context.readPaths)}`);
    if (typeof profile.context.includeRepoMap === 'boolean')
      lines.push(`  includeRepoMap: ${profile.context.includeRepoMap}`);
  }
  lines.push('---');
  const text = `${lines.join('\n')}\n\n${invariants === '' ? '' : `${invariants}\n`}`;
  return { ok: true, text };
}
