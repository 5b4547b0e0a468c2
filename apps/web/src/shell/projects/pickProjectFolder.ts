// The desktop's own folder dialog for a project folder, through the shell's dialog plug-in.
import { DIALOG_COMMANDS } from '../services/hostDialog';
import { callHost, resolveInvoke, type InvokeFn } from '../services/bridge';
import { folderBaseName, normaliseFolder } from './folderPaths';
import { errorMessage } from '../../values';

export type FolderPick =
  | { kind: 'picked'; path: string; name: string }
  | { kind: 'cancelled' }
  | { kind: 'failed'; message: string }
  | { kind: 'unsupported'; message: string };

export const FOLDER_DIALOG_TITLE = 'Выберите папку проекта';
export const UNSUPPORTED_PICKER_TEXT =
  'на этой платформе системный выбор папки недоступен — выберите папку в списке ниже';
export const NO_PATH_TEXT = 'системный диалог не вернул путь к папке';
export const OPEN_FAILED_TEXT = 'не удалось открыть системный диалог выбора папки';

const UNSUPPORTED_MARKS = ['Folder picker is not implemented', 'only Android is supported'];

/** Opens the system folder dialog; never throws. `invoke` replaces the host's bridge (tests). */
export async function pickProjectFolder(options: { invoke?: InvokeFn | null } = {}): Promise<FolderPick> {
  let answer: unknown;
  try {
    const invoke = resolveInvoke(options);
    if (!invoke) throw new Error('the host dialogs are not available');
    answer = await callHost(invoke, DIALOG_COMMANDS.open, {
      directory: true,
      multiple: false,
      title: FOLDER_DIALOG_TITLE,
    });
  } catch (error) {
    const text = errorMessage(error).trim();
    if (UNSUPPORTED_MARKS.some((mark) => text.includes(mark)))
      return { kind: 'unsupported', message: UNSUPPORTED_PICKER_TEXT };
    return { kind: 'failed', message: text ? `${OPEN_FAILED_TEXT}: ${text}` : OPEN_FAILED_TEXT };
  }
  if (answer === null || answer === undefined) return { kind: 'cancelled' };
  const first: unknown = Array.isArray(answer) ? (answer as unknown[])[0] : answer;
  if (Array.isArray(answer) && answer.length === 0) return { kind: 'cancelled' };
  const path = typeof first === 'string' ? normaliseFolder(first) : '';
  if (path === '') return { kind: 'failed', message: NO_PATH_TEXT };
  return { kind: 'picked', path, name: folderBaseName(path) };
}

/** The system dialog is offered inside the desktop shell, except on Apple's phones and tablets. */
export function systemPickerAvailable(isHost: boolean, userAgent: string): boolean {
  return isHost && !/iPhone|iPad|iPod/.test(userAgent);
}
