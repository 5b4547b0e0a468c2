// A small tool service on loopback for the executor tests: routes answer with JSON (or raw text), every
// request is recorded, and a route may drop the connection after reading the request.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach } from 'vitest';
import { resetPage, setPageUrl } from '../../../daemon/testing';
import { setDaemonToken } from '../../../daemon/transport';

export interface Recorded {
  method: string;
  path: string;
  query: Record<string, string>;
  headers: IncomingMessage['headers'];
  body: unknown;
}

// `parts` are written one by one with a pause between them (a stream), under `type` when given.
export type Answer = {
  status?: number;
  json?: unknown;
  raw?: string | Uint8Array;
  drop?: boolean;
  type?: string;
  headers?: Record<string, string>;
  parts?: (string | Uint8Array)[];
};
export type Route = (request: Recorded) => Answer | Promise<Answer>;

export interface FakeDaemon {
  url: string;
  requests: Recorded[];
  route(key: string, route: Route | Answer): void;
  close(): Promise<void>;
}

export async function startFakeDaemon(): Promise<FakeDaemon> {
  const routes = new Map<string, Route>();
  const requests: Recorded[] = [];
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      const text = Buffer.concat(chunks).toString('utf8');
      let body: unknown = text;
      try {
        body = text === '' ? null : JSON.parse(text);
      } catch {
        /* kept as text */
      }
      const recorded: Recorded = {
        method: req.method ?? 'GET',
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body,
      };
      requests.push(recorded);
      const route = routes.get(`${recorded.method} ${recorded.path}`) ?? routes.get(recorded.path);
      const answer: Answer = route
        ? await route(recorded)
        : { status: 404, json: { error: 'no route', code: 'NOT_FOUND' } };
      if (answer.drop) {
        req.socket.destroy();
        return;
      }
      res.writeHead(answer.status ?? 200, { 'content-type': answer.type ?? 'application/json', ...answer.headers });
      if (answer.parts) {
        for (const part of answer.parts) {
          res.write(part);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        res.end();
        return;
      }
      res.end(answer.raw ?? JSON.stringify(answer.json ?? {}));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    route(key, route) {
      routes.set(key, typeof route === 'function' ? route : () => route);
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** A fresh fake daemon per test as the page's tool service (or its daemon), with the daemon token set (or none). */
export function withFakeDaemon(
  token: string | null = 'tok',
  as: 'tools' | 'daemon' = 'tools',
): { readonly current: FakeDaemon } {
  const holder = {} as { current: FakeDaemon };
  beforeEach(async () => {
    holder.current = await startFakeDaemon();
    setPageUrl('http://localhost:3000/');
    localStorage.setItem(as === 'tools' ? 'quor.tools_url' : 'quor.daemon_url', holder.current.url);
    setDaemonToken(token);
  });
  afterEach(async () => {
    await holder.current.close();
    resetPage();
  });
  return holder;
}
