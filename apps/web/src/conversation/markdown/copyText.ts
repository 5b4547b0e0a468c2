// Copying to the clipboard with the platform API, falling back to the document's copy command where
// the API is missing or refuses (insecure origins, some webviews).

export interface CopyOutcome {
  ok: boolean;
  error?: string;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}

/** Copies through a hidden read-only text area, putting the user's selection back afterwards. */
function copyWithCommand(text: string): boolean {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.top = '-1000px';
  area.style.opacity = '0';
  const selection = document.getSelection();
  const ranges: Range[] = [];
  if (selection) for (let i = 0; i < selection.rangeCount; i += 1) ranges.push(selection.getRangeAt(i));
  const focused = document.activeElement as HTMLElement | null;
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand('copy');
  } finally {
    area.remove();
    if (selection) {
      selection.removeAllRanges();
      for (const range of ranges) selection.addRange(range);
    }
    focused?.focus?.();
  }
}

export async function copyText(text: string): Promise<CopyOutcome> {
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  let clipboardError: unknown = null;
  if (clipboard && typeof clipboard.writeText === 'function') {
    try {
      await clipboard.writeText(text);
      return { ok: true };
    } catch (error) {
      clipboardError = error;
    }
  }
  if (typeof document === 'undefined' || typeof document.execCommand !== 'function') {
    if (clipboardError !== null)
      return { ok: false, error: `Не удалось скопировать текст: ${errorText(clipboardError)}` };
    return { ok: false, error: 'Буфер обмена недоступен: нет ни navigator.clipboard, ни document.' };
  }
  try {
    if (copyWithCommand(text)) return { ok: true };
    if (clipboardError !== null)
      return { ok: false, error: `Не удалось скопировать текст: ${errorText(clipboardError)}` };
    return { ok: false, error: 'Браузер отклонил копирование: document.execCommand("copy") вернул false.' };
  } catch (error) {
    return { ok: false, error: `Не удалось скопировать текст: ${errorText(clipboardError ?? error)}` };
  }
}
