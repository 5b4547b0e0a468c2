// The desktop's own file dialogs through the host's dialog plug-in. Each answers the chosen path, or null
// when the user cancelled; a failure (no host, a refused call) is thrown as HostDialogError with the host's
// text, for the caller to word.

import { callHost, resolveInvoke, type InvokeOption } from './bridge';

export const DIALOG_COMMANDS = {
  open: 'plugin:dialog|open',
  save: 'plugin:dialog|save',
} as const;

export interface DialogFilter {
  name: string;
  /** Without the dot: "json". */
  extensions: string[];
}

export interface FolderDialogOptions extends InvokeOption {
  title?: string;
  defaultPath?: string;
}

export interface FileDialogOptions extends FolderDialogOptions {
  filters?: DialogFilter[];
}

export class HostDialogError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'HostDialogError';
  }
}

const NO_HOST = 'the host dialogs are not available';
const NO_PATH = 'the dialog answered without a path';

function failure(reason: unknown): HostDialogError {
  if (reason instanceof HostDialogError) return reason;
  if (typeof reason === 'string' && reason.trim() !== '') return new HostDialogError(reason);
  if (reason instanceof Error && reason.message) return new HostDialogError(reason.message);
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return new HostDialogError((reason as { message: string }).message);
  }
  return new HostDialogError('the dialog failed without a reason');
}

async function ask(cmd: string, args: Record<string, unknown>, options: InvokeOption): Promise<unknown> {
  const invoke = resolveInvoke(options);
  if (!invoke) throw new HostDialogError(NO_HOST);
  try {
    return await callHost(invoke, cmd, args);
  } catch (error) {
    throw failure(error);
  }
}

function onePath(answer: unknown): string | null {
  if (answer === null || answer === undefined) return null;
  if (typeof answer === 'string') return answer;
  if (Array.isArray(answer)) {
    if (answer.length === 0) return null;
    if (typeof answer[0] === 'string') return answer[0];
  }
  throw new HostDialogError(NO_PATH);
}

function invokeOnly(options: InvokeOption): InvokeOption {
  return options.invoke !== undefined ? { invoke: options.invoke } : {};
}

/** The system's folder chooser. */
export async function openFolder(options: FolderDialogOptions = {}): Promise<string | null> {
  const answer = await ask(
    DIALOG_COMMANDS.open,
    { directory: true, multiple: false, title: options.title ?? null, defaultPath: options.defaultPath ?? null },
    invokeOnly(options),
  );
  return onePath(answer);
}

export function openFile(options?: FileDialogOptions & { multiple?: false }): Promise<string | null>;
export function openFile(options: FileDialogOptions & { multiple: true }): Promise<string[] | null>;
/** The system's file chooser; with `multiple` the answer is a list. */
export async function openFile(
  options: FileDialogOptions & { multiple?: boolean } = {},
): Promise<string | string[] | null> {
  const multiple = options.multiple === true;
  const answer = await ask(
    DIALOG_COMMANDS.open,
    {
      directory: false,
      multiple,
      title: options.title ?? null,
      defaultPath: options.defaultPath ?? null,
      filters: options.filters ?? null,
    },
    invokeOnly(options),
  );
  if (!multiple) return onePath(answer);
  if (answer === null || answer === undefined) return null;
  const list = typeof answer === 'string' ? [answer] : answer;
  if (!Array.isArray(list) || !list.every((p) => typeof p === 'string')) throw new HostDialogError(NO_PATH);
  return list.length === 0 ? null : list;
}

/** The system's save dialog; `defaultPath` may be a folder, a path or a bare file name. */
export async function saveFile(options: FileDialogOptions = {}): Promise<string | null> {
  const answer = await ask(
    DIALOG_COMMANDS.save,
    { title: options.title ?? null, defaultPath: options.defaultPath ?? null, filters: options.filters ?? null },
    invokeOnly(options),
  );
  if (answer === null || answer === undefined) return null;
  if (typeof answer !== 'string') throw new HostDialogError(NO_PATH);
  return answer;
}

/**
 * The system's save dialog that also writes `contents` to the file the user chose, on the host's side:
 * the page never names a path to write. Answers the path written, or null when the user cancelled; a
 * failed write is thrown like any dialog failure.
 */
export async function saveTextFile(contents: string, options: FileDialogOptions = {}): Promise<string | null> {
  const answer = await ask(
    DIALOG_COMMANDS.save,
    {
      title: options.title ?? null,
      defaultPath: options.defaultPath ?? null,
      filters: options.filters ?? null,
      contents,
    },
    invokeOnly(options),
  );
  if (answer === null || answer === undefined) return null;
  if (typeof answer !== 'string') throw new HostDialogError(NO_PATH);
  return answer;
}
