// The set-up most browser suites share: the shipped page served on loopback and one browser for the
// whole file, both closed after its last test. QUOR_E2E_DIST points at another build of the page (a
// developer's own tree); the default is dist/.
import { before, after } from 'node:test';
import { launchBrowser } from './browser.mjs';
import { startPageServer } from './server.mjs';

/**
 * Registers the file's hooks and returns what its tests use once they run: `browser` and the page's `url`.
 * `handle` answers requests before the page does (a stand-in daemon that also serves the page).
 */
export function shippedPageSuite({ handle } = {}) {
  const suite = { browser: null, url: '' };
  let server;
  before(async () => {
    server = await startPageServer({ root: process.env.QUOR_E2E_DIST || undefined, handle });
    suite.url = server.url;
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await server?.close();
  });
  return suite;
}
