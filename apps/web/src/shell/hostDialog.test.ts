import { describe, expect, it } from 'vitest';
import type { InvokeFn } from './bridge';
import { DIALOG_COMMANDS, HostDialogError, openFile, openFolder, saveFile } from './hostDialog';

function answering(answer: unknown) {
  const calls: Array<[string, unknown]> = [];
  const invoke: InvokeFn = (cmd, args) => {
    calls.push([cmd, args]);
    return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer);
  };
  return { invoke, calls };
}

describe('hostDialog', () => {
  it('asks for a folder, a file, several files and a save path in the plug-in form', async () => {
    const filters = [{ name: 'Архив QuorBench (JSON)', extensions: ['json'] }];
    const folder = answering('/home/u/app');
    await openFolder({ title: 'Выберите папку проекта', invoke: folder.invoke });
    expect(folder.calls).toEqual([
      [DIALOG_COMMANDS.open, { directory: true, multiple: false, title: 'Выберите папку проекта', defaultPath: null }],
    ]);
    const files = answering(['/a', '/b']);
    expect(await openFile({ multiple: true, filters, invoke: files.invoke })).toEqual(['/a', '/b']);
    expect(files.calls[0]?.[1]).toEqual({ directory: false, multiple: true, title: null, defaultPath: null, filters });
    const save = answering('/home/u/quorbench-data.json');
    const path = await saveFile({
      defaultPath: 'quorbench-data.json',
      title: 'Сохранить архив данных',
      filters,
      invoke: save.invoke,
    });
    expect(path).toBe('/home/u/quorbench-data.json');
    expect(save.calls).toEqual([
      [DIALOG_COMMANDS.save, { title: 'Сохранить архив данных', defaultPath: 'quorbench-data.json', filters }],
    ]);
  });

  it.each<[string, unknown, string | null | 'throws']>([
    ['a path', '/home/u/app/', '/home/u/app/'],
    ['a cancel', null, null],
    ['a list', ['/x', '/y'], '/x'],
    ['an empty list', [], null],
    ['a number', 5, 'throws'],
    ['a list of numbers', [5], 'throws'],
  ])('reads %s from the folder dialog', async (_name, answer, expected) => {
    const result = openFolder({ invoke: answering(answer).invoke });
    if (expected === 'throws') await expect(result).rejects.toBeInstanceOf(HostDialogError);
    else expect(await result).toBe(expected);
  });

  it('reads single and multiple file answers and refuses odd ones', async () => {
    expect(await openFile({ invoke: answering(null).invoke })).toBeNull();
    expect(await openFile({ multiple: true, invoke: answering('/only').invoke })).toEqual(['/only']);
    expect(await openFile({ multiple: true, invoke: answering([]).invoke })).toBeNull();
    await expect(openFile({ multiple: true, invoke: answering(['/a', 3]).invoke })).rejects.toBeInstanceOf(
      HostDialogError,
    );
    await expect(saveFile({ invoke: answering(['/a']).invoke })).rejects.toThrow('the dialog answered without a path');
  });

  it('passes the host text of a failure on, and fails without a host', async () => {
    await expect(
      openFolder({ invoke: answering(new Error('Command plugin:dialog|open not allowed by ACL')).invoke }),
    ).rejects.toThrow('Command plugin:dialog|open not allowed by ACL');
    const throwing: InvokeFn = () => {
      throw new Error('bridge gone');
    };
    await expect(saveFile({ invoke: throwing })).rejects.toThrow('bridge gone');
    await expect(openFolder({ invoke: null })).rejects.toThrow('the host dialogs are not available');
  });
});
