import { describe, expect, it } from 'vitest';
import { appLogTailText, recordAppLog } from '../services/appLog';
import {
  LOG_CUT_NOTE,
  LOG_OMITTED,
  NO_DATA,
  TOOL_STEPS_OMITTED,
  diagnosticsSummary,
  errorDiagnostics,
  errorReportSeed,
  renderErrorSeed,
  reportText,
  runDiagnostics,
  type RunToolStep,
} from './diagnostics';
import { appVersionLine, appVersionOf, reportEnvironment } from './environment';

const ENV = { appVersion: '0.10.2', platform: 'Linux x86_64' };

describe('application log tail', () => {
  it('keeps the last 50 of 60 entries and drops the oldest lines past 4000 characters, scrubbed on the way in', () => {
    for (let i = 0; i < 60; i += 1) recordAppLog('run', `short ${i}`);
    const small = appLogTailText();
    expect(small.cut).toBe(false);
    expect(small.text.split('\n')).toHaveLength(50);
    expect(small.text.split('\n')[0]).toMatch(/ run: short 10$/);

    for (let i = 0; i < 60; i += 1) recordAppLog('run', `long ${i} token=abc ${'x'.repeat(200)}`);
    const big = appLogTailText();
    expect(big.cut).toBe(true);
    expect(big.text.length).toBeLessThanOrEqual(4000);
    expect(big.text).toContain('long 59 token=[секрет скрыт]');
    expect(big.text).not.toContain('long 40 ');
    // The dialog's diagnostics carry the note when the tail was cut.
    expect(runDiagnostics({ runtime: {}, logTailWasCut: big.cut }, big.text)).toContain(LOG_CUT_NOTE);
  });
});

describe('crash seed', () => {
  it.each<[string, { name?: string; message?: string; stack?: string }, string]>([
    ['a message', { name: 'TypeError', message: 'x is undefined\nsecond line' }, 'Сбой: x is undefined'],
    ['no message', { name: 'Error', message: '' }, 'Сбой без сообщения'],
    [
      'a long message cut to 120 with an ellipsis',
      { name: 'Error', message: 'ж'.repeat(200) },
      `Сбой: ${'ж'.repeat(113)}…`,
    ],
  ])('%s', (_name, error, title) => {
    const seed = errorReportSeed(error, 'Контекст');
    expect(seed.title).toBe(title);
    expect([...seed.title!].length).toBeLessThanOrEqual(120);
    expect(seed.kind).toBe('bug');
  });

  it('scrubs the name, message, stack and description, and keeps the stack only when present', () => {
    const seed = errorReportSeed(
      { name: 'Error\nmore', message: 'failed at /home/bob/app/x.ts with token=abc', stack: 'at /home/bob/app/x.ts:1' },
      'Ошибка отрисовки интерфейса',
    );
    expect(seed.error).toEqual({
      name: 'Error',
      message: 'failed at [путь скрыт] with token=[секрет скрыт]',
      stack: 'at [путь скрыт]:1',
    });
    expect(seed.description).toBe(
      'Ошибка отрисовки интерфейса\nОшибка: Error\nСообщение: failed at [путь скрыт] with token=[секрет скрыт]\n\nЧто вы делали перед этим: ',
    );
    expect(errorReportSeed({ message: 'm' }).error).toEqual({ name: 'Error', message: 'm' });
  });

  it('the render-error seed carries a run context with the environment and the render source', () => {
    const seed = renderErrorSeed({ name: 'RangeError', message: 'bad', stack: 'at x' }, ENV);
    expect(seed.runContext).toEqual({
      runtime: ENV,
      error: { source: 'render', type: 'RangeError', message: 'bad', stack: 'at x' },
    });
  });
});

describe('crash diagnostics', () => {
  it('lists version, platform, error and log, or says the log is empty', () => {
    const text = errorDiagnostics({ name: 'TypeError', message: 'boom', stack: 'at f (~/src/a.ts)' }, '', ENV);
    expect(text.split('\n')).toEqual([
      'Диагностика (собрана автоматически, секреты и посторонние пути вырезаны):',
      'Версия приложения: 0.10.2',
      'Платформа: Linux x86_64',
      'Ошибка: TypeError',
      'Сообщение: boom',
      'Стек: at f ([путь скрыт])',
      'Журнал приложения (последние записи):',
      'Записей нет.',
    ]);
    expect(errorDiagnostics(null, 'line', ENV)).not.toContain('Ошибка:');
  });

  it('cuts an oversized log at 4000 with the note, and the whole block at 6000', () => {
    const text = errorDiagnostics({ name: 'E', message: 'm', stack: 's'.repeat(5000) }, 'l'.repeat(4500), ENV);
    expect(text.endsWith('… (обрезано)')).toBe(true);
    expect([...text].length).toBe(6000 + '… (обрезано)'.length);
    const logOnly = errorDiagnostics(null, 'l'.repeat(4500), ENV);
    expect(logOnly).toContain(`${'l'.repeat(4000)}… (обрезано)\n${LOG_CUT_NOTE}`);
  });
});

describe('run diagnostics', () => {
  const runtime = {
    appVersion: '0.10.2',
    runId: '  run-1  ',
    workspaceBound: true,
    truncated: false,
    turns: 3.6,
    elapsedMs: -1,
    inputTokens: Number.NaN,
    contextPressure: 0.75,
    model: 42,
    reason: 'x'.repeat(200),
  };

  it('formats texts, counts, truth values and the pressure, and says "нет данных" for the rest', () => {
    const lines = runDiagnostics({ runtime }, '').split('\n');
    expect(lines).toContain('Запуск: run-1');
    expect(lines).toContain('Привязан к рабочей области: да');
    expect(lines).toContain('Ответ обрезан: нет');
    expect(lines).toContain('Ходы: 4');
    expect(lines).toContain(`Время, мс: ${NO_DATA}`);
    expect(lines).toContain(`Входные токены: ${NO_DATA}`);
    expect(lines).toContain('Давление контекста: 0.75');
    expect(lines).toContain(`Модель: ${NO_DATA}`);
    expect(lines).toContain(`Причина: ${'x'.repeat(120)}… (обрезано)`);
    expect(lines).toContain(`Ошибка запуска:`);
    expect(lines.slice(lines.indexOf('Ошибка запуска:'), lines.indexOf('Ошибка запуска:') + 2)).toEqual([
      'Ошибка запуска:',
      NO_DATA,
    ]);
    expect(lines.slice(-4)).toEqual(['Шаги инструментов:', NO_DATA, 'Журнал приложения (последние записи):', NO_DATA]);
  });

  it('keeps at most 12 tool steps after the limit line', () => {
    const steps: RunToolStep[] = Array.from({ length: 14 }, (_, i) => ({
      name: `tool${i}`,
      exitCode: 1,
      timedOut: false,
      args: { path: '/home/u/p/q' },
    }));
    const text = runDiagnostics({ runtime, toolSteps: steps }, '');
    const stepLines = text.split('\n').filter((l) => l.startsWith('Инструмент: '));
    expect(stepLines).toHaveLength(12);
    expect(text).toContain('Шаги инструментов ограничены: 12.');
    expect(stepLines[0]).toContain('Инструмент: tool2; фаза: нет данных;');
    expect(stepLines[0]).toContain('выход: 1;');
    expect(stepLines[0]).toContain('таймаут: нет;');
    expect(stepLines[0]).toContain('аргументы (очищенная ограниченная сводка): {"path":"[путь скрыт]"}');
  });

  // The three shrink levels: steps out, then the log out too, then only the two notes.
  const bulkyStep = {
    summary: 's'.repeat(320),
    args: 'a'.repeat(320),
    result: 'r'.repeat(320),
    error: 'e'.repeat(320),
  };
  const TEXT_FIELDS = [
    'platform',
    'sessionId',
    'provider',
    'agent',
    'agentId',
    'agentName',
    'profile',
    'profileId',
    'profileName',
    'accessMode',
    'state',
  ];
  const wordyRuntime = { ...runtime, ...Object.fromEntries(TEXT_FIELDS.map((k) => [k, 'я'.repeat(120)])) };
  it.each<[string, Record<string, unknown>, RunToolStep[], string, { steps: boolean; log: boolean }]>([
    ['fits: everything stays', runtime, [bulkyStep], 'short log', { steps: true, log: true }],
    [
      '(a) large steps: step lines replaced',
      runtime,
      Array(12).fill(bulkyStep),
      'w'.repeat(3900),
      { steps: false, log: true },
    ],
    [
      '(b) large steps, log and run fields: both replaced',
      wordyRuntime,
      Array(12).fill(bulkyStep),
      'w'.repeat(3900),
      { steps: false, log: false },
    ],
  ])('%s', (_name, rt, toolSteps, log, keep) => {
    const text = runDiagnostics({ runtime: rt, toolSteps }, log);
    expect([...text].length).toBeLessThanOrEqual(6000);
    expect(text.includes('Инструмент: ')).toBe(keep.steps);
    expect(text.includes(TOOL_STEPS_OMITTED)).toBe(!keep.steps);
    expect(text.includes(log)).toBe(keep.log);
    expect(text.includes(LOG_OMITTED)).toBe(!keep.log);
    expect(text).toContain('Запуск: run-1');
  });
});

describe('report texts', () => {
  it('summary counts the lines of the trimmed diagnostics', () => {
    expect(diagnosticsSummary('  \n ')).toBe('Строк диагностики: 0.');
    expect(diagnosticsSummary('\na\nb\n')).toBe('Строк диагностики: 2.');
  });

  it('the copied text lists the report and appends the diagnostics block', () => {
    expect(reportText({ kind: 'issue', title: ' T ', description: ' D ', diagnostics: 'X' }, ENV)).toBe(
      'QuorBench — отчёт\nВерсия: 0.10.2\nПлатформа: Linux x86_64\nТип: Проблема\nЗаголовок: T\n\nОписание:\nD\n\n--- Диагностика ---\n\nX',
    );
    expect(
      reportText({ kind: 'feature', title: 'T', description: 'D', diagnostics: ' ' }, ENV).endsWith('Описание:\nD'),
    ).toBe(true);
  });

  it.each<[string, string, string]>([
    ['a release build', '0.10.2', 'Версия 0.10.2'],
    ['an empty build version', '  ', 'Версия dev (номер сборки не передан)'],
  ])('version line of %s', (_name, build, line) => {
    expect(appVersionLine(appVersionOf(build))).toBe(line);
  });

  it.each<[string, { platform?: unknown; userAgent?: unknown } | undefined, string]>([
    ['the platform', { platform: ' Linux x86_64 ', userAgent: 'UA' }, 'Linux x86_64'],
    ['the user agent without a platform', { platform: ' ', userAgent: 'U'.repeat(200) }, 'U'.repeat(120)],
    ['neither', {}, 'неизвестна'],
  ])('environment platform from %s', (_name, nav, platform) => {
    expect(reportEnvironment(nav, '0.10.2').platform).toBe(platform);
  });
});
