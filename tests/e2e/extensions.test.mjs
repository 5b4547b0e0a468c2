// The extensions hub in a real browser: the page is built with a market key made for this run, a fake
// market host serves the catalogue and the artifacts, and a stand-in daemon that serves the page records
// what it is asked to install. A good signature installs the very bytes; a tampered artifact and a
// signature by another key post nothing; the MCP form refuses a plain-HTTP address off this machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { launchBrowser } from './lib/browser.mjs';
import { readJsonBody, REPO_ROOT, sendJson, startPageServer } from './lib/server.mjs';
import { bootstrapAnswer, DAEMON_ROUTES } from './lib/daemon.mjs';
import { openPage } from './lib/page.mjs';

const MARKET_HOST = 'https://market.plenara.dev';
const TOKEN = randomBytes(16).toString('hex');

/** A minisign signer for a key pair that lives only in this process. */
function makeSigner() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const keyId = randomBytes(8);
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(12);
  return {
    publicKey: Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64'),
    sign(data, id = keyId) {
      const sig = sign(null, createHash('blake2b512').update(data).digest(), privateKey);
      const comment = 'timestamp:1766000000';
      const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
      return `untrusted comment: test signature\n${Buffer.concat([Buffer.from('ED'), id, sig]).toString('base64')}\ntrusted comment: ${comment}\n${global.toString('base64')}\n`;
    },
  };
}

const signer = makeSigner();
// Larger than one base64 slice, so the page's slicing is part of what is compared.
const artifact = randomBytes(100_000);
const digest = createHash('sha256').update(artifact).digest('hex');

let browser;
let outDir;
let market;
let page0;
let installed = [];
const posts = [];
let catalogItems = [];

// The daemon: the bootstrap, the installed list, an empty server list and the changes it records.
async function daemon(req, res, url) {
  const path = url.pathname;
  if (req.method === 'POST' && path === '/daemon/bootstrap') {
    sendJson(res, 200, bootstrapAnswer(page0.url, TOKEN));
    return true;
  }
  if (!DAEMON_ROUTES.test(path)) return false;
  if (req.method === 'POST') posts.push({ path, token: req.headers['x-quor-token'] ?? null, body: await readJsonBody(req) });
  if (req.method === 'GET' && path === '/market/installed') sendJson(res, 200, { installed });
  else if (req.method === 'GET' && path === '/mcp/servers') sendJson(res, 200, { servers: [] });
  else if (req.method === 'POST' && path === '/market/install-remote') {
    installed = [{ id: 'notes', kind: 'skill', version: '1.0.0', sha256: digest, installed_at: '2026-12-19T10:00:00Z' }];
    sendJson(res, 200, { ok: true });
  } else if (req.method === 'POST' && path === '/skills/reload') sendJson(res, 200, { skills: [] });
  else sendJson(res, 404, { error: `no such endpoint: ${path}`, code: 'NOT_FOUND' });
  return true;
}

// The market's file host on loopback: the genuine artifact, and a tampered copy under another name.
async function files(req, res, url) {
  const cors = { 'Access-Control-Allow-Origin': '*' };
  if (url.pathname === '/a/notes.zip') res.writeHead(200, { 'Content-Type': 'application/zip', ...cors }).end(artifact);
  else if (url.pathname === '/a/tampered.zip') res.writeHead(200, { 'Content-Type': 'application/zip', ...cors }).end(Buffer.concat([artifact.subarray(1), Buffer.from('!')]));
  else sendJson(res, 404, { error: 'missing' }, cors);
  return true;
}

before(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'quor-extensions-'));
  process.env.VITE_QUOR_MARKET_PUBLIC_KEY = signer.publicKey;
  await build({ root: join(REPO_ROOT, 'apps', 'web'), logLevel: 'warn', build: { outDir, emptyOutDir: true } });
  delete process.env.VITE_QUOR_MARKET_PUBLIC_KEY;
  page0 = await startPageServer({ root: outDir, handle: daemon });
  market = await startPageServer({ handle: files });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await page0?.close();
  await market?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

const item = (extra = {}) => ({
  id: 'notes',
  kind: 'skill',
  name: 'notes',
  display_name: 'Release notes',
  version: '1.0.0',
  size: artifact.length,
  sha256: digest,
  download_url: `${market.url}/a/notes.zip`,
  signature: signer.sign(artifact),
  ...extra,
});

async function openHub(items) {
  catalogItems = items;
  installed = [];
  posts.length = 0;
  const view = await openPage(browser, page0.url, { storage: { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' } });
  await view.context.route(`${MARKET_HOST}/v1/market/catalog`, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: JSON.stringify({ items: catalogItems }) }),
  );
  const { page } = view;
  await page.locator('.app-frame').waitFor({ timeout: 20000 });
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quorbench:open-settings', { detail: { section: 'extensions' } })));
  const settings = page.getByRole('dialog', { name: 'Настройки' });
  await settings.getByRole('heading', { name: 'Интеграции', level: 2 }).waitFor({ timeout: 15000 });
  return { view, page, settings };
}

async function catalogCard(page, settings) {
  await settings.getByRole('button', { name: 'Открыть', exact: true }).click();
  const hub = page.getByRole('dialog', { name: 'Расширения' });
  const card = hub.locator('li[data-item="notes"]');
  await card.waitFor({ timeout: 15000 });
  return { hub, card };
}

test('a good signature installs exactly the downloaded bytes and the card shows it installed', async () => {
  const { view, page, settings } = await openHub([item()]);
  try {
    const { card } = await catalogCard(page, settings);
    await card.getByRole('button', { name: 'Установить' }).click();
    await card.getByText('Установлено, список навыков обновлён').waitFor({ timeout: 15000 });
    await card.getByText('Установлено', { exact: true }).first().waitFor();
    assert.equal(await card.getByRole('button', { name: 'Установлено' }).isDisabled(), true);
    const install = posts.find((p) => p.path === '/market/install-remote');
    assert.ok(install, 'the daemon got the install');
    assert.equal(install.token, TOKEN);
    assert.ok(Buffer.from(install.body.artifact_base64, 'base64').equals(artifact));
    assert.equal(install.body.item.sha256, digest);
    assert.deepEqual(view.pageErrors, []);
  } finally {
    await view.context.close();
  }
});

test('a tampered artifact is refused with the checksum text and nothing is posted', async () => {
  const { view, page, settings } = await openHub([item({ download_url: `${market.url}/a/tampered.zip` })]);
  try {
    const { card } = await catalogCard(page, settings);
    await card.getByRole('button', { name: 'Установить' }).click();
    await card.getByText('Файл повреждён или подменён: контрольная сумма не совпала — установка отменена').waitFor({ timeout: 15000 });
    assert.deepEqual(posts.map((p) => p.path), []);
  } finally {
    await view.context.close();
  }
});

test('a signature under another key id is refused with the signature text', async () => {
  const { view, page, settings } = await openHub([item({ signature: signer.sign(artifact, randomBytes(8)) })]);
  try {
    const { card } = await catalogCard(page, settings);
    await card.getByRole('button', { name: 'Установить' }).click();
    await card.getByText('Подпись не совпала: файл подписан не нашим ключом — установка отменена').waitFor({ timeout: 15000 });
    assert.deepEqual(posts.map((p) => p.path), []);
  } finally {
    await view.context.close();
  }
});

test('the MCP form refuses a plain-HTTP address on another machine', async () => {
  const { view, page, settings } = await openHub([]);
  try {
    await settings.getByRole('button', { name: 'MCP', exact: false }).first().click();
    const hub = page.getByRole('dialog', { name: 'Расширения' });
    await hub.getByText('MCP-серверы не настроены').waitFor({ timeout: 15000 });
    await hub.getByText('Добавить сервер').click();
    await hub.getByLabel('Имя сервера').fill('web');
    await hub.getByRole('combobox', { name: 'Транспорт' }).click();
    await page.getByRole('option', { name: 'HTTP' }).click();
    await hub.getByLabel('URL').fill('http://192.168.1.5:8080');
    await hub.getByRole('button', { name: 'Добавить', exact: true }).click();
    await hub.getByText('URL: https://… либо http://localhost (локальный сервер)').waitFor();
    assert.deepEqual(posts.map((p) => p.path), []);
  } finally {
    await view.context.close();
  }
});
