// Generated ids: prefix, "-", the time in base 36, "-", a page-wide counter that starts at 1.
let counter = 0;

export function newId(prefix: string, now: number = Date.now()): string {
  counter += 1;
  return `${prefix}-${now.toString(36)}-${counter}`;
}
