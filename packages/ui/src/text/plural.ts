/**
 * The Russian word form for a count: `forms` are [for 1, for 2–4, for 5+], e.g. ["файл", "файла", "файлов"].
 * 1, 21, 101 take the first; 2–4, 22–24 the second; 11–14 and everything else the third.
 */
export function pluralRu(count: number, forms: readonly [string, string, string]): string {
  const n = Math.abs(Math.trunc(count)) % 100;
  const last = n % 10;
  if (last === 1 && n !== 11) return forms[0];
  if (last >= 2 && last <= 4 && (n < 12 || n > 14)) return forms[1];
  return forms[2];
}

/** The count followed by its word form: "3 файла". */
export function countRu(count: number, forms: readonly [string, string, string]): string {
  return `${count} ${pluralRu(count, forms)}`;
}
