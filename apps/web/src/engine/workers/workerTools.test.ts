import { describe, expect, it, vi } from 'vitest';
import type { QuestionAnswer, WorkerSnapshot, WorkerSupervision } from './types';
import { runAskUserQuestion, runWorkerTool, spawnArguments } from './workerTools';
import { workerDetailText, workerListText, workerWaitText } from './workerTexts';

function worker(id: string, extra: Partial<WorkerSnapshot> = {}): WorkerSnapshot {
  return {
    id,
    task: `задача ${id}`,
    status: 'running',
    startedAt: 1_700_000_000_000,
    elapsedMs: 42_000,
    stepCount: 3,
    ...extra,
  };
}

function supervision(workers: WorkerSnapshot[], overrides: Partial<WorkerSupervision> = {}): WorkerSupervision {
  return {
    listWorkers: (id) => (id === undefined ? workers : workers.filter((w) => w.id === id)),
    waitForWorker: async (id) => workers.find((w) => w.id === id),
    messageWorker: () => true,
    stopWorker: () => true,
    ...overrides,
  };
}

const run = (name: string, args: unknown, sup: WorkerSupervision | null, key = 'supervision') =>
  runWorkerTool(name, JSON.stringify(args), sup ? { [key]: sup } : {});

describe('worker tool arguments and lookups', () => {
  it('refuses without supervision, without an id, and for a worker of another session', async () => {
    expect((await run('workers', {}, null)).content).toMatch(
      /^workers: управление воркерами недоступно в этом запуске/,
    );
    expect(await run('worker_stop', { id: ' ' }, supervision([]))).toMatchObject({
      isError: true,
      content: expect.stringContaining('id должен быть непустой строкой'),
    });
    expect((await run('worker_wait', { id: 'sub-x' }, supervision([]), 'workerSupervision')).content).toBe(
      'worker_wait: воркер не найден: sub-x. Видны только воркеры текущей сессии; полный список даёт инструмент workers.',
    );
    const broken = supervision([], {
      listWorkers: () => {
        throw new Error('сбой');
      },
    });
    expect((await run('worker_stop', { id: 'a' }, broken)).content).toBe(
      'worker_stop: не удалось прочитать состояние воркеров — сбой',
    );
  });

  it.each<[unknown, string | number]>([
    ['5000', 5000],
    ['', 60000],
    [undefined, 60000],
    [1000.4, 1000],
    [999, 'timeout_ms=999 вне диапазона'],
    [600001, 'timeout_ms=600001 вне диапазона'],
    ['soon', 'должен быть числом'],
  ])('worker_wait timeout_ms %j', async (timeout, expected) => {
    const waitForWorker = vi.fn(async () => worker('a', { status: 'done' }));
    const result = await run(
      'worker_wait',
      { id: 'a', timeout_ms: timeout },
      supervision([worker('a')], { waitForWorker }),
    );
    if (typeof expected === 'number') expect(waitForWorker).toHaveBeenCalledWith('a', expected);
    else expect(result).toMatchObject({ isError: true, content: expect.stringContaining(expected) });
  });

  it('re-throws an abort of the run during a wait', async () => {
    const abort = new AbortController();
    const pending = runWorkerTool('worker_wait', '{"id":"a"}', {
      supervision: supervision([worker('a')], { waitForWorker: () => new Promise(() => {}) }),
      signal: abort.signal,
    });
    abort.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
  });
});

describe('worker tool answers', () => {
  it('lists at most 20 workers and says how many older ones are hidden', async () => {
    const many = Array.from({ length: 25 }, (_, i) =>
      worker(`sub-${i}`, { background: i === 0, undeliveredInjected: i === 0 ? [{ text: 'x', turn: 2 }] : [] }),
    );
    const text = (await run('workers', {}, supervision(many))).content;
    const lines = text.split('\n');
    expect(lines[0]).toBe('Воркеры этой сессии: 25');
    expect(lines[1]).toBe(
      'показаны последние 20 из 25 воркеров (свежие сверху); ещё 5 более старых не показано — уточните id инструментом workers.',
    );
    expect(lines[2]).toBe(
      '- sub-0: работает, идёт 42 с, шагов: 3, не доставлено указаний: 1 — задача: «задача sub-0» (фон)',
    );
    expect(lines).toHaveLength(22);
    expect((await run('workers', { id: null }, supervision([]))).isError).toBe(false);
  });

  it('messages only a running worker and reports a refused queue with the status read again', async () => {
    const refusing = supervision([worker('a')], { messageWorker: () => false });
    expect((await run('worker_message', { id: 'a', text: 'стоп' }, refusing)).content).toContain(
      'указание не принято воркером a — живого прогона для него нет (статус: работает)',
    );
    expect((await run('worker_message', { id: 'a', text: 'я'.repeat(2001) }, refusing)).content).toContain(
      'длиной 2001 символов превышает лимит 2000',
    );
    expect(
      await run('worker_message', { id: 'b', text: 'x' }, supervision([worker('b', { status: 'done' })])),
    ).toMatchObject({
      isError: true,
      content: expect.stringContaining('уже не работает (статус: завершён)'),
    });
    expect((await run('worker_message', { id: 'a', text: ' ещё тест ' }, supervision([worker('a')]))).content).toMatch(
      /^worker_message: указание принято/,
    );
  });

  it('stops honestly: finished is a no-op, an unconfirmed stop of a running worker is an error', async () => {
    expect(await run('worker_stop', { id: 'a' }, supervision([worker('a', { status: 'stopped' })]))).toEqual({
      isError: false,
      content: 'Воркер a уже не работает (статус: остановлен) — останавливать нечего. Повторная остановка безопасна.',
    });
    expect((await run('worker_stop', { id: 'a' }, supervision([worker('a')]))).content).toMatch(
      /^Остановка воркера a запрошена/,
    );
    expect(
      (await run('worker_stop', { id: 'a' }, supervision([worker('a')], { stopWorker: () => false }))).isError,
    ).toBe(true);
  });

  it('describes one worker and the outcome of a wait', () => {
    const w = worker('a', {
      background: true,
      pendingDecision: { command: 'npm test', preview: `src/a.ts: ${'x'.repeat(700)}` },
      recentSteps: [{ name: 'shell', summary: 'ok', isError: true }, { name: ' ' }],
      resultTail: 'строка 1\nстрока 2\n',
    });
    const detail = workerDetailText(w).split('\n');
    expect(detail).toContain('запуск: фоновый (родитель его не ждал)');
    expect(detail).toContain('старт: 2023-11-14T22:13:20.000Z');
    expect(detail).toContain('  … (обрезано)');
    expect(detail.slice(-6)).toEqual([
      'что делал (последние шаги):',
      '  1. shell — ok (ошибка)',
      '  2. (шаг)',
      'результат (хвост):',
      '  строка 1',
      '  строка 2',
    ]);
    expect(workerWaitText(w, 5000, 60000).split('\n')[0]).toBe(
      'Воркер a ещё работает после ожидания 5.0 с (запрошено 1 мин): он не завершился.',
    );
    expect(workerWaitText({ ...w, status: 'failed', resultTail: '' }, 1, 1000).split('\n')).toEqual([
      'Воркер a завершился с ошибкой за 42 с.',
      'задача: задача a',
      'результат: текст итога отсутствует.',
    ]);
    expect(workerListText([w]).split('\n')[2]).toBe('  ждёт решения: npm test');
  });
});

describe('ask_user_question', () => {
  const asking = (answer: QuestionAnswer | Error) => ({
    questions: { ask: vi.fn(async () => (answer instanceof Error ? Promise.reject(answer) : answer)) },
  });
  const options = [
    { id: 'a', label: 'Да' },
    { id: 'b', label: 'Нет' },
  ];

  it.each<[unknown, string]>([
    [{ question: ' ', options }, 'ask_user_question: question должен быть непустой строкой.'],
    [{ question: 'я'.repeat(301), options }, 'ask_user_question: question длиной 301 символов превышает лимит 300.'],
    [
      { question: 'Q', options: {} },
      'ask_user_question: options должен быть массивом из 1..4 вариантов { id, label }.',
    ],
    [{ question: 'Q', options: [] }, 'ask_user_question: options: получено 0 вариантов, допустимо 1..4.'],
    [
      { question: 'Q', options: [{ id: 'a', label: ' ' }] },
      'ask_user_question: options: у варианта a должна быть непустая строковая label.',
    ],
    [
      {
        question: 'Q',
        options: [
          { id: 'a', label: 'x' },
          { id: ' a ', label: 'y' },
        ],
      },
      'ask_user_question: options: id a повторяется — варианты должны быть различимы.',
    ],
  ])('refuses %j', async (args, content) => {
    const context = asking({ kind: 'timeout' });
    expect(await runAskUserQuestion(JSON.stringify(args), context)).toEqual({ content, isError: true });
    expect(context.questions.ask).not.toHaveBeenCalled();
  });

  it.each<[QuestionAnswer | Error, string, boolean]>([
    [
      { kind: 'answered', option: { id: 'b', label: 'Нет' } },
      'ask_user_question: пользователь выбрал вариант «Нет» (id: b).',
      false,
    ],
    [{ kind: 'answered', text: ' сам ' }, 'ask_user_question: пользователь ответил текстом: «сам».', false],
    [{ kind: 'answered', text: ' ' }, 'ask_user_question: ответ получен, но он пуст — считайте, что ответа нет.', true],
    [
      { kind: 'timeout' },
      'ask_user_question: ответа нет — вопрос снят (пользователь не ответил за отведённое время). Ответ не выдуман.',
      true,
    ],
    [
      { kind: 'denied', reason: 'запуск остановлен до ответа' },
      'ask_user_question: ответа нет — вопрос снят (запуск остановлен до ответа). Ответ не выдуман.',
      true,
    ],
    [new Error('нет карточки'), 'ask_user_question: вопрос не доставлен — нет карточки. Ответа нет.', true],
  ])('answer %j', async (answer, content, isError) => {
    const context = asking(answer);
    expect(await runAskUserQuestion(JSON.stringify({ question: ' Q ', options, allowText: 'yes' }), context)).toEqual({
      content,
      isError,
    });
    expect(context.questions.ask).toHaveBeenCalledWith({ question: 'Q', options, allowText: false });
  });

  it('is refused in a run without a human surface', async () => {
    expect((await runAskUserQuestion('{}', {})).content).toMatch(/^ask_user_question: субагент не может задать вопрос/);
  });
});

describe('spawnArguments', () => {
  it('falls back to the defaults for unreadable arguments', () => {
    expect(spawnArguments('{oops')).toEqual({ task: 'untitled sub-task', background: false });
    expect(spawnArguments('{"task":"Проверь","background":"true","agent":" review "}')).toEqual({
      task: 'Проверь',
      background: false,
      agent: 'review',
    });
  });
});

describe('registered with the executor', () => {
  it('answers the plan and worker tools through executeLocalTool', async () => {
    const { executeLocalTool } = await import('../tools/executor');
    const { registerSessionTools } = await import('./contextTools');
    const unregister = registerSessionTools();
    try {
      const updatePlan = vi.fn();
      const context = {
        fsBinding: { kind: 'virtual' as const, scope: { workspaceId: 'w', sessionId: 's' } },
        plan: [],
        updatePlan,
        supervision: supervision([]),
      };
      expect((await executeLocalTool('plan', '{"items":["Один","Два"]}', context)).content).toMatch(
        /^План создан: 2 пункта/,
      );
      expect(updatePlan).toHaveBeenCalledWith([
        expect.objectContaining({ id: 'p0', status: 'in_progress' }),
        expect.objectContaining({ id: 'p1' }),
      ]);
      expect((await executeLocalTool('workers', '{}', context)).content).toMatch(/^Воркеров нет/);
    } finally {
      unregister();
    }
  });
});
