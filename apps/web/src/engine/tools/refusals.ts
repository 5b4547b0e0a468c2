// Refusals of the environment rather than of the tool: no folder bound, the runtime unreachable, or a call
// that ran out of time. The run loop remembers and explains them.
import { LONG_COMMAND_ADVICE } from '../../daemon/transport';
import type { ToolResult } from './types';
import { textOf } from '../../values';

export type EnvironmentRefusal = 'unboundWorkspace' | 'runtimeUnavailable' | 'callTimedOut';

const MAX_CLASSIFIED_CHARS = 1000;
const UNBOUND = /^(?:[^\n:]{0,64}: )?virtual\/unbound workspace has no runtime filesystem adapter/im;
// At the start of the text or after "—", "." or ":" and a space; not followed by a word character.
const LEAD = '(?:^|[—.:] )';
const TAIL = '(?![\\p{L}\\p{N}_])';
const TIMED_OUT = new RegExp(`${LEAD}Вызов инструмента не ответил за \\d+ с${TAIL}`, 'u');
const UNAVAILABLE = new RegExp(`${LEAD}(?:Инструменты недоступны|Runtime недоступен)${TAIL}`, 'u');

export function classifyEnvironmentRefusal(
  result: Pick<ToolResult, 'isError' | 'code' | 'content'>,
): EnvironmentRefusal | null {
  if (!result.isError) return null;
  if (typeof result.code === 'string' && result.code.trim().toUpperCase() === 'WORKSPACE_UNBOUND')
    return 'unboundWorkspace';
  const text = textOf(result.content);
  if (text.length < 1 || text.length > MAX_CLASSIFIED_CHARS) return null;
  if (UNBOUND.test(text)) return 'unboundWorkspace';
  if (TIMED_OUT.test(text)) return 'callTimedOut';
  if (UNAVAILABLE.test(text)) return 'runtimeUnavailable';
  return null;
}

const HINT = LONG_COMMAND_ADVICE;

export const ENVIRONMENT_REFUSAL_TEXTS: Readonly<Record<EnvironmentRefusal, { human: string; model: string }>> =
  Object.freeze({
    unboundWorkspace: {
      human:
        'У этого проекта не привязана папка, поэтому файловые инструменты и shell недоступны. Откройте проект и выберите папку.',
      model:
        'Файловые и shell-инструменты недоступны в этом проекте без папки; не повторяй вызов, объясни пользователю и предложи привязать папку.',
    },
    runtimeUnavailable: {
      human: 'Локальный рантайм недоступен, поэтому вызов не выполнился. Проверьте, что рантайм запущен, и повторите.',
      model:
        'Локальный рантайм недоступен, поэтому вызов не выполнялся; подожди, пока сервис ответит, и повтори вызов — объясни пользователю и предложи проверить, что рантайм запущен.',
    },
    callTimedOut: {
      human: `Вызов не ответил за отведённое время, поэтому работа не завершилась. Сервис инструментов работает. ${HINT}`,
      model: `Вызов не ответил за отведённое время — сервис инструментов при этом работает. Не повторяй тот же вызов с теми же аргументами: повтори его ИНАЧЕ. ${HINT}`,
    },
  });

export const REPEATED_REFUSAL_LINE =
  'Повторный вызов не отправлен: среда уже отказала этому инструменту в этом прогоне.';

export function formatEnvironmentRefusal(kind: EnvironmentRefusal, text: string, repeated = false): string {
  const texts = ENVIRONMENT_REFUSAL_TEXTS[kind];
  return [...(repeated ? [REPEATED_REFUSAL_LINE] : []), text, texts.human, texts.model].join('\n');
}
