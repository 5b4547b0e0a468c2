import { describe, expect, it, vi } from 'vitest';
import {
  parseHead,
  projectCrumb,
  taskCrumb,
  taskSummary,
  workerCountLabel,
  workerLists,
  workerTask,
} from './headerModel';
import { readRepoRef, type RepoSource } from './RepoPill';

describe('breadcrumbs', () => {
  it.each([
    ['/home/u/arc-engine', 'arc-engine'],
    ['/home/u/arc-engine///', 'arc-engine'],
    ['C:\\Users\\u\\Bolt\\', 'Bolt'],
    ['/', '/'],
    [null, 'Задачи'],
    ['', 'Задачи'],
  ])('project crumb of %s is %s', (path, crumb) => {
    expect(projectCrumb(path)).toBe(crumb);
  });

  it('names an untitled task', () => {
    expect(taskCrumb('')).toBe('Новая задача');
    expect(taskCrumb(undefined)).toBe('Новая задача');
    expect(taskCrumb('Сборка')).toBe('Сборка');
  });

  it('names a worker by its task as its card does: a brief by its first line of substance, without Markdown', () => {
    const brief = '## Цель\nПроверить заметки проекта\n\n## Рамки\n- ничего не менять';
    expect(taskSummary(brief)).toEqual({
      text: 'Проверить заметки проекта',
      title: 'Цель Проверить заметки проекта Рамки ничего не менять',
    });
    expect(taskSummary('Найти в журнале все места, где теряется кэш сессии').text).toBe(
      'Найти в журнале все места, где…',
    );
    expect(taskSummary('  ').text).toBe('Субагент');
  });

  it('takes the worker text from the record, else the launching call', () => {
    const steps = [
      { id: 'c1', kind: 'tool_call', content: JSON.stringify({ prompt: 'Проверь тесты' }) },
      { id: 'c2', kind: 'tool_call', content: 'просто текст' },
    ];
    expect(workerTask('w', [{ id: 'w', task: 'Из записи' }], steps)).toBe('Из записи');
    expect(workerTask('c1', [], steps)).toBe('Проверь тесты');
    expect(workerTask('c2', [], steps)).toBe('просто текст');
    expect(workerTask('none', [], steps)).toBeNull();
  });
});

describe('repository reference', () => {
  const hash = 'a'.repeat(40);
  it.each([
    [['ref: refs/heads/main'], { kind: 'branch', name: 'main' }],
    [['ref:   refs/heads/feature/x'], { kind: 'branch', name: 'feature/x' }],
    [[hash], { kind: 'commit', hash: 'aaaaaaa' }],
    [['b'.repeat(64)], { kind: 'commit', hash: 'bbbbbbb' }],
    [['A'.repeat(40)], null],
    [['ref: refs/tags/v1'], null],
    [[], null],
  ])('HEAD %j reads as %j', (lines, ref) => {
    expect(parseHead(lines)).toEqual(ref);
  });

  it('reads no file when the listing has no .git, and accepts ".git/" with a trailing slash', async () => {
    const source: RepoSource = {
      listDirectories: vi.fn(async () => ['src', 'git']),
      readLines: vi.fn(async () => ['ref: refs/heads/main']),
    };
    expect(await readRepoRef(source, '/w', new AbortController().signal)).toBeNull();
    expect(source.readLines).not.toHaveBeenCalled();
    source.listDirectories = vi.fn(async () => ['.git/']);
    expect(await readRepoRef(source, '/w', new AbortController().signal)).toEqual({ kind: 'branch', name: 'main' });
    expect(source.readLines).toHaveBeenCalledWith('/w', '.git/HEAD', 1, 5, expect.any(AbortSignal));
  });
});

describe('worker lists', () => {
  it('keeps background tasks apart, once each, ordered by state, without those already listed as workers', () => {
    const { rows, background } = workerLists([
      { id: 'w1', task: 'a', status: 'running' },
      { id: 'b1', task: 'b', status: 'failed', background: true },
      { id: 'b2', task: 'c', status: 'running', background: true },
      { id: 'b2', task: 'c', status: 'running', background: true },
      { id: 'w1', task: 'a', status: 'running', background: true },
      { id: 'b3', task: 'd', status: 'weird', background: true },
    ]);
    expect(rows.map((r) => r.id)).toEqual(['w1']);
    expect(background.map((r) => [r.id, r.status])).toEqual([
      ['b2', 'running'],
      ['b1', 'failed'],
      ['b3', 'unknown'],
    ]);
  });

  it.each([
    [1, 3, 'Субагенты: 1 из 3 работает'],
    [2, 3, 'Субагенты: 2 из 3 работают'],
    [0, 5, 'Субагенты: 0 из 5 работают'],
    [21, 30, 'Субагенты: 21 из 30 работает'],
  ])('%i of %i running reads %s', (running, total, label) => {
    expect(workerCountLabel('Субагенты: ', running, total)).toBe(label);
  });
});
