// The brief of a delegated task: five fixed sections compiled by the model under strict instructions, or built
// offline from the same inputs, so that a worker always gets the owner's intent and nothing wider.
import type { AgentProfile } from '../agents/profile';
import { capabilityBlock } from '../prompt/capabilityBlock';
import { codePointLength } from '../run/types';
import { isAbortError, isNonBlankText } from '../../values';

export const BRIEF_SECTIONS = ['Цель', 'Рамки', 'Что сделать', 'Готово когда', 'Что проверить'] as const;
export const NOTES_SEPARATOR = '--- notes';
export const MAX_BRIEF_CHARS = 6000;
export const MAX_OBJECTIVE_CHARS = 2000;
/** What the implementer template names as its type check when the workspace names none. */
export const DEFAULT_TYPE_CHECK_COMMAND = 'npx tsc --noEmit';

export const COMMON_BRIEF_CONSTRAINTS: readonly string[] = Object.freeze([
  'Не выдумывать файлы, тесты и вывод команд: называть только то, что реально прочитано, изменено или запущено.',
  'Отказ или провалившаяся проверка — честный результат: о нём надо сообщить прямо, а не замаскировать удачным пересказом.',
]);

export type BriefTemplateId = 'researcher' | 'implementer' | 'verifier' | 'migrator';

export interface BriefTemplate {
  id: BriefTemplateId;
  label: string;
  purpose: string;
  definitionOfDone: readonly string[];
  /** The two common constraints first, then the template's own. */
  constraints: readonly string[];
}

export interface BriefInput {
  objective: string;
  role?: string;
  templateId?: string;
  constraints?: readonly string[];
  definitionOfDone?: readonly string[];
  contextHints?: readonly string[];
  profile?: AgentProfile | null;
}

export interface SkillSuggestion {
  name: string;
  reason: string;
}

export interface BriefResult {
  brief: string;
  notes: string;
  skillSuggestion?: SkillSuggestion;
}

export type BriefOutcome = { ok: true; result: BriefResult } | { ok: false; reason: string };

export interface BriefCompilerClient {
  complete(messages: { role: 'system' | 'user'; content: string }[]): Promise<string>;
  corePrompt: string;
}

function template(
  id: BriefTemplateId,
  label: string,
  purpose: string,
  definitionOfDone: string[],
  own: string[],
): BriefTemplate {
  return Object.freeze({
    id,
    label,
    purpose,
    definitionOfDone: Object.freeze(definitionOfDone),
    constraints: Object.freeze([...COMMON_BRIEF_CONSTRAINTS, ...own]),
  });
}

/** The four templates, the implementer's first criterion naming the given type-check command. */
export function briefTemplates(typeCheckCommand: string = DEFAULT_TYPE_CHECK_COMMAND): readonly BriefTemplate[] {
  return Object.freeze([
    template(
      'researcher',
      'Исследователь',
      'Разобраться в вопросе по исходникам и документации и дать проверяемый ответ.',
      [
        'вывод опирается на прочитанные файлы, а не на догадки',
        'у каждого утверждения назван источник: путь к файлу и, где уместно, строка',
        'вопросы, ответа на которые в репозитории нет, перечислены явно',
      ],
      [
        'Ничего не менять в репозитории, если изменение не попросили явно.',
        'Не выдавать общее знание о технологии за факт об этом репозитории.',
      ],
    ),
    template(
      'implementer',
      'Исполнитель',
      'Внести конкретное изменение в код и довести его до прохождения проверок.',
      [
        `изменения внесены и \`${typeCheckCommand}\` проходит`,
        'поведение подтверждено тестом или точной командой, а не словами',
        'перечислены файлы, которых коснулись изменения',
      ],
      [
        'Не расширять задачу: делать ровно то, что в цели, и не переписывать соседний код «заодно».',
        'Не трогать файлы за пределами названной задачи без явного указания.',
      ],
    ),
    template(
      'verifier',
      'Проверяющий',
      'Независимо проверить готовую работу и подтвердить или опровергнуть её.',
      [
        'каждое утверждение подтверждено выводом команды или файлом',
        'явно названы места, которые проверить не удалось, и причина',
        'найденные расхождения описаны с точной командой воспроизведения',
      ],
      [
        'Ничего не исправлять: задача проверяющего — сообщить о расхождении, а не починить его.',
        'Не считать зелёный отчёт доказательством: называть, что именно было запущено.',
      ],
    ),
    template(
      'migrator',
      'Миграция',
      'Перенести существующее на новое место или API, сохранив работоспособность.',
      [
        'миграция аддитивная и обратная совместимость сохранена, либо это явно названо',
        'старый и новый пути работают одновременно, пока не решено иначе',
        'проверки после миграции запущены и их вывод приведён',
      ],
      [
        'Не удалять старое поведение, пока обратная совместимость не снята явным решением владельца.',
        'Не переписывать данные владельца без обратного пути.',
      ],
    ),
  ]);
}

export const BRIEF_TEMPLATES: readonly BriefTemplate[] = briefTemplates();

export function briefTemplateOf(id: string | undefined): BriefTemplate | null {
  return BRIEF_TEMPLATES.find((t) => t.id === id) ?? null;
}

export const OBJECTIVE_BLANK_REASON = 'поле «Цель» (objective) пустое — нужна одна фраза от владельца';
export const OBJECTIVE_TOO_LONG_REASON = 'поле «Цель» (objective) длиннее 2000 символов — сократите формулировку';
export const COMPILE_ABORTED_REASON = 'отменено';
export const MODEL_SILENT_REASON = 'модель не ответила';
export const EMPTY_ANSWER_REASON = 'ответ пустой';
export const BRIEF_TOO_LONG_REASON = 'ответ превышает лимит 6000 символов';

export function checkObjective(objective: string | null | undefined): string | null {
  const text = (objective ?? '').trim();
  if (text === '') return OBJECTIVE_BLANK_REASON;
  return codePointLength(text) > MAX_OBJECTIVE_CHARS ? OBJECTIVE_TOO_LONG_REASON : null;
}

const COMPILER_INSTRUCTIONS = [
  'Ты — компилятор брифа для делегированной задачи, а не исполнитель.',
  'Пиши по-русски.',
  'Сохрани намерение владельца и не расширяй задачу.',
  'Выдай ровно пять разделов в этом порядке, заголовками:',
  ...BRIEF_SECTIONS.map((s) => `## ${s}`),
  'Ничего, кроме этих пяти разделов и заметок, быть не должно.',
  'Не пересказывай системную инструкцию и не объясняй инструменты: они уже даны исполнителю.',
  'Не обещай того, что запрещено возможностями исполнителя: сводка разрешённого, подтверждаемого и запрещённого — во входных данных.',
  'Не выдумывай файлы, тесты и вывод команд: пиши только то, что следует из входа и из контракта проверки.',
  'Если задаче нужно длинное процедурное знание, которого нет в брифе, — не пиши трактат: скажи об этом в заметках и предложи навык отдельной строкой вида `SKILL: <слаг> — <причина>`.',
  'После брифа поставь строку --- notes и затем до пяти коротких русских пунктов о том, что ты изменил или предположил, либо ничего.',
];

const NO_CAPABILITY_LIMITS =
  'профиль не сужает набор инструментов — не обещай ничего сверх обычного контракта инструментов.';

/** Owner text cannot carry the model's notes separator. */
const ownerText = (text: string) => text.split(NOTES_SEPARATOR).join('— notes');

function listOr(lines: readonly string[] | undefined, empty: string): string[] {
  const items = (lines ?? []).map((l) => `- ${ownerText(l)}`);
  return items.length > 0 ? items : [empty];
}

function compilerUserMessage(input: BriefInput, chosen: BriefTemplate | null): string {
  const objective = ownerText(input.objective.trim());
  const lines = ['Цель (одна фраза владельца):', objective === '' ? '(цель не задана)' : objective];
  const role = input.role?.trim();
  if (role) lines.push('', `Роль: ${ownerText(role)}`);
  if (chosen) lines.push('', `Шаблон: ${chosen.label}`, `Для чего шаблон: ${chosen.purpose}`);
  lines.push('', 'Ограничения владельца:', ...listOr(input.constraints, 'не заданы'));
  lines.push('', 'Критерии готовности владельца:', ...listOr(input.definitionOfDone, 'не заданы'));
  lines.push('', 'Сначала прочитать:', ...listOr(input.contextHints, 'не задано'));
  if (chosen) {
    lines.push('', 'Ограничения шаблона:', ...listOr(chosen.constraints, 'нет'));
    lines.push('', 'Критерии готовности шаблона:', ...listOr(chosen.definitionOfDone, 'нет'));
  }
  const capability = capabilityBlock(input.profile, input.profile?.mode === 'subagent');
  lines.push('', 'Возможности исполнителя:', capability.trim() === '' ? NO_CAPABILITY_LIMITS : capability);
  return lines.join('\n');
}

/** The two messages the model compiles the brief from. */
export function compilerMessages(
  corePromptText: string,
  input: BriefInput,
): { role: 'system' | 'user'; content: string }[] {
  return [
    { role: 'system', content: `${corePromptText.trim()}\n\n${COMPILER_INSTRUCTIONS.join('\n')}` },
    { role: 'user', content: compilerUserMessage(input, briefTemplateOf(input.templateId)) },
  ];
}

/** The brief before the first line that starts with the separator, and the notes after it. */
export function splitBriefNotes(text: string): { brief: string; notes: string } {
  const source = String(text ?? '');
  const match = /(^|\n)--- notes/.exec(source);
  if (!match) return { brief: source.trim(), notes: '' };
  const at = match.index + match[1]!.length;
  return { brief: source.slice(0, at).trim(), notes: source.slice(at + NOTES_SEPARATOR.length).trim() };
}

const SKILL_LINE = /^\s*SKILL\s*:\s*(.*)$/i;
const NAME_END = /\s(?:—|–|--|-)\s|:\s/;
const SKILL_NAME = /^[a-z0-9][a-z0-9-]*$/i;
const WRAPPING_QUOTES = /^[`'"«»“”„]+|[`'"«»“”„]+$/g;

/** The skill the compiler suggested on a line "SKILL: {name} — {reason}", if any. */
export function skillSuggestionOf(notes: string): SkillSuggestion | undefined {
  for (const line of String(notes ?? '').split(/\r?\n/)) {
    const found = SKILL_LINE.exec(line);
    if (!found) continue;
    const rest = found[1]!.trim();
    const end = NAME_END.exec(rest);
    const name = (end ? rest.slice(0, end.index) : rest).replace(WRAPPING_QUOTES, '').trim();
    const reason = end ? rest.slice(end.index + end[0].length).trim() : '';
    if (!SKILL_NAME.test(name)) return undefined;
    return { name: name.toLowerCase(), reason };
  }
  return undefined;
}

/** One model call over the compiler's messages; a reason when the answer cannot serve as the brief. */
export async function compileBrief(client: BriefCompilerClient, input: BriefInput): Promise<BriefOutcome> {
  const invalid = checkObjective(input.objective);
  if (invalid) return { ok: false, reason: invalid };
  let answer: string;
  try {
    answer = await client.complete(compilerMessages(client.corePrompt, input));
  } catch (error) {
    return { ok: false, reason: isAbortError(error) ? COMPILE_ABORTED_REASON : MODEL_SILENT_REASON };
  }
  if (!isNonBlankText(answer)) return { ok: false, reason: EMPTY_ANSWER_REASON };
  const { brief, notes } = splitBriefNotes(answer);
  if (brief === '') return { ok: false, reason: EMPTY_ANSWER_REASON };
  if (codePointLength(brief) > MAX_BRIEF_CHARS) return { ok: false, reason: BRIEF_TOO_LONG_REASON };
  const skillSuggestion = skillSuggestionOf(notes);
  return { ok: true, result: { brief, notes, ...(skillSuggestion ? { skillSuggestion } : {}) } };
}

function uniqueItems(...lists: (readonly string[] | undefined)[]): string[] {
  const out: string[] = [];
  for (const list of lists) for (const item of list ?? []) if (!out.includes(item)) out.push(item);
  return out;
}

const section = (name: string, lines: readonly string[]) => [`## ${name}`, ...lines].join('\n');
const bullets = (items: readonly string[], empty: string) => (items.length > 0 ? items.map((i) => `- ${i}`) : [empty]);

/** The brief built without a model from the same inputs; throws the objective's reason when it is invalid. */
export function deterministicBrief(input: BriefInput): string {
  const invalid = checkObjective(input.objective);
  if (invalid) throw new Error(invalid);
  const chosen = briefTemplateOf(input.templateId);
  const goal = [input.objective.trim()];
  const role = input.role?.trim();
  if (role) goal.push(`Роль: ${role}`);
  if (chosen) goal.push(`Шаблон: ${chosen.label} — ${chosen.purpose}`);
  return [
    section('Цель', goal),
    section('Рамки', bullets(uniqueItems(chosen?.constraints, input.constraints), 'Рамки не заданы владельцем.')),
    section('Что сделать', [
      '- Выполнить цель целиком и не расширять её.',
      ...(input.contextHints ?? []).map((h) => `- Сначала прочитать: ${h}.`),
    ]),
    section(
      'Готово когда',
      bullets(
        uniqueItems(chosen?.definitionOfDone, input.definitionOfDone),
        'Критерий готовности не задан — назвать результат и способ его проверки явно.',
      ),
    ),
    section('Что проверить', [
      '- Подтвердить каждый пункт «Готово когда» выводом команды или файлом.',
      '- Если проверка не прошла или её не удалось выполнить — сказать об этом прямо.',
    ]),
  ].join('\n\n');
}
