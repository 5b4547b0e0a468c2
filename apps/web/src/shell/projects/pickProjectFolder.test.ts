import { describe, expect, it, vi } from 'vitest';
import {
  NO_PATH_TEXT,
  OPEN_FAILED_TEXT,
  UNSUPPORTED_PICKER_TEXT,
  pickProjectFolder,
  systemPickerAvailable,
} from './pickProjectFolder';

const answering = (answer: unknown) => vi.fn(() => Promise.resolve(answer));
const rejecting = (reason: unknown) => vi.fn(() => Promise.reject(reason));

describe('pickProjectFolder', () => {
  it('asks the dialog plug-in for one folder with the project title', async () => {
    const invoke = answering('/home/u/app');
    await pickProjectFolder({ invoke });
    expect(invoke).toHaveBeenCalledWith('plugin:dialog|open', {
      directory: true,
      multiple: false,
      title: 'Выберите папку проекта',
    });
  });

  it.each([
    ['a folder with a trailing slash', answering('/home/u/app/'), { kind: 'picked', path: '/home/u/app', name: 'app' }],
    ['the root', answering('/'), { kind: 'picked', path: '/', name: '/' }],
    ['a list', answering(['/srv/one', '/srv/two']), { kind: 'picked', path: '/srv/one', name: 'one' }],
    ['no answer', answering(null), { kind: 'cancelled' }],
    ['a blank text', answering('   '), { kind: 'failed', message: NO_PATH_TEXT }],
    ['a number', answering(42), { kind: 'failed', message: NO_PATH_TEXT }],
    [
      'a missing plug-in',
      rejecting('Folder picker is not implemented on this platform'),
      { kind: 'unsupported', message: UNSUPPORTED_PICKER_TEXT },
    ],
    [
      'an Android-only plug-in',
      rejecting(new Error('only Android is supported')),
      { kind: 'unsupported', message: UNSUPPORTED_PICKER_TEXT },
    ],
    [
      'a refused command',
      rejecting({ message: 'dialog.open not allowed' }),
      { kind: 'failed', message: `${OPEN_FAILED_TEXT}: dialog.open not allowed` },
    ],
    ['a bare rejection', rejecting(undefined), { kind: 'failed', message: OPEN_FAILED_TEXT }],
  ])('%s', async (_name, invoke, expected) => {
    expect(await pickProjectFolder({ invoke })).toEqual(expected);
  });

  it('without a host it fails with the open text, never throws', async () => {
    expect(await pickProjectFolder({ invoke: null })).toEqual({
      kind: 'failed',
      message: `${OPEN_FAILED_TEXT}: the host dialogs are not available`,
    });
  });

  it.each([
    [true, 'Mozilla/5.0 (X11; Linux x86_64)', true],
    [true, 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', false],
    [false, 'Mozilla/5.0 (X11; Linux x86_64)', false],
  ])('system picker in host=%s for %s: %s', (host, ua, expected) => {
    expect(systemPickerAvailable(host, ua)).toBe(expected);
  });
});
