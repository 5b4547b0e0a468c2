// Component rules installed once per page. The copy of the start page's style nonce keeps them
// working under a policy that lists style nonces (such a policy ignores 'unsafe-inline').

const KEY_ATTRIBUTE = 'data-quor-style';

function findInstalled(key: string): HTMLStyleElement | null {
  for (const el of document.querySelectorAll<HTMLStyleElement>(`style[${KEY_ATTRIBUTE}]`)) {
    if (el.getAttribute(KEY_ATTRIBUTE) === key) return el;
  }
  return null;
}

/** The nonce the host gave the start page's own style element, or an empty text. */
export function pageStyleNonce(): string {
  if (typeof document === 'undefined') return '';
  const first = document.querySelector<HTMLStyleElement>('style[nonce]');
  // Browsers hide the attribute's value after parsing; the property keeps it.
  return first?.nonce || first?.getAttribute('nonce') || '';
}

export function installStyle(key: string, text: string): void {
  if (typeof document === 'undefined') return;
  const existing = findInstalled(key);
  if (existing) {
    if (existing.textContent !== text) existing.textContent = text;
    return;
  }
  const el = document.createElement('style');
  el.setAttribute(KEY_ATTRIBUTE, key);
  const nonce = pageStyleNonce();
  if (nonce) el.nonce = nonce;
  el.textContent = text;
  (document.body ?? document.head).appendChild(el);
}
