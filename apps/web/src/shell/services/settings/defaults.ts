// Defaults of the configuration collections: the settings record, the built-in agents and preset, and the
// sample project that earlier versions seeded into the virtual workspace (skipped by its migration).
import type { AgentRecord, PresetRecord, SettingsRecord } from './types';

export const DEFAULT_SETTINGS: Readonly<SettingsRecord> = Object.freeze({
  access_mode: 'read_only',
  agent_preset: 'balanced',
  language: 'ru',
  appearance: 'dark',
  enter_behavior: 'send',
  priority: 'normal',
  default_model: '',
  max_output_tokens: 32000,
  confirm_even_in_full_access: false,
  auto_continue_after_background: true,
  remember_provider_keys: false,
});

function builtIn(
  id: string,
  name: string,
  description: string,
  permissions: NonNullable<AgentRecord['profile']>['permissions'],
  invariants: string,
): AgentRecord {
  return {
    id,
    name,
    role: name,
    description,
    system_prompt: '',
    model: '',
    tools: [],
    profile: { permissions },
    invariants,
  };
}

/** The four built-in agent profiles, in their order; a fresh copy on every call. */
export function builtInAgents(): AgentRecord[] {
  return [
    builtIn(
      'default',
      'Универсальный',
      'Работает с полным набором инструментов, который разрешает режим доступа.',
      {},
      'Утверждай только то, что подтверждается результатом инструмента или файлом.',
    ),
    builtIn(
      'implementer',
      'Разработчик',
      'Меняет файлы в рабочей папке и подтверждает изменение запущенной проверкой.',
      {
        'files:read': 'allow',
        'files:write': 'allow',
        shell: 'allow',
        plan: 'allow',
        skills: 'allow',
        delegate: 'allow',
      },
      'Изменения подтверждай тестом или точной командой, а не словами.\nНе выдумывай вывод команд и содержимое файлов.',
    ),
    builtIn(
      'researcher',
      'Исследователь',
      'Читает файлы и источники в сети, не изменяя рабочую папку.',
      { 'files:read': 'allow', 'files:write': 'deny', shell: 'deny', network: 'allow', plan: 'allow', skills: 'allow' },
      'У каждого утверждения называй источник: путь к файлу, URL или вывод команды.\nЕсли источника нет — скажи об этом прямо.',
    ),
    builtIn(
      'verifier',
      'Проверяющий',
      'Запускает проверки и подтверждает результат их выводом, не меняя файлы.',
      { 'files:read': 'allow', 'files:write': 'deny', shell: 'allow', plan: 'allow', skills: 'allow' },
      'Сообщай, что проверить не удалось, и почему.\nНе утверждай, что проверка пройдена, без её вывода.',
    ),
  ];
}

export const BUILT_IN_AGENT_IDS: readonly string[] = Object.freeze(builtInAgents().map((a) => a.id));

export function defaultPresets(): PresetRecord[] {
  return [
    { id: 'preset-general', name: 'По умолчанию', agent_id: 'default', model: '', priority: 'normal', domain: null },
  ];
}

/** The sample project of earlier versions: a file equal to one of these (path and content) is not migrated. */
export const LEGACY_SAMPLE_FILES: Readonly<Record<string, string>> = Object.freeze({
  'README.md': '# Пример проекта\n\nЭто демонстрационный проект виртуальной рабочей папки.\n',
  'package.json': '{\n  "name": "quor-sample",\n  "version": "0.1.0",\n  "main": "src/index.js"\n}\n',
  'src/index.js': "import { greet } from './greet.js';\n\nconsole.log(greet('мир'));\n",
  'src/greet.js': 'export function greet(name) {\n  return `Привет, ${name}!`;\n}\n',
  'src/math.js': 'export function sum(a, b) {\n  return a + b;\n}\n',
});
