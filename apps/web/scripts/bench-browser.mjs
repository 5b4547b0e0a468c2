// The chat panel in headless Chromium (Debian's, through playwright-core): how long a 2000-turn session
// takes to open against a 40-turn one, and how long each frame's update takes while an answer streams
// into the 2000-turn session. Measured by the page with the performance timeline; run by `make bench`.
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../../tests/e2e/lib/browser.mjs';
import { buildHarness } from '../../../tests/e2e/lib/harness.mjs';
import { startPageServer } from '../../../tests/e2e/lib/server.mjs';

const HARNESS = fileURLToPath(new URL('../bench/chat-open', import.meta.url));
const ROUNDS = 5;
const FRAME_MS = 1000 / 60;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};
const fmt = (n) => n.toFixed(2);

export async function chatBrowserBench() {
  const harness = await buildHarness(HARNESS);
  let server;
  let browser;
  try {
    server = await startPageServer({ root: harness.outDir });
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    const open = async (turns) => {
      await page.goto(server.url);
      await page.waitForFunction(() => 'quorBench' in window);
      return page.evaluate((n) => window.quorBench.open(n), turns);
    };
    const times = { 40: [], 2000: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const turns of [40, 2000]) times[turns].push((await open(turns)).ms);
    }
    const streamed = {};
    let cards = 0;
    for (const turns of [40, 2000]) {
      cards = (await open(turns)).cards;
      const { updates, intervals } = await page.evaluate(() => window.quorBench.stream(240, 6));
      streamed[turns] = {
        updateP95: percentile(updates, 0.95),
        updateMax: Math.max(...updates),
        intervalP95: percentile(intervals, 0.95),
        slowFrames: intervals.filter((ms) => ms > FRAME_MS * 1.5).length,
        frames: intervals.length,
      };
    }
    await context.close();
    return { small: median(times[40]), large: median(times[2000]), cards, streamed };
  } finally {
    await browser?.close();
    await server?.close();
    harness.remove();
  }
}

export function printChatBrowserBench(r) {
  console.log(`chat panel in Chromium, a session opened (2000 turns to 40; the window renders ${r.cards}; aim <= 2)`);
  console.log(`  open, median of ${ROUNDS}: ${fmt(r.large / r.small)}  (${fmt(r.large)} ms vs ${fmt(r.small)} ms)`);
  console.log(
    `an answer streamed, ${r.streamed[2000].frames} frames of 6 characters (aim: every frame under 16 ms; the 40-turn session for comparison)`,
  );
  for (const turns of [2000, 40]) {
    const f = r.streamed[turns];
    console.log(
      `  ${turns} turns: update per frame p95 ${fmt(f.updateP95)} ms, max ${fmt(f.updateMax)} ms; frame interval p95 ${fmt(f.intervalP95)} ms, ${f.slowFrames} frames over 1.5 frames`,
    );
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) printChatBrowserBench(await chatBrowserBench());
