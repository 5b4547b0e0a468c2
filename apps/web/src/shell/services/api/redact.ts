// The page's one redaction of secrets in shown texts, and the code-point cuts of long messages.

export const REDACTED = '[скрыто]';
/** The longest provider message shown to the user. */
export const MAX_SHOWN_MESSAGE_CHARS = 600;

/** Every occurrence of each secret (also as it appears JSON-escaped or URL-encoded) becomes "[скрыто]". */
export function redactSecrets(text: string, secrets: Iterable<string | null | undefined>): string {
  const forms = new Set<string>();
  for (const secret of secrets) {
    if (typeof secret !== 'string' || secret === '') continue;
    forms.add(secret);
    forms.add(JSON.stringify(secret).slice(1, -1));
    try {
      forms.add(encodeURIComponent(secret));
    } catch {
      /* a lone surrogate has no URL form */
    }
  }
  // Longer forms first, so a secret that contains another is blanked whole.
  let out = text;
  for (const form of [...forms].filter((f) => f !== '').sort((a, b) => b.length - a.length)) {
    out = out.split(form).join(REDACTED);
  }
  return out;
}

/** The first `max` code points. */
export function cutCodePoints(text: string, max: number): string {
  const points = Array.from(text);
  return points.length > max ? points.slice(0, max).join('') : text;
}

/** The first `max` code points followed by "…" when the text is longer. */
export function cutWithEllipsis(text: string, max: number): string {
  const points = Array.from(text);
  return points.length > max ? `${points.slice(0, max).join('')}…` : text;
}

/** At most `max` code points; a longer text keeps `max - 1` of them and ends with "…". */
export function cutEndingWithEllipsis(text: string, max: number): string {
  const points = Array.from(text);
  return points.length > max ? `${points.slice(0, max - 1).join('')}…` : text;
}

export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}
