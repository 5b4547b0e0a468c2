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

/** A list as it is, [] for anything else. */
export function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** The items of a list that `read` accepts (it gives null for the rest), in order; [] for anything but a list. */
export function readEach<T>(value: unknown, read: (item: unknown) => T | null): T[] {
  const out: T[] = [];
  for (const item of listOf(value)) {
    const got = read(item);
    if (got !== null) out.push(got);
  }
  return out;
}

/** A text that is not empty. */
export function isFilledText(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

/** A text with more in it than white space. */
export function isNonBlankText(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

/** A text that is not empty, else null. */
export function filledTextOf(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** A text as it is, else `fallback` (null or undefined where the caller tells "absent" from ""). */
export function textOr<T>(value: unknown, fallback: T): string | T {
  return typeof value === 'string' ? value : fallback;
}

/** A text without its outer white space, '' for anything else. */
export function trimmedTextOf(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

/** A number that is neither NaN nor infinite. */
export function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** A finite number as it is, else `fallback` (NaN, ±Infinity and numeric texts included). */
export function finiteOr<T>(value: unknown, fallback: T): number | T {
  return isFiniteNumber(value) ? value : fallback;
}

/** A plain object, else null. */
export function objectOf(value: unknown): Record<string, unknown> | null {
  return isObject(value) ? value : null;
}

/** The JSON object a text holds; null when the text is not JSON or holds anything but a plain object. */
export function jsonObjectOf(text: string): Record<string, unknown> | null {
  try {
    return objectOf(JSON.parse(text));
  } catch {
    return null;
  }
}

/** The order of texts by UTF-16 code units (the default sort's), the same on every locale. */
export function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Whether a thrown value is an abort (a DOMException or any error named "AbortError"). */
export function isAbortError(error: unknown): boolean {
  return !!error && typeof error === 'object' && (error as { name?: unknown }).name === 'AbortError';
}

/** Whether a failure is the caller's abort: its signal fired, or an Error named "AbortError" was thrown. */
export function isAbortFailure(error: unknown, signal?: AbortSignal | null): boolean {
  return signal?.aborted === true || (error instanceof Error && error.name === 'AbortError');
}

/** What an aborted operation throws: the signal's reason, else a plain AbortError. */
export function abortReason(signal: AbortSignal | undefined): unknown {
  return signal?.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

/** The length of a text in code points, as the limits that count characters count them. */
export function codePointLength(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

/** Whether two lists hold the same items in the same order (compared with ===). */
export function sameItems(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a === b || (a.length === b.length && a.every((item, i) => item === b[i]));
}
