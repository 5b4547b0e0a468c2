// Prints the conversation benchmarks as ratios against baselines measured in the same run:
//   node apps/web/scripts/bench.mjs   (or `make bench`)
// The TypeScript sources are bundled for Node first; the `diff` package is the line-diff baseline and
// `picomatch` the glob baseline, `eventsource-parser` the SSE baseline. The chat panel's open and streaming
// figures come from headless Chromium (scripts/bench-browser.mjs), and so do the welcome screen's start set
// (scripts/bench-start.mjs) and the page's work per agent step against the real daemon (scripts/bench-agent.mjs).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build } from 'vite';
import { diffArrays } from 'diff';
import picomatch from 'picomatch';
import { createParser } from 'eventsource-parser';
import { chatBrowserBench, printChatBrowserBench } from './bench-browser.mjs';
import { agentStepBench, printAgentStepBench } from './bench-agent.mjs';
import { printStartSetBench, startSetBench } from './bench-start.mjs';
import { spawnSync } from 'node:child_process';
import { resolve } from 'node:path';

const sseFixture = fileURLToPath(
  new URL('../src/shell/services/model/fixtures/provider-streams/05-deepseek-reasoning-content.sse', import.meta.url),
);
const outDir = mkdtempSync(join(tmpdir(), 'quor-bench-'));
try {
  // The benchmark modules, each bundled for Node on its own, all before the first timing.
  const modules = ['conversation', 'tools', 'model', 'chat'];
  for (const name of modules) {
    await build({
      configFile: false,
      logLevel: 'warn',
      build: {
        ssr: fileURLToPath(new URL(`../bench/${name}.ts`, import.meta.url)),
        outDir,
        emptyOutDir: false,
        target: 'node20',
        rolldownOptions: { output: { entryFileNames: `${name}-bench.mjs` } },
      },
    });
  }
  const [bench, toolsBench, modelBench, chatBench] = await Promise.all(
    modules.map((name) => import(pathToFileURL(join(outDir, `${name}-bench.mjs`)).href)),
  );
  const fmt = (n) => n.toFixed(2);

  const d = bench.diffBench(diffArrays);
  console.log(
    `line diff, 10k-line file, 5 % of lines changed (${d.changed} lines added or removed; ratio to diff.diffArrays on the same lines, measured in turn run by run; aim <= 1.0)`,
  );
  console.log(
    `  the diff worker's reply (default limits: the window after the common head, ${d.windowLines} lines, complete: ${d.workerComplete}) to diffArrays on that window: ${fmt(d.workerRatio)}  (${fmt(d.workerMs)} ms vs ${fmt(d.windowBaselineMs)} ms)`,
  );
  console.log(
    `  the same engine over the whole file (maxLines 20000, complete: ${d.exactComplete}, same counts: ${d.sameCounts}) to diffArrays on it: ${fmt(d.exactRatio)}  (${fmt(d.exactMs)} ms vs ${fmt(d.baselineMs)} ms)`,
  );

  const m = bench.markdownBench();
  console.log(
    `markdown streaming, ${m.chars} characters in ${m.tokens} tokens of 4 (ratio to one parse of the final text, measured in turn run by run; aim <= 3)`,
  );
  console.log(
    `  streaming parse (the live view's):           ${fmt(m.ratio)}  (${fmt(m.streamingMs)} ms vs ${fmt(m.oneParseMs)} ms)`,
  );
  console.log(
    `  incremental, whole text compared each token: ${fmt(m.incrementalRatio)}  (${fmt(m.incrementalMs)} ms)`,
  );
  console.log(`  whole text re-parsed on every token:         ${fmt(m.wholeRatio)}  (${fmt(m.wholeMs)} ms)`);

  const g = toolsBench.globBench((pattern) => picomatch.makeRe(pattern, { dot: true }));
  console.log(
    `glob, ${g.patterns} patterns over ${g.paths} paths, compiled and matched (ratio to picomatch.makeRe; aim <= 1.5)`,
  );
  console.log(
    `  globToRegExp: ${fmt(g.ratio)}  (${fmt(g.oursMs)} ms vs ${fmt(g.baselineMs)} ms); same answer for ${(g.agreement * 100).toFixed(1)} % of the pairs`,
  );

  const s = modelBench.sseBench(sseFixture, (chunks, onEvent) => {
    const parser = createParser({ onEvent: (e) => onEvent(e.data) });
    for (const chunk of chunks) parser.feed(chunk);
    parser.reset({ consume: true });
  });
  console.log(
    `SSE reading, a recorded stream of ${s.bytes} characters in reads of 97 (ratio to eventsource-parser; aim <= 1.5)`,
  );
  console.log(
    `  SseReader: ${fmt(s.ratio)}  (${fmt(s.oursMs)} ms vs ${fmt(s.baselineMs)} ms); ${s.events} events, same events: ${s.same}`,
  );

  const o = chatBench.openBench();
  console.log('chat panel, turns derived when a session opens (2000 turns to 40; the window renders 40; aim <= 2)');
  console.log(
    `  grouping, step classes and the window's blocks: ${fmt(o.ratio)}  (${fmt(o.largeMs)} ms vs ${fmt(o.smallMs)} ms)`,
  );

  printChatBrowserBench(await chatBrowserBench());
  printStartSetBench(await startSetBench());
  printAgentStepBench(await agentStepBench());

  // The host's web process against a bare WebKitGTK window, under a virtual display of its own.
  const root = fileURLToPath(new URL('../../..', import.meta.url));
  const memory = spawnSync(join(root, 'tests/host/run-isolated.sh'), [join(root, 'bench/memory.sh')], {
    env: { ...process.env, QUOR_BUILD_DIR: resolve(root, process.env.QUOR_BUILD ?? 'build') },
    encoding: 'utf8',
  });
  const report = memory.stdout.slice(Math.max(0, memory.stdout.indexOf('web process memory')));
  if (memory.status !== 0 || !report) throw new Error(`the memory benchmark failed: ${memory.stderr}`);
  process.stdout.write(report);
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
