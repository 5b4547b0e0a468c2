// Opens the served page in a fresh browser context and collects what a person would call broken:
// policy violations, console errors and uncaught page errors.
import { installFakeHost } from './bridge.mjs';

export const VENDOR_HOST = 'https://api.plenara.dev';
export const UPDATE_MANIFEST = 'https://relay.plenara.dev/updates/latest.json';

// A stand-in vendor service with a public model list, so a page that starts up reaches nothing outside the
// machine. Tests that need their own vendor answers route the host themselves (later routes win).
export async function routeVendorStandIn(context) {
  await context.route(`${VENDOR_HOST}/**`, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' },
      body: JSON.stringify({ object: 'list', data: [{ id: 'plenara-fast' }] }),
    }),
  );
  // The update checker asks at start; an old version means "no update", so nothing is shown.
  await context.route(UPDATE_MANIFEST, (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': '*' },
      body: JSON.stringify({ version: '0.0.1', notes: '', downloads: { archives: [] } }),
    }),
  );
}

export async function openPage(
  browser,
  baseUrl,
  { path = '/', host, reducedMotion = 'no-preference', viewport, storage, userAgent, init } = {},
) {
  const context = await browser.newContext({
    viewport: viewport ?? { width: 1440, height: 900 },
    reducedMotion,
    ...(userAgent ? { userAgent } : {}),
  });
  await routeVendorStandIn(context);
  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.addInitScript(() => {
    window.__quorViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__quorViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
  if (storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__quor-storage-seeded')) return;
      sessionStorage.setItem('__quor-storage-seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  if (host) await installFakeHost(page, host);
  if (init) await page.addInitScript(init);
  await page.goto(baseUrl + path);
  return {
    page,
    context,
    consoleErrors,
    pageErrors,
    violations: () => page.evaluate(() => window.__quorViolations ?? []),
    close: () => context.close(),
  };
}

/**
 * Opens the command palette with Ctrl+K and waits until its search field has the focus: the palette takes the
 * keys from then on, a moment after it shows, so typing before that would go to the page beneath.
 */
export async function openPalette(page) {
  await page.keyboard.press('Control+KeyK');
  const palette = page.getByRole('dialog', { name: 'Команды' });
  await palette.waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Поиск команд');
  return palette;
}
