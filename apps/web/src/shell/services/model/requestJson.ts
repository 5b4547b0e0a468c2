// The JSON text of a model request. A run that never changes a message in place lends its requests a cache
// of each message's JSON, so a step serialises only the messages it added.

export type MessageJsonCache = WeakMap<object, string>;

const caches = new WeakMap<object, MessageJsonCache>();

/** `request`'s messages are serialised through `cache`: the caller never changes a cached message in place. */
export function serialiseMessagesOnce(request: object, cache: MessageJsonCache): void {
  caches.set(request, cache);
}

function messageJson(message: unknown, cache: MessageJsonCache): string {
  if (message === null || typeof message !== 'object') return JSON.stringify(message) ?? 'null';
  let json = cache.get(message);
  if (json === undefined) {
    json = JSON.stringify(message) ?? 'null';
    cache.set(message, json);
  }
  return json;
}

/** The same text as `JSON.stringify(body)`, the messages of a request lent a cache taken from it. */
export function requestBodyJson(request: object, body: Record<string, unknown>): string {
  const cache = caches.get(request);
  const messages = body.messages;
  if (!cache || !Array.isArray(messages)) return JSON.stringify(body);
  const members: string[] = [];
  for (const key of Object.keys(body)) {
    const value =
      key === 'messages' ? `[${messages.map((m) => messageJson(m, cache)).join(',')}]` : JSON.stringify(body[key]);
    if (value !== undefined) members.push(`${JSON.stringify(key)}:${value}`);
  }
  return `{${members.join(',')}}`;
}
