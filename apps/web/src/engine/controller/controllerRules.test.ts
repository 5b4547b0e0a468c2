import { describe, expect, it, vi } from 'vitest';
import { createSaveScheduler, SAVE_DEBOUNCE_MS, SAVE_MAX_WAIT_MS } from './saveScheduler';
import { buildWorkModeRun } from '../tools/catalog';
import { createJobNotices } from './jobNotices';
import { createReasoningRows } from './reasoningRows';
import { composeMainTools, loadRunToolSources, readSkillRegistry, skillsUnreadableNote } from './runTools';
import { acceptTitle, cleanTitleSource, generateTitle, titlePrompt } from './titles';
import { findOpenTurn, lastPromptRow } from './turns';
import { localRunCauseOf } from './runController';
import type { TrajectoryStep } from '../../sessions/transcript';

describe('session titles', () => {
  it.each([
    ['Настройка сборки проекта', 'Настройка сборки проекта'],
    ['  Отчёт   о продажах  ', 'Отчёт о продажах'],
    ['Here is a title for you', null],
    ['Untitled', null],
    ['new chat', null],
    ['Title: Сборка', null],
    ['# Сборка проекта', null],
    ['1. Сборка проекта', null],
    ['- Сборка проекта', null],
    ['**Сборка** проекта', null],
    ['«Сборка проекта»', null],
    ['Сборка\nпроекта', null],
    ['Sorry, I cannot help', null],
    ['Ошибка error в сборке', null],
    ['Errors in build', 'Errors in build'],
    ['Я', null],
  ])('%j → %j', (answer, expected) => {
    expect(acceptTitle(answer)).toBe(expected);
  });

  it('cuts an accepted title to 60 characters', () => {
    const title = acceptTitle('Очень '.repeat(20))!;
    expect(title.length).toBeLessThanOrEqual(60);
    expect(title.length).toBeGreaterThan(50);
  });

  it('masks personal data and secrets before the text goes to the model', () => {
    const cleaned = cleanTitleSource(
      'Пишите на ivan@example.com или +7 (912) 345-67-89, api_key=sk-123 token: abc Bearer xyz <b>жирно</b> ```code``` #тег',
      600,
    );
    expect(cleaned).toBe(
      'Пишите на [REDACTED_EMAIL] или [REDACTED_PHONE], [REDACTED_SECRET] [REDACTED_SECRET] [REDACTED_SECRET] жирно тег',
    );
    expect(cleanTitleSource('а'.repeat(700), 600)).toHaveLength(600);
  });

  it('asks with only the non-empty lines, and not at all without text', async () => {
    expect(titlePrompt('', '  ')).toBeNull();
    const prompt = titlePrompt('задача', '')!;
    expect(prompt.split('\n').slice(1)).toEqual(['', 'User task: задача']);
    const complete = vi.fn(async (_request: Record<string, unknown>) => ({
      choices: [{ message: { content: 'Краткий русский заголовок' } }],
    }));
    expect(await generateTitle({ chat: { complete } }, 'm', 'задача', 'ответ')).toBe('Краткий русский заголовок');
    expect(complete.mock.calls[0]![0]).toMatchObject({ model: 'm', tools: [], tool_choice: 'none' });
  });
});

describe('the transcript save', () => {
  it('waits 2500 ms after the last change, but no longer than 10000 ms after the first', () => {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    const saved: [number, string][] = [];
    const scheduler = createSaveScheduler({
      save: (id) => saved.push([now, id]),
      now: () => now,
      setTimer: (fn, ms) => {
        const timer = { at: now + ms, fn };
        timers.push(timer);
        return timer;
      },
      clearTimer: (t) => timers.splice(timers.indexOf(t as never), 1),
    });
    const advance = (to: number) => {
      now = to;
      for (const t of [...timers])
        if (t.at <= now) {
          timers.splice(timers.indexOf(t), 1);
          t.fn();
        }
    };
    for (let t = 0; t <= 11_000; t += 1000) {
      advance(t);
      scheduler.schedule('s1');
    }
    expect(saved).toEqual([[SAVE_MAX_WAIT_MS, 's1']]);
    advance(11_000 + SAVE_DEBOUNCE_MS - 1);
    expect(saved).toHaveLength(1);
    advance(11_000 + SAVE_DEBOUNCE_MS);
    expect(saved).toHaveLength(2);
    // A change of another session saves the waiting one first.
    scheduler.schedule('s1');
    scheduler.schedule('s2');
    expect(saved.at(-1)).toEqual([now, 's1']);
    expect(scheduler.pendingSessionId()).toBe('s2');
  });
});

describe('turns', () => {
  const row = (id: string, fields: Partial<TrajectoryStep>): TrajectoryStep => ({
    id,
    ts: 0,
    kind: 'message',
    ...fields,
  });
  it('an unanswered prompt is open and loses its failure rows; an answered one is not', () => {
    const trajectory = [
      row('u1', { role: 'user', content: 'сделай' }),
      row('f1', { role: 'assistant', content: 'сбой', turnFailure: { details: null } }),
      row('p1', { role: 'assistant', content: 'часть', partial: true }),
    ];
    expect(findOpenTurn(trajectory, 'сделай')?.trajectory.map((r) => r.id)).toEqual(['u1', 'p1']);
    expect(findOpenTurn([...trajectory, row('a1', { role: 'assistant', content: 'готово' })], 'сделай')).toBeNull();
    expect(findOpenTurn(trajectory, 'другое')).toBeNull();
  });

  it('the last prompt skips notices, automatic prompts, steering texts and blanks', () => {
    const trajectory = [
      row('u1', { role: 'user', content: 'задача' }),
      row('n1', { role: 'user', content: 'уведомление', continuationNotice: true }),
      row('c1', { role: 'user', content: 'продолжи', continuation: true }),
      row('s1', { role: 'user', content: 'указание', steer: true }),
      row('b1', { role: 'user', content: '  ' }),
    ];
    expect(lastPromptRow(trajectory)?.id).toBe('u1');
    expect(lastPromptRow([])).toBeNull();
  });
});

describe('background job notices', () => {
  it('announce a finished job until acknowledged, and an unreadable list only after a job was seen', async () => {
    const answers: unknown[] = [
      { ok: false, kind: 'unreachable', notFound: false, text: 'daemon down' },
      { ok: true, jobs: [{ id: 'j1', status: 'running', command: 'make', startedAt: '' }] },
      {
        ok: true,
        jobs: [
          { id: 'j1', status: 'done', kind: 'shell', exitCode: 0, command: 'make', startedAt: '' },
          { id: 'j2', status: 'failed', command: 'x', startedAt: '' },
        ],
      },
      { ok: true, jobs: [{ id: 'j1', status: 'done', kind: 'shell', exitCode: 0, command: 'make', startedAt: '' }] },
      { ok: false, kind: 'unreachable', notFound: false, text: 'daemon down' },
      { ok: false, kind: 'unreachable', notFound: false, text: 'daemon down' },
    ];
    const warnings: string[] = [];
    const source = createJobNotices({ listJobs: async () => answers.shift() as never, warn: (m) => warnings.push(m) });
    expect(await source.drain()).toEqual([]);
    expect(warnings).toEqual([]);
    expect(await source.drain()).toEqual([]);
    const finished = await source.drain();
    expect(finished).toEqual([
      'background job j1 (shell) finished [status: done, exit code 0]. Read its output with job_output.',
      'background job j2 finished [status: failed]. Read its output with job_output.',
    ]);
    source.acknowledge([finished[0]!]);
    expect(await source.drain()).toEqual([finished[1]]);
    const unknown = await source.drain();
    expect(unknown.at(-1)).toMatch(/^background job status unknown: the job list could not be read \(daemon down\)/);
    source.acknowledge([unknown.at(-1)!]);
    expect(await source.drain()).toEqual([finished[1]]);
    expect(warnings).toEqual(['daemon down', 'daemon down']);
    const aborted = new AbortController();
    aborted.abort();
    expect(await source.drain(aborted.signal)).toEqual([]);
  });

  it("take the list read while the run's tool ran, once; another run's drain reads its own", async () => {
    const lists: string[] = [];
    let status = 'running';
    const source = createJobNotices({
      listJobs: async () => {
        lists.push(status);
        return { ok: true, jobs: [{ id: 'j1', status, command: 'make', startedAt: '' }] } as never;
      },
      warn: () => {},
    });
    const run = new AbortController();
    source.prefetch(run.signal);
    source.prefetch(run.signal);
    status = 'done';
    // The list read during the tool still saw the job running.
    expect(await source.drain(run.signal)).toEqual([]);
    expect(lists).toEqual(['running']);
    expect(await source.drain(run.signal)).toEqual([
      'background job j1 finished [status: done]. Read its output with job_output.',
    ]);
    source.prefetch(run.signal);
    const next = new AbortController();
    expect(await source.drain(next.signal)).toHaveLength(1);
    expect(lists).toEqual(['running', 'done', 'done', 'done']);
  });
});

describe('main-turn tools', () => {
  const first = buildWorkModeRun('standard', 'read_only', '').tools;
  const names = (tools: { function: { name: string } }[]) => tools.map((t) => t.function.name);

  it.each([
    { reply: new Response('{}', { status: 503 }), want: { ok: false, error: 'skills registry request failed (503)' } },
    {
      reply: new Response('{"skills":"x"}', { status: 200 }),
      want: { ok: false, error: 'skills registry returned an invalid response' },
    },
    {
      reply: new Response('{"skills":[{"name":"deploy"},"lint"]}', { status: 200 }),
      want: { ok: true, names: ['deploy', 'lint'] },
    },
  ])('reads the skills registry: $want', async ({ reply, want }) => {
    expect(await readSkillRegistry(async () => reply)).toEqual(want);
  });

  it("asks for the open project's skills by its folder, and for the home's alone without one", async () => {
    const asked: string[] = [];
    const fetch = async (path: string) => {
      asked.push(path);
      return new Response('{"skills":[]}', { status: 200 });
    };
    await readSkillRegistry(fetch, undefined, '/home/u/my project');
    await readSkillRegistry(fetch, undefined, null);
    expect(asked).toEqual(['/skills?workspace=%2Fhome%2Fu%2Fmy+project', '/skills']);
  });

  it('drops skill when none is installed, keeps it with a note when the registry is unreadable, and narrows to a stored agent', () => {
    expect(
      names(composeMainTools(first, 'read_only', null, { mcpTools: [], skills: { ok: true, names: [] } }).tools),
    ).not.toContain('skill');
    const unreadable = composeMainTools(first, 'read_only', null, {
      mcpTools: [],
      skills: { ok: false, error: 'boom' },
    });
    expect(names(unreadable.tools)).toContain('skill');
    expect(unreadable.promptNote).toBe(skillsUnreadableNote('boom'));
    const agent = {
      name: 'a',
      description: '',
      profile: {} as never,
      invariants: '',
      source: 'store' as const,
      tools: ['read_file', 'grep'],
    };
    expect(
      names(composeMainTools(first, 'read_only', agent, { mcpTools: [], skills: { ok: true, names: ['x'] } }).tools),
    ).toEqual(['read_file', 'grep']);
  });

  it('an MCP list that does not arrive in time is given up with the timeout flag', async () => {
    const never = new Promise<never>(() => {});
    const sources = await loadRunToolSources(
      new AbortController().signal,
      { mcp: () => never, skills: async () => ({ ok: true, names: [] }) },
      10,
    );
    expect(sources).toEqual({ mcpTools: [], mcpTimedOut: true, skills: { ok: true, names: [] } });
  });
});

describe('reasoning rows', () => {
  it('create the row on the first text, show later texts after 75 ms and store them at most once a second', () => {
    let now = 1000;
    const timers: { at: number; fn: () => void }[] = [];
    const added: unknown[] = [];
    const updates: [string, { content: string; reasoningMs: number }][] = [];
    const shown: [string, string, number][] = [];
    const rows = createReasoningRows({
      addRow: (row, turn) => {
        added.push(row);
        return `r${turn}`;
      },
      updateRow: (id, patch) => updates.push([id, patch]),
      publish: (id, text, ms) => shown.push([id, text, ms]),
      now: () => now,
      setTimer: (fn, ms) => timers.push({ at: now + ms, fn }),
    });
    const advance = (ms: number) => {
      now += ms;
      for (const t of timers.splice(0).filter((x) => x.at <= now)) t.fn();
    };
    rows.text(1, '  ');
    expect(added).toEqual([]);
    rows.text(1, 'Думаю', 4);
    expect(added).toEqual([{ content: 'Думаю', reasoningMs: 0, textOffset: 4 }]);
    expect(shown).toEqual([['r1', 'Думаю', 0]]);
    rows.text(1, 'Думаю дальше');
    advance(75);
    // The first tick stores (nothing was stored yet); the next texts wait for the second to pass.
    expect(updates).toEqual([['r1', { content: 'Думаю дальше', reasoningMs: 0 }]]);
    rows.text(1, 'Думаю дальше ещё');
    advance(75);
    // Shown with the time as of its arrival while the stored row keeps the older text and time.
    expect(shown.at(-1)).toEqual(['r1', 'Думаю дальше ещё', 75]);
    expect(updates).toHaveLength(1);
    advance(500);
    rows.text(1, 'Думаю дальше ещё раз');
    advance(75);
    expect(shown.at(-1)).toEqual(['r1', 'Думаю дальше ещё раз', 650]);
    expect(updates).toHaveLength(1);
    now += 1000;
    advance(75);
    expect(updates.at(-1)).toEqual(['r1', { content: 'Думаю дальше ещё раз', reasoningMs: 650 }]);
    // A text given with its own arrival time (a stream that stamps its events) is timed by it.
    rows.text(1, 'итог', undefined, 4000);
    rows.settle(1);
    expect(shown.at(-1)).toEqual(['r1', 'итог', 3000]);
    expect(updates.at(-1)).toEqual(['r1', { content: 'итог', reasoningMs: 3000 }]);
    expect(rows.discard(1)).toBe('r1');
    expect(rows.rowOf(1)).toBeNull();
  });
});

describe('the cause of a turn kept on the device', () => {
  it.each([
    [{ serverMode: false, workspacePath: null, providerBaseUrl: null }, null],
    [{ serverMode: true, workspacePath: ' ', providerBaseUrl: null }, 'folderless'],
    [{ serverMode: true, workspacePath: '/w', providerBaseUrl: 'https://p.test/v1' }, 'provider'],
    [{ serverMode: true, workspacePath: '/w', providerBaseUrl: 'https://other.test/v1' }, null],
  ])('%j gives %s', (input, kind) => {
    const cause = localRunCauseOf({ ...input, refusedBaseUrls: new Set(['https://p.test/v1']) });
    expect(cause?.kind ?? null).toBe(kind);
  });
});
