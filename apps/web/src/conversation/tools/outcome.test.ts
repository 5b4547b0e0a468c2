import { describe, expect, it } from 'vitest';
import {
  classifyToolOutcome,
  continuationNote,
  failureRoles,
  outcomeInputOf,
  resultLooksFailed,
  summarizeToolOutcomes,
  truncationKind,
  type OutcomeInput,
} from './outcome';

describe('resultLooksFailed', () => {
  it.each<[string, { isError?: boolean; exitCode?: number }, boolean]>([
    ['Error: file not found', {}, true],
    ['errors: 0', {}, false],
    ['Runtime error at line 3', {}, true],
    ['Ошибка: нет доступа', {}, true],
    ['Не удалось открыть файл', {}, true],
    ['Отклонено пользователем', {}, true],
    ['отклонёны', {}, true],
    ['Отклонения нет', {}, false],
    ['{"exit_code": 0, "error": "x"}', {}, true],
    ['{"exitCode": 2}', {}, true],
    ['{"exit_code": 0}', {}, false],
    ['{"is_error": true}', {}, true],
    ['Error: but flagged fine', { isError: false }, false],
    ['all good', { exitCode: 1 }, true],
    ['error', { exitCode: 0 }, false],
  ])('%j with %j is %s', (content, flags, expected) => {
    expect(resultLooksFailed(content, flags)).toBe(expected);
  });
});

describe('classifyToolOutcome', () => {
  const kind = (input: OutcomeInput) => classifyToolOutcome(input).kind;

  it.each<[OutcomeInput, string]>([
    [{ observed: true, content: 'ok' }, 'success'],
    [{ needsApproval: true }, 'pending'],
    [{ needsApproval: true, autoApproved: true, observed: true, content: 'ok' }, 'success'],
    [{ observed: true, policyDenied: true, code: '' }, 'userDenied'],
    [{ observed: true, policyDenied: true, code: 'POLICY_DENIED' }, 'policy'],
    [{ observed: true, content: 'Error: x' }, 'error'],
    [{ observed: false, exitCode: 3 }, 'error'],
    [{ observed: false }, 'unobserved'],
  ])('%j is %s', (input, expected) => {
    expect(kind(input)).toBe(expected);
  });

  it('labels duplicates, running calls and truncation', () => {
    expect(classifyToolOutcome({ observed: true, content: 'ok', duplicate: true }).label).toBe(
      'Повтор — не выполнялся',
    );
    expect(classifyToolOutcome({ running: true }).label).toBe('Ожидаем результат');
    expect(truncationKind('Аргументы write_file обрезаны до 8000 символов')).toBe('arguments');
    expect(truncationKind('abc (вывод обрезан)')).toBe('output');
    expect(truncationKind('abc', true)).toBe('output');
    expect(truncationKind('abc')).toBeNull();
  });

  it('takes each flag from the result when present, else from the call', () => {
    const input = outcomeInputOf({ needsApproval: true, code: 'X', autoApproved: true }, { content: 'done', code: '' });
    expect(input).toMatchObject({ observed: true, content: 'done', needsApproval: true, code: '', autoApproved: true });
  });
});

describe('failure roles and the summary', () => {
  const ok = classifyToolOutcome({ observed: true, content: 'ok' });
  const dup = classifyToolOutcome({ observed: true, content: 'ok', duplicate: true });
  const bad = classifyToolOutcome({ observed: true, content: 'Error: x' });
  const refused = classifyToolOutcome({ observed: true, policyDenied: true, code: 'POLICY_DENIED' });

  it('calls a failure repaired by a later real success recovered, a duplicate success not', () => {
    expect(failureRoles([bad, ok])).toEqual(['recovered', null]);
    expect(failureRoles([bad, dup])).toEqual(['blocking', null]);
    expect(failureRoles([bad, dup], { running: true })).toEqual(['pending', null]);
    expect(failureRoles([refused, ok])).toEqual(['recovered', null]);
  });

  it('counts and names the state', () => {
    expect(summarizeToolOutcomes([bad, ok, dup])).toMatchObject({
      state: 'observed',
      counter: '3 / 3 · 1 ошибка — работа продолжена · 1 повтор',
      recoveredErrors: 1,
    });
    expect(summarizeToolOutcomes([ok, bad, bad])).toMatchObject({
      state: 'error',
      label: 'Ошибки команд агента',
      counter: '3 / 3 · 2 ошибки',
    });
    expect(summarizeToolOutcomes([refused])).toMatchObject({ state: 'policy', counter: '1 / 1 · 1 отказ' });
    expect(summarizeToolOutcomes([classifyToolOutcome({ needsApproval: true })], { running: true })).toMatchObject({
      state: 'pending',
      counter: '0 / 1 · 1 ждёт',
    });
    expect(summarizeToolOutcomes([ok], { runError: true }).label).toBe('Ошибка выполнения задачи');
    expect(summarizeToolOutcomes([classifyToolOutcome({})]).state).toBe('unknown');
  });
});

describe('continuationNote', () => {
  it.each([
    [
      '[read_file] src/a.ts — строки 1-250 из 900\n...\n[read_file] файл продолжается: запросите offset=251, limit=250',
      'вывод обрезан — запросите offset=251, limit=250 — продолжение в выводе',
    ],
    [
      '[read_file] src/a.ts — строки 1-200 из 900\n[read_file] файл продолжается: запросите offset=251',
      'вывод обрезан — точного продолжения (offset) в выводе нет: показана часть вывода; чтобы получить остальное — сузьте запрос или укажите диапазон',
    ],
    [
      'x\n[read_file] строка 12 обрезана по бюджету страницы: показаны первые 100 символов из 900, опущено 800 символов.\n',
      'вывод обрезан — строка 12 отдана не полностью: остатка строки в выводе нет (опущено 800 символов)',
    ],
    [
      'out\n[runtime] shell result truncated: 4000 of 9000 characters shown',
      'вывод обрезан — продолжения (offset) в выводе нет: рантайм показал 4000 из 9000 символов',
    ],
  ])('%j', (result, note) => {
    expect(continuationNote(result)).toBe(note);
  });
});
