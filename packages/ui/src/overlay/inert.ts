// Several overlays may silence the same background; the first owner saves its attributes and the last
// one to leave puts them back.

interface InertRecord {
  owners: number;
  inert: string | null;
  ariaHidden: string | null;
}

const records = new WeakMap<Element, InertRecord>();

// Making an element inert blurs the focus inside it; an overlay that mounts a moment later (a lazily
// loaded dialog) still needs to know where the focus was, to give it back.
let displaced: HTMLElement | null = null;

/** The element whose focus the latest makeInert took away, while it is still in the document. */
export function displacedFocus(): HTMLElement | null {
  return displaced && displaced.isConnected ? displaced : null;
}

function restore(el: Element, name: string, value: string | null): void {
  if (value === null) el.removeAttribute(name);
  else el.setAttribute(name, value);
}

/** Makes the element inert and hidden from assistive technology; returns the (one-shot) release. */
export function makeInert(el: Element | null | undefined): () => void {
  if (!el) return () => {};
  let record = records.get(el);
  if (!record) {
    const active = typeof document !== 'undefined' ? document.activeElement : null;
    if (active instanceof HTMLElement && active !== document.body && el.contains(active)) displaced = active;
    record = { owners: 0, inert: el.getAttribute('inert'), ariaHidden: el.getAttribute('aria-hidden') };
    records.set(el, record);
    el.setAttribute('inert', '');
    el.setAttribute('aria-hidden', 'true');
  }
  record.owners += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const current = records.get(el);
    if (!current) return;
    current.owners -= 1;
    if (current.owners > 0) return;
    records.delete(el);
    restore(el, 'inert', current.inert);
    restore(el, 'aria-hidden', current.ariaHidden);
  };
}

const flagOwners = new WeakMap<Element, () => void>();

/** One owner per element for callers that switch the state on and off. */
export function setInert(el: Element | null | undefined, inert: boolean): void {
  if (!el) return;
  const release = flagOwners.get(el);
  if (inert) {
    if (!release) flagOwners.set(el, makeInert(el));
    return;
  }
  if (release) {
    flagOwners.delete(el);
    release();
  }
}
