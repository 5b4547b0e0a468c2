// A small test page built as a production bundle, the way the shipped page is built, into a temporary
// folder: the end-to-end suites' harnesses (a folder holding main.tsx, or main.ts for a page without React)
// and the browser benchmarks. A harness folder holds only its entry: the page around it is written here.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import react from '@vitejs/plugin-react';

const HARNESS_DIR = fileURLToPath(new URL('../harness', import.meta.url));

function harnessPage(title, withReact) {
  const mount = withReact ? '    <div id="root"></div>\n' : '';
  return `<!doctype html>
<html lang="ru">
  <head>
    <meta charset="utf-8" />
    <title>${title}</title>
  </head>
  <body>
${mount}    <script type="module" src="./main.${withReact ? 'tsx' : 'ts'}"></script>
  </body>
</html>
`;
}

// Hands Vite the written page as if it were the folder's index.html.
function writtenPage(file, html) {
  return {
    name: 'quor-harness-page',
    enforce: 'pre',
    resolveId: (id) => (id === file ? file : null),
    load: (id) => (id === file ? html : null),
  };
}

/**
 * Builds a harness: `name` is a folder of tests/e2e/harness, or an absolute folder. With `title` the page
 * is written here (a React page mounted on #root unless `react` is false); without it the folder's own
 * index.html is the page. Returns the output folder and `remove()`, which deletes it.
 */
export async function buildHarness(name, { title, react: withReact = true } = {}) {
  const root = resolve(HARNESS_DIR, name);
  const page = join(root, 'index.html');
  const outDir = mkdtempSync(join(tmpdir(), `quor-${basename(root)}-harness-`));
  try {
    await build({
      root,
      configFile: false,
      logLevel: 'warn',
      plugins: [...(title ? [writtenPage(page, harnessPage(title, withReact))] : []), ...(withReact ? [react()] : [])],
      build: {
        outDir,
        emptyOutDir: true,
        target: 'es2022',
        // As in the shipped build: every asset is a file of its own, none inlined into the bundle.
        assetsInlineLimit: 0,
        modulePreload: { polyfill: false },
        // Harness bundles are not shipped; their size is no warning.
        chunkSizeWarningLimit: 1e6,
        rolldownOptions: { input: page },
      },
    });
  } catch (error) {
    rmSync(outDir, { recursive: true, force: true });
    throw error;
  }
  return { outDir, remove: () => rmSync(outDir, { recursive: true, force: true }) };
}
