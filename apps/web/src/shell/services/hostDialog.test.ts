import { describe, expect, it } from 'vitest';
import type { InvokeFn } from './bridge';
import { DIALOG_COMMANDS, HostDialogError, saveTextFile } from './hostDialog';

function answering(answer: unknown) {
  const calls: Array<[string, unknown]> = [];
  const invoke: InvokeFn = (cmd, args) => {
    calls.push([cmd, args]);
    return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer);
  };
  return { invoke, calls };
}

describe('hostDialog', () => {
  it('asks for a save path with the contents in the plug-in form', async () => {
    const filters = [{ name: 'Архив QuorBench (JSON)', extensions: ['json'] }];
    const save = answering('/home/u/quorbench-data.json');
    const path = await saveTextFile('{}', {
      defaultPath: 'quorbench-data.json',
      title: 'Сохранить архив данных',
      filters,
      invoke: save.invoke,
    });
    expect(path).toBe('/home/u/quorbench-data.json');
    expect(save.calls).toEqual([
      [
        DIALOG_COMMANDS.save,
        { title: 'Сохранить архив данных', defaultPath: 'quorbench-data.json', filters, contents: '{}' },
      ],
    ]);
  });

  it.each<[string, unknown, string | null | 'throws']>([
    ['a path', '/home/u/a.json', '/home/u/a.json'],
    ['a cancel', null, null],
    ['a number', 5, 'throws'],
    ['a list', ['/a'], 'throws'],
  ])('reads %s from the save dialog', async (_name, answer, expected) => {
    const result = saveTextFile('x', { invoke: answering(answer).invoke });
    if (expected === 'throws') await expect(result).rejects.toBeInstanceOf(HostDialogError);
    else expect(await result).toBe(expected);
  });

  it('passes the host text of a failure on, and fails without a host', async () => {
    await expect(
      saveTextFile('x', { invoke: answering(new Error('Command plugin:dialog|save not allowed by ACL')).invoke }),
    ).rejects.toThrow('Command plugin:dialog|save not allowed by ACL');
    const throwing: InvokeFn = () => {
      throw new Error('bridge gone');
    };
    await expect(saveTextFile('x', { invoke: throwing })).rejects.toThrow('bridge gone');
    await expect(saveTextFile('x', { invoke: null })).rejects.toThrow('the host dialogs are not available');
  });
});
