// Texts of the decision cards: escapes undone for display, who asks, and the time left.

const MAX_UNESCAPE_PASSES = 2;

function unescapeOnce(text: string): string {
  return text.replace(/\\(u[0-9a-fA-F]{4}|[nrt"])/g, (_, code: string) => {
    if (code.startsWith('u')) return String.fromCharCode(Number.parseInt(code.slice(1), 16));
    if (code === 'n') return '\n';
    if (code === 'r') return '\r';
    if (code === 't') return '\t';
    return '"';
  });
}

/** Commands and questions may arrive with JSON escapes still in them; two passes at most. */
export function unescapeDisplay(text: string): string {
  let current = text;
  for (let i = 0; i < MAX_UNESCAPE_PASSES; i += 1) {
    const next = unescapeOnce(current);
    if (next === current) break;
    current = next;
  }
  return current;
}

/** "сессия", or "субагент: {task}" with the task's Markdown marks taken out. */
export function originLabel(origin: string | undefined, task: string | undefined): string {
  if (origin !== 'subagent') return 'сессия';
  const plain = (task ?? '')
    .replace(/^\s{0,3}#{1,6}\s+/gm, '')
    .replace(/^\s*(?:[-*+]|\d+[.)])\s+/gm, '')
    .replace(/`+/g, '')
    .replace(/\*\*|__/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  return /[\p{L}\p{N}]/u.test(plain) ? `субагент: ${plain}` : 'субагент';
}

/** Whole seconds left as m:ss ("1:05", "0:00"). */
export function formatQuestionCountdown(expiresAt: number, now: number): string {
  const seconds = Math.max(0, Math.floor((expiresAt - now) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function isExpired(expiresAt: number | undefined, now: number): boolean {
  return typeof expiresAt === 'number' && now >= expiresAt;
}
