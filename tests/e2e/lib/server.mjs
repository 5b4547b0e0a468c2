// The built page served on loopback the way the host serves it: the start page for every unknown path,
// and on every HTML page the page policy with the hashes of its inline scripts and a fresh script nonce.
import { createServer } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const REPO_ROOT = resolve(here, '..', '..', '..');
export const DIST_DIR = join(REPO_ROOT, 'apps', 'web', 'dist');
export const POLICY_FILE = join(REPO_ROOT, 'context', 'content-security-policy.txt');

const SCRIPT_NONCE_PLACEHOLDER = '__QUOR_SCRIPT_NONCE__';
const STYLE_NONCE_PLACEHOLDER = '__QUOR_STYLE_NONCE__';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.ico': 'image/vnd.microsoft.icon',
  '.txt': 'text/plain',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.wasm': 'application/wasm',
};

export function basePolicy() {
  return readFileSync(POLICY_FILE, 'utf8').trim();
}

/** The text of each inline classic script of a page, in document order. */
export function inlineScripts(html) {
  const texts = [];
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script\s*>/gi)) {
    if (/\ssrc\s*=/i.test(m[1] ?? '')) continue;
    texts.push(m[2] ?? '');
  }
  return texts;
}

export function scriptHash(text) {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

/** The policy sent with a page: hashes and the nonce join script-src; style-src keeps 'unsafe-inline'. */
export function pagePolicy(base, hashes, scriptNonce) {
  const extra = [...hashes, `'nonce-${scriptNonce}'`].join(' ');
  return base
    .split(';')
    .map((directive) => (/^\s*script-src(\s|$)/.test(directive) ? `${directive} ${extra}` : directive))
    .join(';');
}

function freshNonce() {
  return randomBytes(16).toString('base64');
}

async function readAsset(root, path) {
  const full = normalize(join(root, path));
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    if (!(await stat(full)).isFile()) return null;
    return await readFile(full);
  } catch {
    return null;
  }
}

/**
 * Starts the server on 127.0.0.1 with a random port. `policy` overrides the policy file (tests of the
 * harness itself); `log` receives one line per request; `handle(req, res, url)` may answer a request
 * first (a stand-in service that also serves the page) and returns true when it did.
 */
export async function startPageServer({ root = DIST_DIR, policy, log, handle } = {}) {
  const rootDir = resolve(root);
  const base = policy ?? basePolicy();
  const served = [];
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      if (handle && (await handle(req, res, url))) return;
      let path = decodeURIComponent(url.pathname);
      if (path === '' || path === '/') path = '/index.html';
      let file = path;
      let body = await readAsset(rootDir, file);
      for (const candidate of [`${path}.html`, `${path}/index.html`, '/index.html']) {
        if (body) break;
        file = candidate;
        body = await readAsset(rootDir, file);
      }
      if (!body) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
        return;
      }
      const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
      if (file.endsWith('.html')) {
        const scriptNonce = freshNonce();
        const text = body
          .toString('utf8')
          .replaceAll(SCRIPT_NONCE_PLACEHOLDER, scriptNonce)
          .replaceAll(STYLE_NONCE_PLACEHOLDER, freshNonce());
        headers['Content-Security-Policy'] = pagePolicy(base, inlineScripts(text).map(scriptHash), scriptNonce);
        body = Buffer.from(text, 'utf8');
      }
      served.push(path);
      log?.(`${req.method} ${path} -> ${file}`);
      res.writeHead(200, headers).end(body);
    } catch (error) {
      res.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(error));
    }
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    served,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

/** A stand-in service's JSON answer, never cached; `headers` adds to it (CORS, say). */
export function sendJson(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers }).end(JSON.stringify(body));
}

/** The CORS answer of a fake API the page calls with a bearer key from its own origin. */
export function apiCors(req) {
  return {
    'Access-Control-Allow-Origin': req.headers.origin ?? '*',
    'Access-Control-Allow-Headers': 'authorization, content-type',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  };
}

/** A request's body as a stand-in records it: its JSON, null when empty, the text itself when not JSON. */
export async function readJsonBody(req) {
  // Decoded once as a whole: a character whose bytes are split across two reads stays one character.
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString('utf8');
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function distExists() {
  return existsSync(join(DIST_DIR, 'index.html'));
}
