// The dialog plug-in's command names, and the desktop's own save dialog through it: it answers the path
// written, or null when the user cancelled; a failure (no host, a refused call) is thrown as HostDialogError
// with the host's text, for the caller to word.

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

export interface FileDialogOptions extends InvokeOption {
  title?: string;
  defaultPath?: string;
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

function invokeOnly(options: InvokeOption): InvokeOption {
  return options.invoke !== undefined ? { invoke: options.invoke } : {};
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
