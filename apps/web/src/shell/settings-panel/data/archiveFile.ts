// Where the archive file goes: the system save dialog inside the desktop shell (the host writes the file
// the user chose), a browser download elsewhere; and reading the file the user picked for an import.
import { isHostWebview } from '../../services/bridge';
import { saveTextFile, type FileDialogOptions } from '../../services/hostDialog';
import { errorMessage as messageOf } from '../../../values';
import { ARCHIVE_FILE_NAME } from './archive';

export type SaveMode = { mode: 'browser' | 'native'; reason: string };
export type SaveOutcome =
  { kind: 'saved'; detail: string } | { kind: 'cancelled' } | { kind: 'failed'; message: string };
export type PickOutcome =
  { kind: 'cancelled' } | { kind: 'failed'; message: string } | { kind: 'picked'; text: string; fileName: string };

const MOBILE = /Android|iPhone|iPad|iPod/;
export const DOWNLOAD_REVOKE_MS = 10_000;
const WRITE_FAILED = /\bcould not (create|write|move)\b/;

export function saveMode(
  inShell: boolean = isHostWebview(),
  userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent,
): SaveMode {
  if (!inShell)
    return {
      mode: 'browser',
      reason: 'системный диалог сохранения в этой сборке недоступен: файл сохраняется стандартной загрузкой браузера',
    };
  if (MOBILE.test(userAgent)) {
    return {
      mode: 'browser',
      reason:
        'на этой платформе системный диалог сохранения не разрешён этой сборке: файл сохраняется стандартной загрузкой',
    };
  }
  return { mode: 'native', reason: 'системный диалог сохранения доступен: файл записывается в выбранное место' };
}

/** A blob download of the text under the given name; throws when the page cannot download. */
export function downloadText(text: string, fileName: string): void {
  if (typeof document === 'undefined' || typeof URL === 'undefined' || typeof URL.createObjectURL !== 'function') {
    throw new Error('стандартная загрузка недоступна вне окна браузера');
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_REVOKE_MS);
}

export interface SaveDeps {
  inShell?: boolean;
  userAgent?: string;
  saveText?: (text: string, options: FileDialogOptions) => Promise<string | null>;
  download?: (text: string, fileName: string) => void;
}

export async function saveArchiveFile(text: string, deps: SaveDeps = {}): Promise<SaveOutcome> {
  const { mode } = saveMode(deps.inShell, deps.userAgent);
  if (mode === 'browser') {
    try {
      (deps.download ?? downloadText)(text, ARCHIVE_FILE_NAME);
      return { kind: 'saved', detail: 'Файл сохранён стандартной загрузкой браузера: архив записан в папку загрузок.' };
    } catch (error) {
      const message = messageOf(error);
      return {
        kind: 'failed',
        message: message ? `не удалось сохранить архив данных: ${message}` : 'не удалось сохранить архив данных',
      };
    }
  }
  let path: unknown;
  try {
    path = await (deps.saveText ?? saveTextFile)(text, {
      defaultPath: ARCHIVE_FILE_NAME,
      title: 'Сохранить архив данных',
      filters: [{ name: 'Архив QuorBench (JSON)', extensions: ['json'] }],
    });
  } catch (error) {
    const message = messageOf(error);
    // The host words a failed write "could not …"; anything else kept the dialog from opening.
    if (WRITE_FAILED.test(message)) return { kind: 'failed', message: `не удалось сохранить архив данных: ${message}` };
    return {
      kind: 'failed',
      message: message
        ? `не удалось открыть системный диалог сохранения: ${message}`
        : 'не удалось открыть системный диалог сохранения',
    };
  }
  if (path === null || path === undefined) return { kind: 'cancelled' };
  if (typeof path !== 'string' || path.trim() === '')
    return { kind: 'failed', message: 'системный диалог не вернул имя файла' };
  return { kind: 'saved', detail: `Архив записан в файл ${path}.` };
}

export async function readPickedFile(
  file: File | null | undefined,
  read: (file: File) => Promise<unknown> = (f) => f.text(),
): Promise<PickOutcome> {
  if (!file) return { kind: 'cancelled' };
  let text: unknown;
  try {
    text = await read(file);
  } catch (error) {
    const message = messageOf(error);
    return {
      kind: 'failed',
      message: message ? `не удалось прочитать выбранный файл: ${message}` : 'не удалось прочитать выбранный файл',
    };
  }
  if (typeof text !== 'string') return { kind: 'failed', message: 'выбранный файл не читается как текст' };
  return { kind: 'picked', text, fileName: file.name };
}
