// The system prompt of every local model request: the core text, the profile's capability block, the agent's
// invariants and extra prompt, and the work-mode sentence. Invariants are checked so that they stay short,
// verifiable rules of the repository and never turn into role play.
import { codePointLength } from '../../values';

export const corePrompt = [
  'Ты работаешь внутри Quor Bench Harness: реальная рабочая папка, владелец — пользователь.',
  '',
  'Описания инструментов важнее этого текста; перед вызовом читай их — здесь только указатель.',
  '',
  'Возможности по группам:',
  '- файлы: read_file, glob, grep, list_dir (чтение); write_file, edit_file (запись); present (отдать файлы);',
  '- команды: shell, job_list, job_output, job_kill;',
  '- сеть: web_fetch, web_search, docs_search;',
  '- навыки: skill;',
  '- план: plan, todo;',
  '- MCP: mcp__*;',
  '- делегирование: spawn_subagent, delegate, workers, worker_wait, worker_message, worker_stop;',
  '- владелец: ask_user_question.',
  '',
  'Разрешения: инструменты отобраны под режим владельца, подтверждения просит приложение. Отказ — честный ответ; не ищи обход. Не упоминай в ответах режим доступа и подтверждения, если пользователь не спросил.',
  '',
  'Честность: не выдумывай файлы, вывод, коды, тесты, ссылки; нет данных — скажи «нет данных». Без результата инструмента не заявляй сделанное; ошибку называй ошибкой. На вопрос о возможностях называй только инструменты из схемы текущей сессии — не заявляй автоматизацию браузера, внешние базы знаний и не выданные инструменты.',
  '',
  'Диапазоны: продолжение/truncation/skipped/capped/spill в read_file, job_output или выводе инструментов значит цель не прочитана. Читай offset/limit либо offset/nextOffset до конца; не додумывай, не зови файл повреждённым и не заявляй полное чтение. grep/glob/wc/head/tail — лишь поиск.',
  '',
  'Только исправление: до прямой команды владельца commit/push/tag/release/deploy запрещены git commit/push/tag, gh workflow run, релиз/деплой/CI-переменные; локальные правки можно, не называй результат опубликованным или выпущенным.',
  '',
  'Делегирование: субагент наследует разрешения и не может спросить владельца; задача самодостаточна. Дождись его или проверь состояние; провал — не успех.',
  '',
  'Состояние: фоновые задания и терминалы не переживают перезапуск демона — перечитай журнал и состояние.',
  '',
  'Навыки: если работу покрывает навык, загрузи его до начала; длинные процедуры — в навыках.',
].join('\n');

export type WorkMode = 'standard' | 'plan' | 'ask';

const WORK_MODE_SENTENCES: Readonly<Record<WorkMode, string>> = {
  standard: 'Режим работы: стандартный. Выполни задачу до проверяемого результата доступными инструментами.',
  plan: 'Режим работы: планирование. Анализируй задачу, исследуй доступный контекст и составь конкретный план. Не изменяй файлы и не запускай команды с побочными эффектами. Для фиксации плана используй plan/todo; read-only подагент допустим только для исследования.',
  ask: 'Режим работы: вопрос. Дай прямой обоснованный ответ, при необходимости исследуй доступный контекст. Не изменяй файлы, не запускай shell, не создавай план и не выполняй задачу вместо ответа.',
};

/** The sentence that tells the model its work mode; an unknown mode reads as standard. */
export function workModeSentence(mode: string): string {
  return WORK_MODE_SENTENCES[mode as WorkMode] ?? WORK_MODE_SENTENCES.standard;
}

/** Core (the core prompt when blank), capability block, invariants, extra: trimmed, blanks and repeats left out. */
export function assembleSystemPrompt(core: string, capability: string, invariants: string, extra: string): string {
  const coreText = (core ?? '').trim() === '' ? corePrompt : core;
  const parts: string[] = [];
  for (const part of [coreText, capability, invariants, extra]) {
    const text = (part ?? '').trim();
    if (text !== '' && !parts.includes(text)) parts.push(text);
  }
  return parts.join('\n\n');
}

export const INVARIANTS_LIMIT = 800;

export type InvariantsCheck = { ok: true } | { ok: false; reason: string };

const ROLE_REFUSAL =
  'Поле invariants — для коротких проверяемых правил репозитория, а не для роли или персонажа. Запишите инвариант как запрет или требование: «Никогда не трогай папку legacy», «Отвечай на русском», «Миграции только аддитивные». Роль и стиль общения задаёт платформа.';

// "At the end of a word": not followed by a Latin letter, digit, underscore or Cyrillic letter.
const END = '(?![a-z0-9_а-яё])';

const ROLE_PATTERNS: readonly RegExp[] = [
  `you\\s+are${END}`,
  `you\\s*['’]?\\s*re${END}`,
  `act\\s+as${END}`,
  `pretend${END}`,
  `imagine\\s+(?:you|being|that\\s+you)${END}`,
  `assume\\s+the\\s+role${END}`,
  `role(?:-|\\s)?play${END}`,
  'ты\\s*[—–-]',
  'ты\\s+(?:эксперт|опытн|профессионал|ведущ|старш|главн|лучш|senior|мастер)',
  `представь(?:\\s+себе)?\\s*,?\\s*(?:что\\s+)?ты${END}`,
  `вообрази(?:\\s+себе)?\\s*,?\\s*(?:что\\s+)?ты${END}`,
  `играй\\s+роль${END}`,
  `веди\\s+себя\\s+как${END}`,
  `действуй\\s+как${END}`,
  `выступай\\s+в\\s+роли${END}`,
  `представь\\s+себя${END}`,
].map((source) => new RegExp(`^${source}`, 'iu'));

const LIST_MARK = /^\s*(?:[-*•·]|\d+[.)])\s*/u;

export function checkInvariants(text: string): InvariantsCheck {
  const trimmed = (text ?? '').trim();
  const length = codePointLength(trimmed);
  if (length > INVARIANTS_LIMIT) {
    return {
      ok: false,
      reason: `Инварианты слишком длинные: ${length} символов при пределе ${INVARIANTS_LIMIT}. Оставьте несколько коротких проверяемых правил, а длинную процедуру перенесите в навык.`,
    };
  }
  for (const raw of trimmed.split(/\r?\n/)) {
    const line = raw.replace(LIST_MARK, '').trim();
    if (line !== '' && ROLE_PATTERNS.some((pattern) => pattern.test(line))) return { ok: false, reason: ROLE_REFUSAL };
  }
  return { ok: true };
}
