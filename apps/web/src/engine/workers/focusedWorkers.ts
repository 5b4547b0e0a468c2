// Worker ids that a view has open right now (a card or the detail view), counted so that two views of the
// same worker keep it registered until both close.
const counts = new Map<string, number>();

/** Registers the ids as open; the returned function releases exactly this registration. */
export function holdWorkerFocus(ids: readonly string[]): () => void {
  const held = [...new Set(ids.filter((id) => id !== ''))];
  for (const id of held) counts.set(id, (counts.get(id) ?? 0) + 1);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    for (const id of held) {
      const left = (counts.get(id) ?? 1) - 1;
      if (left > 0) counts.set(id, left);
      else counts.delete(id);
    }
  };
}

export function isWorkerFocused(id: string): boolean {
  return counts.has(id);
}
