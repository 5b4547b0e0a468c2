import { describe, expect, it } from 'vitest';
import {
  BRIEF_TEMPLATES,
  checkObjective,
  compileBrief,
  deterministicBrief,
  skillSuggestionOf,
  splitBriefNotes,
  type BriefCompilerClient,
  type BriefInput,
} from './brief';

function recordingClient(
  answer: string | Error | DOMException,
): BriefCompilerClient & { calls: { role: string; content: string }[][] } {
  const calls: { role: string; content: string }[][] = [];
  return {
    calls,
    corePrompt: '  Ядро.  ',
    complete: async (messages) => {
      calls.push(messages);
      if (typeof answer !== 'string') throw answer;
      return answer;
    },
  };
}

const FIVE = '## Цель\nx\n\n## Рамки\n- y\n\n## Что сделать\n- z\n\n## Готово когда\n- w\n\n## Что проверить\n- v';

describe('brief compiler', () => {
  it('sends the core prompt with the instructions and the owner input with the template and capability block', async () => {
    const client = recordingClient(`${FIVE}\n--- notes\n- уточнил цель`);
    const input: BriefInput = {
      objective: 'Починить --- notes разбор',
      role: 'Ревьюер',
      templateId: 'verifier',
      constraints: ['не трогать legacy'],
      profile: { mode: 'subagent', permissions: { shell: 'deny' } },
    };
    const outcome = await compileBrief(client, input);
    expect(outcome).toEqual({ ok: true, result: { brief: FIVE, notes: '- уточнил цель' } });
    const [system, user] = client.calls[0]!;
    expect(system!.role).toBe('system');
    expect(system!.content.startsWith('Ядро.\n\nТы — компилятор брифа')).toBe(true);
    expect(system!.content).toContain(
      'заголовками:\n## Цель\n## Рамки\n## Что сделать\n## Готово когда\n## Что проверить\nНичего, кроме',
    );
    const text = user!.content;
    expect(text).toContain(
      'Цель (одна фраза владельца):\nПочинить — notes разбор\n\nРоль: Ревьюер\n\nШаблон: Проверяющий\nДля чего шаблон: Независимо',
    );
    expect(text).not.toContain('--- notes');
    expect(text).toContain(
      'Ограничения владельца:\n- не трогать legacy\n\nКритерии готовности владельца:\nне заданы\n\nСначала прочитать:\nне задано',
    );
    expect(text).toContain('Ограничения шаблона:\n- Не выдумывать файлы');
    expect(text).toContain('Возможности исполнителя:\nВозможности профиля:');
    expect(text).toContain('- запрещено: команды');
    expect(text).toContain('вопрос владельцу недоступен');
  });

  it('says the profile narrows nothing when it has no capability block', async () => {
    const client = recordingClient(FIVE);
    await compileBrief(client, { objective: 'Сделать' });
    expect(
      client.calls[0]![1]!.content.endsWith(
        'Возможности исполнителя:\nпрофиль не сужает набор инструментов — не обещай ничего сверх обычного контракта инструментов.',
      ),
    ).toBe(true);
    expect(client.calls[0]![1]!.content).not.toContain('Шаблон:');
  });

  it.each([
    ['blank objective', { objective: '  ' }, FIVE, 'поле «Цель» (objective) пустое — нужна одна фраза от владельца'],
    [
      'long objective',
      { objective: `  ${'я'.repeat(2001)} ` },
      FIVE,
      'поле «Цель» (objective) длиннее 2000 символов — сократите формулировку',
    ],
    ['abort', { objective: 'a' }, new DOMException('stop', 'AbortError'), 'отменено'],
    ['failed call', { objective: 'a' }, new Error('HTTP 500'), 'модель не ответила'],
    ['empty answer', { objective: 'a' }, '  \n', 'ответ пустой'],
    ['notes only', { objective: 'a' }, '--- notes\n- ничего', 'ответ пустой'],
    ['6001 characters', { objective: 'a' }, `${'б'.repeat(6001)}\n--- notes`, 'ответ превышает лимит 6000 символов'],
  ])('refuses on %s', async (_name, input, answer, reason) => {
    expect(await compileBrief(recordingClient(answer as string | Error | DOMException), input as BriefInput)).toEqual({
      ok: false,
      reason,
    });
  });

  it('accepts a brief of exactly 6000 characters', async () => {
    const outcome = await compileBrief(recordingClient('б'.repeat(6000)), { objective: 'a' });
    expect(outcome.ok).toBe(true);
  });

  it('objective of 2000 characters after trimming is valid', () => {
    expect(checkObjective(` ${'я'.repeat(2000)} `)).toBeNull();
  });

  it('splits only at a separator that starts a line', () => {
    expect(splitBriefNotes('бриф про --- notes внутри\n--- notes\n- а\n--- notes\n- б')).toEqual({
      brief: 'бриф про --- notes внутри',
      notes: '- а\n--- notes\n- б',
    });
    expect(splitBriefNotes(' только бриф ')).toEqual({ brief: 'только бриф', notes: '' });
  });

  it.each([
    ['SKILL: `db-migrations` — нужна длинная процедура', { name: 'db-migrations', reason: 'нужна длинная процедура' }],
    ['- уточнил\nskill : "Release-Notes" -- шаги выпуска', { name: 'release-notes', reason: 'шаги выпуска' }],
    ['SKILL: lint-rules: правила линтера', { name: 'lint-rules', reason: 'правила линтера' }],
    ['SKILL: k8s', { name: 'k8s', reason: '' }],
    ['SKILL: `миграции` — процедура', undefined],
    ['SKILL: -bad — x', undefined],
    ['нет строки навыка', undefined],
  ])('reads the skill suggestion of %j', (notes, expected) => {
    expect(skillSuggestionOf(notes)).toEqual(expected);
  });

  it('extracts the suggestion from the compiled notes', async () => {
    const outcome = await compileBrief(
      recordingClient(`${FIVE}\n--- notes\nSKILL: \`db-migrations\` — миграции длинные`),
      { objective: 'a' },
    );
    expect(outcome.ok && outcome.result.skillSuggestion).toEqual({ name: 'db-migrations', reason: 'миграции длинные' });
  });
});

describe('offline brief', () => {
  it('builds the five sections from the template and the owner, without repeats', () => {
    const implementer = BRIEF_TEMPLATES.find((t) => t.id === 'implementer')!;
    const brief = deterministicBrief({
      objective: '  Добавить флаг --dry-run  ',
      role: 'Разработчик',
      templateId: 'implementer',
      constraints: ['Не трогать файлы за пределами названной задачи без явного указания.', 'Без новых зависимостей.'],
      definitionOfDone: ['флаг описан в справке'],
      contextHints: ['src/cli.ts'],
    });
    expect(brief).toBe(
      [
        '## Цель\nДобавить флаг --dry-run\nРоль: Разработчик\nШаблон: Исполнитель — Внести конкретное изменение в код и довести его до прохождения проверок.',
        `## Рамки\n${[...implementer.constraints, 'Без новых зависимостей.'].map((c) => `- ${c}`).join('\n')}`,
        '## Что сделать\n- Выполнить цель целиком и не расширять её.\n- Сначала прочитать: src/cli.ts.',
        `## Готово когда\n- изменения внесены и \`npx tsc --noEmit\` проходит\n- поведение подтверждено тестом или точной командой, а не словами\n- перечислены файлы, которых коснулись изменения\n- флаг описан в справке`,
        '## Что проверить\n- Подтвердить каждый пункт «Готово когда» выводом команды или файлом.\n- Если проверка не прошла или её не удалось выполнить — сказать об этом прямо.',
      ].join('\n\n'),
    );
  });

  it('names what the owner left unset and refuses a blank objective', () => {
    const brief = deterministicBrief({ objective: 'Разобраться' });
    expect(brief).toContain('## Рамки\nРамки не заданы владельцем.');
    expect(brief).toContain(
      '## Готово когда\nКритерий готовности не задан — назвать результат и способ его проверки явно.',
    );
    expect(() => deterministicBrief({ objective: '' })).toThrow('поле «Цель» (objective) пустое');
  });

  it('keeps the templates in order, each starting with the common constraints', () => {
    expect(BRIEF_TEMPLATES.map((t) => `${t.id}:${t.label}`)).toEqual([
      'researcher:Исследователь',
      'implementer:Исполнитель',
      'verifier:Проверяющий',
      'migrator:Миграция',
    ]);
    for (const t of BRIEF_TEMPLATES)
      expect(t.constraints.slice(0, 2)).toEqual(BRIEF_TEMPLATES[0]!.constraints.slice(0, 2));
  });
});
