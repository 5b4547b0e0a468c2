// Small readers of unknown values shared by the whole page: one definition of each rule.

/** A plain object (not null, not an array). */
export function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The message of a thrown value: an error's message, a text itself, an object's text `message`, else ''. */
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

/** A thrown value as text for a message: its message when it has one, else the value itself as text. */
export function errorText(error: unknown): string {
  if (error instanceof Error || typeof error === 'string') return errorMessage(error);
  const message = errorMessage(error);
  return message !== '' ? message : String(error);
}

/** The numeric `status` a thrown value carries, if any. */
export function errorStatus(error: unknown): number | undefined {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === 'number' ? status : undefined;
}

/** A text as it is, '' for anything else. */
export function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** The texts of a list, in order (anything else in it skipped); [] for anything but a list. */
export function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : [];
}

/** A text that is not empty, else null. */
export function filledTextOf(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}
