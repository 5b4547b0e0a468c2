// A fake OpenAI-compatible provider on loopback for tests: each request to a path takes the next scripted
// behaviour (or the path's default), and every request is recorded. Node only.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface SeenRequest {
  method: string;
  path: string;
  headers: IncomingMessage['headers'];
  body: unknown;
}

export type Behaviour = (res: ServerResponse, req: SeenRequest) => void | Promise<void>;

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export interface FakeProvider {
  url: string;
  requests: SeenRequest[];
  /** Queues behaviours for the next requests to `path`. */
  script(path: string, ...behaviours: Behaviour[]): void;
  /** The behaviour for `path` once its queue is empty. */
  fallback(path: string, behaviour: Behaviour): void;
  /** Forgets the scripts, the defaults and the recorded requests. */
  reset(): void;
  close(): Promise<void>;
}

export async function startFakeProvider(options: { cors?: boolean } = {}): Promise<FakeProvider> {
  const queues = new Map<string, Behaviour[]>();
  const defaults = new Map<string, Behaviour>();
  const requests: SeenRequest[] = [];
  const open = new Set<ServerResponse>();
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      if (options.cors) {
        res.setHeader('access-control-allow-origin', '*');
        res.setHeader('access-control-allow-headers', '*');
      }
      if (req.method === 'OPTIONS') {
        res.writeHead(options.cors ? 204 : 405).end();
        return;
      }
      const text = Buffer.concat(chunks).toString('utf8');
      let body: unknown = null;
      try {
        body = text === '' ? null : JSON.parse(text);
      } catch {
        body = text;
      }
      const path = new URL(req.url ?? '/', 'http://x').pathname;
      const seen: SeenRequest = { method: req.method ?? 'GET', path, headers: req.headers, body };
      requests.push(seen);
      open.add(res);
      res.on('close', () => open.delete(res));
      const behaviour =
        queues.get(path)?.shift() ?? defaults.get(path) ?? status(404, { error: { message: `no route ${path}` } });
      void Promise.resolve(behaviour(res, seen)).catch(() => res.destroy());
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    script(path, ...behaviours) {
      queues.set(path, [...(queues.get(path) ?? []), ...behaviours]);
    },
    fallback(path, behaviour) {
      defaults.set(path, behaviour);
    },
    reset() {
      queues.clear();
      defaults.clear();
      requests.length = 0;
    },
    close: () =>
      new Promise<void>((resolve) => {
        for (const res of open) res.destroy();
        server.close(() => resolve());
      }),
  };
}

const SSE_HEADERS = { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' };

/** A JSON (or text) answer with a status. */
export function status(code: number, body: unknown, headers: Record<string, string> = {}): Behaviour {
  return (res) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const type = typeof body === 'string' ? 'text/plain' : 'application/json';
    res.writeHead(code, { 'content-type': type, ...headers }).end(text);
  };
}

/** Byte offsets that cut inside a multi-byte character or between CR and LF. */
export function awkwardCuts(body: Buffer): number[] {
  const cuts: number[] = [];
  for (let i = 1; i < body.length; i++) {
    const inside = (body[i]! & 0xc0) === 0x80 && (body[i - 1]! & 0xc0) !== 0x80;
    const crlf = body[i - 1] === 0x0d && body[i] === 0x0a;
    if (inside || crlf) cuts.push(i);
  }
  return cuts;
}

/** The two ways a test serves a stream: small pieces, and cuts inside characters and between CR and LF. */
export const SERVINGS = [
  { mode: 'small chunks', options: (_: Buffer) => ({ chunk: 53 }) },
  { mode: 'awkward cuts', options: (body: Buffer) => ({ cuts: awkwardCuts(body), gapMs: 2 }) },
];

/** An SSE body written in pieces: fixed-size chunks, or cut at the given byte offsets. */
export function sse(
  body: string | Buffer,
  options: { chunk?: number; cuts?: number[]; gapMs?: number; headers?: Record<string, string> } = {},
): Behaviour {
  const bytes = typeof body === 'string' ? Buffer.from(body, 'utf8') : body;
  return async (res) => {
    res.writeHead(200, { ...SSE_HEADERS, ...(options.headers ?? {}) });
    const cuts = options.cuts ?? [];
    const pieces: Buffer[] = [];
    if (cuts.length > 0) {
      let from = 0;
      for (const at of [...cuts, bytes.length]) {
        if (at > from) pieces.push(bytes.subarray(from, at));
        from = at;
      }
    } else {
      const size = options.chunk ?? 64;
      for (let i = 0; i < bytes.length; i += size) pieces.push(bytes.subarray(i, i + size));
    }
    for (const piece of pieces) {
      if (res.destroyed) return;
      res.write(piece);
      await wait(options.gapMs ?? 1);
    }
    res.end();
  };
}

/** Keep-alive comments only, every `everyMs`, until the client goes away. */
export function keepAliveOnly(everyMs: number): Behaviour {
  return async (res) => {
    res.writeHead(200, SSE_HEADERS);
    while (!res.destroyed && !res.writableEnded) {
      res.write(': keep-alive\n\n');
      await wait(everyMs);
    }
  };
}

/** Headers, then nothing at all. */
export function silence(): Behaviour {
  return (res) => {
    res.writeHead(200, SSE_HEADERS);
    res.flushHeaders();
  };
}

/** Writes `text` as a stream, then cuts the connection. */
export function disconnectAfter(text: string): Behaviour {
  return async (res) => {
    res.writeHead(200, SSE_HEADERS);
    if (text !== '') res.write(text);
    await wait(20);
    res.socket?.destroy();
  };
}

/** Declares a longer body than it sends, then closes the connection. */
export function shortContentLength(text: string, declared: number): Behaviour {
  return async (res) => {
    res.writeHead(200, { ...SSE_HEADERS, 'content-length': String(declared) });
    res.write(text);
    await wait(20);
    res.socket?.destroy();
  };
}

/** A chat-completions chunk's SSE frame. */
export function chatFrame(delta: Record<string, unknown>, extra: Record<string, unknown> = {}): string {
  return `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', model: 'm', choices: [{ index: 0, delta, finish_reason: null }], ...extra })}\n\n`;
}

/** Chunks (objects, or texts such as "[DONE]") as SSE events with CRLF line ends, so cuts can fall between CR and LF. */
export function crlfEvents(...chunks: unknown[]): string {
  return chunks.map((c) => `data: ${typeof c === 'string' ? c : JSON.stringify(c)}\r\n\r\n`).join('');
}

/** A chat-completions chunk whose one choice (index 0) carries `delta`, the finish reason and `extra` members. */
export function chatChunk(
  delta: Record<string, unknown>,
  finish: string | null = null,
  extra: Record<string, unknown> = {},
): Record<string, unknown> {
  return { id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish, ...extra }] };
}

/** A whole short chat-completions stream answering `text`. */
export function chatText(
  text: string,
  usage: Record<string, unknown> | null = { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
): string {
  const finish = `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`;
  const tail = usage
    ? `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', choices: [], usage })}\n\n`
    : '';
  return `${chatFrame({ role: 'assistant', content: '' })}${chatFrame({ content: text })}${finish}${tail}data: [DONE]\n\n`;
}

/** A whole short responses stream answering `text`. */
export function responsesText(text: string): string {
  const frame = (type: string, data: Record<string, unknown>) =>
    `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  return (
    frame('response.created', { response: { id: 'r1', model: 'm' } }) +
    frame('response.output_text.delta', { item_id: 'msg1', output_index: 0, content_index: 0, delta: text }) +
    frame('response.output_text.done', { item_id: 'msg1', output_index: 0, content_index: 0, text }) +
    frame('response.completed', {
      response: { id: 'r1', output: [], usage: { input_tokens: 4, output_tokens: 2, total_tokens: 6 } },
    })
  );
}
