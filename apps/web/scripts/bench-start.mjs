// The welcome screen's start set: the JS and CSS of the shipped page (dist/) that load before the welcome
// screen shows, fonts apart, in gzip bytes. What the start page itself names (its script, the module preloads
// and the style sheets, which load before the first render); what headless Chromium has loaded once the
// welcome screen (the sign-in screen's welcome view, "Добро пожаловать в QuorBench", on a first start) is on
// screen, with the lazy chunks it needed on top; and, for comparison, what a returning guest's first screen
// (the empty conversation, "Что делаем?") has loaded once it shows. Run by `make bench`.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { launchBrowser } from '../../../tests/e2e/lib/browser.mjs';
import { openPage } from '../../../tests/e2e/lib/page.mjs';
import { DIST_DIR, distExists, startPageServer } from '../../../tests/e2e/lib/server.mjs';

const AIM_KB = 200;
const WELCOME_TEXT = 'Добро пожаловать в QuorBench';
const EMPTY_CHAT_TEXT = 'Что делаем?';
// A guest past the sign-in choice and the tour: the first thing shown is the empty conversation.
const GUEST = { 'quorbench.entry-choice': 'guest', 'quorbench.onboarding-complete': '1' };

const isCode = (path) => /\.(js|css)$/.test(path) && !path.startsWith('/fonts/');

function sizes(root, paths) {
  let raw = 0;
  let gzip = 0;
  for (const path of paths) {
    const bytes = readFileSync(join(root, path));
    raw += bytes.length;
    gzip += gzipSync(bytes).length;
  }
  return { files: paths.length, raw, gzip };
}

/** The assets the start page names: its module script, the module preloads and the style sheets. */
export function namedStartSet(root = DIST_DIR) {
  const html = readFileSync(join(root, 'index.html'), 'utf8');
  const paths = new Set();
  for (const m of html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="([^"]+)"[^>]*>/g)) {
    const tag = m[0];
    const path = m[1];
    if (!isCode(path)) continue;
    if (tag.startsWith('<script') || /rel="(modulepreload|stylesheet)"/.test(tag)) paths.add(path);
  }
  return sizes(root, [...paths]);
}

export async function startSetBench(root = DIST_DIR) {
  if (!distExists()) throw new Error('the page is not built (npm run build --workspace apps/web)');
  const named = namedStartSet(root);
  const server = await startPageServer({ root });
  const browser = await launchBrowser();
  // The code and style sheets loaded once the heading `name` shows, in a fresh context with `storage`.
  const loadedBy = async (name, storage) => {
    const view = await openPage(browser, server.url, { storage });
    try {
      await view.page.getByRole('heading', { name }).waitFor({ timeout: 20000 });
      const loaded = await view.page.evaluate(() =>
        performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname),
      );
      return sizes(root, [...new Set(loaded)].filter(isCode));
    } finally {
      await view.close();
    }
  };
  try {
    return { named, shown: await loadedBy(WELCOME_TEXT, {}), guest: await loadedBy(EMPTY_CHAT_TEXT, GUEST) };
  } finally {
    await browser.close();
    await server.close();
  }
}

export function printStartSetBench(r) {
  const kb = (n) => (n / 1000).toFixed(1);
  console.log(`welcome screen start set, JS and CSS in gzip kB, fonts apart (aim <= ${AIM_KB} kB)`);
  console.log(
    `  named by the start page (script, module preloads, style sheets): ${kb(r.named.gzip)} kB  (${r.named.files} files, ${kb(r.named.raw)} kB raw)`,
  );
  console.log(
    `  loaded once the welcome screen shows, in Chromium:               ${kb(r.shown.gzip)} kB  (${r.shown.files} files, ${kb(r.shown.raw)} kB raw)`,
  );
  console.log(
    `  for comparison, loaded once a guest's empty conversation shows:  ${kb(r.guest.gzip)} kB  (${r.guest.files} files, ${kb(r.guest.raw)} kB raw)`,
  );
}

if (process.argv[1] === fileURLToPath(import.meta.url)) printStartSetBench(await startSetBench());
