// Keeps the start page's inline blocks byte for byte: the host hashes the two inline scripts of
// dist/index.html for the page's script policy, and the splash style is written by hand.
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Plugin } from 'vite';

const INLINE_BLOCK = /<(script|style)(\s[^>]*)?>([\s\S]*?)<\/\1>/g;

/** Inline (source-less) script and style blocks of an HTML text, in document order. */
export function inlineBlocks(html: string): string[] {
  const blocks: string[] = [];
  for (const match of html.matchAll(INLINE_BLOCK)) {
    const attrs = match[2] ?? '';
    if (/\ssrc\s*=/.test(attrs)) continue;
    blocks.push(match[0]);
  }
  return blocks;
}

/** The text of each inline classic script, in document order (what the host hashes). */
export function inlineScriptTexts(html: string): string[] {
  const texts: string[] = [];
  for (const match of html.matchAll(INLINE_BLOCK)) {
    const attrs = match[2] ?? '';
    if (match[1] !== 'script' || /\ssrc\s*=/.test(attrs)) continue;
    texts.push(match[3] ?? '');
  }
  return texts;
}

const marker = (i: number) => `<!--quor-start-page-block-${i}-->`;

export function keepStartPageInline(): Plugin {
  let stash: string[] = [];
  let outDir = '';
  let sourcePath = '';
  return {
    name: 'quor-start-page-inline',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
      sourcePath = join(config.root, 'index.html');
    },
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        stash = inlineBlocks(html);
        let i = 0;
        return html.replace(INLINE_BLOCK, (block, _tag, attrs: string | undefined) =>
          /\ssrc\s*=/.test(attrs ?? '') ? block : marker(i++),
        );
      },
    },
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        const page = bundle['index.html'];
        if (!page || page.type !== 'asset') return;
        let html = String(page.source);
        stash.forEach((block, i) => {
          html = html.replace(marker(i), () => block);
        });
        page.source = html;
      },
    },
    closeBundle() {
      const built = inlineScriptTexts(readFileSync(join(outDir, 'index.html'), 'utf8'));
      const source = inlineScriptTexts(readFileSync(sourcePath, 'utf8'));
      if (built.length !== 2 || built.some((text, i) => text !== source[i])) {
        throw new Error('dist/index.html: the inline scripts differ from index.html; the host hashes them');
      }
    },
  };
}
