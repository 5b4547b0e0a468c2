export type ClassValue = string | false | null | undefined;

/** Joins the class names that are not empty or false with single blanks. */
export function classNames(...names: ClassValue[]): string {
  return names.filter((name): name is string => typeof name === 'string' && name !== '').join(' ');
}
