// A stand-in local daemon on loopback that also serves a page: the bootstrap answer (given only to its own
// origin), held tool calls whose open count is recorded, and a log of every request.
import { randomBytes } from 'node:crypto';
import { DIST_DIR, sendJson, startPageServer } from './server.mjs';

const LOOPBACK_HOST = /^(127\.0\.0\.1|localhost)(:\d+)?$/;

/** The first segments of the daemon's own routes; any other path is the page's. */
export const DAEMON_ROUTES = /^\/(health|sessions|tools|jobs|goals|mcp|skills|market|telemetry|reports|runs)\b/;

/** The daemon's answer to POST /daemon/bootstrap: where it is and the token to send it. */
export function bootstrapAnswer(url, token) {
  return { url, token, source: 'env', detail: null };
}

/**
 * Serves `root` (the built page by default). Requests to /tools/shell are held until `releaseShell()`;
 * `maxOpenShell` is the most that were open at once. `tools` answers other tool routes ("GET /tools/x" →
 * { status, body } with a JSON body, or { status, raw } with a raw text).
 */
export async function startFakeDaemon({ root = DIST_DIR, token = randomBytes(16).toString('hex'), tools = {} } = {}) {
  const requests = [];
  const held = [];
  const state = { openShell: 0, maxOpenShell: 0 };
  let base = '';
  const handle = async (req, res, url) => {
    const path = url.pathname;
    if (req.method === 'POST' && path === '/daemon/bootstrap') {
      requests.push({ method: req.method, path, origin: req.headers.origin ?? null, token: null });
      // The token goes only to a page on this machine's own origin; a foreign Origin is never echoed.
      const host = req.headers.host ?? '';
      const origin = req.headers.origin;
      if (!LOOPBACK_HOST.test(host) || (origin !== undefined && origin !== `http://${host}`)) {
        sendJson(res, 403, { error: 'bootstrap is answered to the daemon origin only', code: 'DAEMON_ORIGIN_FORBIDDEN' });
        return true;
      }
      sendJson(res, 200, bootstrapAnswer(base, token));
      return true;
    }
    if (!path.startsWith('/tools/') && path !== '/health') return false;
    requests.push({ method: req.method, path, origin: req.headers.origin ?? null, token: req.headers['x-quor-token'] ?? null });
    const answer = tools[`${req.method} ${path}`];
    if (answer) {
      if (answer.raw !== undefined) res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/json' }).end(answer.raw);
      else sendJson(res, answer.status ?? 200, answer.body ?? {});
      return true;
    }
    if (path === '/tools/shell' && req.method === 'POST') {
      state.openShell += 1;
      state.maxOpenShell = Math.max(state.maxOpenShell, state.openShell);
      held.push(() => {
        state.openShell -= 1;
        sendJson(res, 200, { output: 'ok', exitCode: 0 });
      });
      req.on('close', () => {
        if (!res.writableEnded) state.openShell -= 1;
      });
      return true;
    }
    sendJson(res, 404, { error: 'not here', code: 'NOT_FOUND' });
    return true;
  };
  const server = await startPageServer({ root, handle });
  base = server.url;
  return {
    url: server.url,
    token,
    requests,
    state,
    /** Answers every held shell call. */
    releaseShell: () => held.splice(0).forEach((answer) => answer()),
    close: () => server.close(),
  };
}
