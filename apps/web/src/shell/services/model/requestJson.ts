// The JSON text of a model request. A run that never changes a message or its tool list in place lends its
// requests a cache of their JSON, so a step serialises only the messages it added.

export type MessageJsonCache = WeakMap<object, string>;

const caches = new WeakMap<object, MessageJsonCache>();

/**
 * `request`'s messages and tool list are serialised through `cache`: the caller never changes a cached
 * message or tool list in place (a changed one is a new object).
 */
export function serialiseMessagesOnce(request: object, cache: MessageJsonCache): void {
  caches.set(request, cache);
}

function keptJson(value: unknown, cache: MessageJsonCache): string {
  if (value === null || typeof value !== 'object') return JSON.stringify(value) ?? 'null';
  let json = cache.get(value);
  if (json === undefined) {
    json = JSON.stringify(value) ?? 'null';
    cache.set(value, json);
  }
  return json;
}

/** The same text as `JSON.stringify(body)`, with the messages and tools of a request lent a cache. */
export function requestBodyJson(request: object, body: Record<string, unknown>): string {
  const cache = caches.get(request);
  if (!cache) return JSON.stringify(body);
  const members: string[] = [];
  for (const key of Object.keys(body)) {
    const value = body[key];
    const json =
      key === 'messages' && Array.isArray(value)
        ? `[${value.map((m) => keptJson(m, cache)).join(',')}]`
        : key === 'tools' && Array.isArray(value)
          ? keptJson(value, cache)
          : JSON.stringify(value);
    if (json !== undefined) members.push(`${JSON.stringify(key)}:${json}`);
  }
  return `{${members.join(',')}}`;
}
