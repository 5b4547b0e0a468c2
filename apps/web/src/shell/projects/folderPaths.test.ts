import { describe, expect, it } from 'vitest';
import { displayFolder, folderBaseName, normaliseFolder } from './folderPaths';
import { switcherTrigger, rowFolderText } from './projectTexts';

describe('folder texts', () => {
  it.each([
    ['/home/u/app/', 'app'],
    ['  /home/u/app  ', 'app'],
    ['/', '/'],
    ['C:\\', 'C:\\'],
    ['C:\\work\\repo\\', 'repo'],
    ['', ''],
    ['   ', ''],
    ['content://com.android.externalstorage.documents/tree/primary%3ADocuments%2Fnotes', 'notes'],
    ['CONTENT://x/tree/primary%3A', 'primary:'],
    ['content://x/tree/%E0%A4%A', '%E0%A4%A'],
  ])('folderBaseName(%j) is %j', (path, name) => {
    expect(folderBaseName(path)).toBe(name);
  });

  it.each([
    ['/home/u/app/', '/home/u/app'],
    ['/', '/'],
    ['C:\\', 'C:\\'],
    ['C://', 'C://'],
    ['D:\\src\\\\', 'D:\\src'],
    ['  /srv/x//  ', '/srv/x'],
  ])('a dialog answer %j is stored as %j', (answer, stored) => {
    expect(normaliseFolder(answer)).toBe(stored);
  });

  it.each([
    ['/home/anna/projects/arc', '~/projects/arc'],
    ['/Users/anna', '~'],
    ['C:\\Users\\anna\\src', '~\\src'],
    ['/homework/arc', '/homework/arc'],
    ['/srv/data', '/srv/data'],
  ])('displayFolder(%j) is %j', (path, shown) => {
    expect(displayFolder(path)).toBe(shown);
  });

  it('words the switcher for a project with and without a folder, and for none', () => {
    expect(switcherTrigger({ id: 'a', name: 'Arc', path: '/home/u/arc' }, true)).toEqual({
      name: 'Arc',
      folder: '~/arc',
      label: 'Проект: Arc. Сменить проект',
      title: 'Arc — /home/u/arc',
    });
    expect(switcherTrigger({ id: 'a', name: 'Arc' }, true)).toMatchObject({ folder: 'папка не выбрана', title: 'Arc' });
    expect(switcherTrigger(null, false)).toEqual({
      name: 'Нет проекта',
      folder: 'добавьте проект',
      label: 'Нет проекта. Добавить проект',
      title: 'Нет проекта',
    });
    expect(rowFolderText({ id: 'a', name: 'Arc', path: '  ' }, '{ }')).toBe('{ } без папки');
    expect(rowFolderText({ id: 'a', name: 'Arc' }, null)).toBe('без папки');
  });
});
