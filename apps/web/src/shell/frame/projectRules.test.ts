import { describe, expect, it } from 'vitest';
import { newTaskTarget, projectInitials, type FrameProject } from './projectRules';

const withFolder: FrameProject = { id: 'a', name: 'Arc', path: '/home/u/arc' };
const noFolder: FrameProject = { id: 'b', name: 'Без папки' };
const blankPath: FrameProject = { id: 'c', name: 'Пробел', path: '   ' };

describe('newTaskTarget', () => {
  it.each<[string, string | null, FrameProject[], string | null, ReturnType<typeof newTaskTarget>]>([
    ['no projects', null, [], null, { kind: 'no-workspace' }],
    ['the visible project wins', 'b', [withFolder, noFolder], 'a', { kind: 'create', workspaceId: 'a' }],
    [
      'a current project without folder asks for its folder, not the other project',
      'b',
      [withFolder, noFolder],
      null,
      { kind: 'bind-folder', workspaceId: 'b', name: 'Без папки' },
    ],
    [
      'no current: the first project with a folder',
      null,
      [noFolder, withFolder],
      null,
      { kind: 'create', workspaceId: 'a' },
    ],
    ['a blank path is no folder', null, [blankPath], null, { kind: 'bind-folder', workspaceId: 'c', name: 'Пробел' }],
    ['unknown ids fall through', 'zz', [noFolder, withFolder], 'yy', { kind: 'create', workspaceId: 'a' }],
    [
      'entries without an id are skipped, duplicates count once',
      null,
      [{ id: '', name: 'x', path: '/x' }, noFolder, { ...noFolder, path: '/late' }],
      null,
      { kind: 'bind-folder', workspaceId: 'b', name: 'Без папки' },
    ],
  ])('%s', (_name, current, projects, visible, expected) => {
    expect(newTaskTarget(current, projects, visible)).toEqual(expected);
  });
});

describe('projectInitials', () => {
  it.each([
    ['arc engine', 'AE'],
    ['arc-engine', 'AE'],
    ['my_app.v2', 'MA'],
    ['src/app', 'SA'],
    ['ArcEngine', 'AE'],
    ['QuorBench', 'QB'],
    ['проект', 'ПР'],
    ['Проект', 'ПР'],
    ['x', 'X'],
    ['  ', '—'],
    ['', '—'],
  ])('%j → %s', (name, initials) => {
    expect(projectInitials(name)).toBe(initials);
  });
});
