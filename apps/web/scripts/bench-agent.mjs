// The page's work per agent step: the shipped page (dist/) in headless Chromium, the real `quor` daemon and an
// instant fake provider, a task of 30 sequential file reads. The provider answers each chat at once with the
// next read_file call; the figure is the gap between the provider finishing one answer and the page's next chat
// request reaching it (what the page and the daemon spend on one step). Run by `make bench`; needs the page
// built and `quor` (QUOR_BIN, else $QUOR_BUILD/quor, else build/quor).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../../tests/e2e/lib/browser.mjs';
import { bootstrapAnswer } from '../../../tests/e2e/lib/daemon.mjs';
import { openPage } from '../../../tests/e2e/lib/page.mjs';
import { fakeProvider, guestWithProvider } from '../../../tests/e2e/lib/provider.mjs';
import { REPO_ROOT, distExists, sendJson, startPageServer } from '../../../tests/e2e/lib/server.mjs';

const READS = 30;
const ROUNDS = 3;
const PROMPT = 'Прочитай по очереди все файлы проекта';
const FLOOR_PATH = '/__bench-floor';

export function quorBinary() {
  if (process.env.QUOR_BIN) return resolve(process.env.QUOR_BIN);
  return resolve(REPO_ROOT, process.env.QUOR_BUILD ?? 'build', 'quor');
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length % 2
    ? sorted[(sorted.length - 1) / 2]
    : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// The daemon shares its answers only with the app's origins and those named in QUOR_UI_ORIGINS: the page servers.
async function startQuor(workspace, home, token, origins) {
  const port = await freePort();
  const child = spawn(quorBinary(), [workspace, '--home', home, '--port', String(port)], {
    env: { ...process.env, QUOR_DAEMON_TOKEN: token, QUOR_UI_ORIGINS: origins.join(',') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i += 1) {
    if (child.exitCode !== null) break;
    try {
      if ((await fetch(`${url}/health`)).ok) return { url, child };
    } catch {
      /* not up yet */
    }
    await sleep(50);
  }
  child.kill('SIGTERM');
  throw new Error(`quor did not start: ${stderr.trim()}`);
}

/**
 * One task in a fresh browser context: `READS` chats answered each with a read_file call, then an answer.
 * Returns the gaps (ms) between the end of one tooled answer and the arrival of the next tooled chat.
 */
async function oneTask(browser, pageUrl, workspace, provider, profile = null, record = null) {
  const view = await openPage(browser, pageUrl, { storage: guestWithProvider(pageUrl, { path: workspace }) });
  try {
    const field = view.page.getByRole('textbox', { name: 'Задача для агента' });
    await field.waitFor({ timeout: 20000 });
    // The start page's splash covers the page for its first second, its drawing repainting every frame; a
    // person types once it has gone, so the steps are measured from then.
    await view.page.locator('#quor-splash').waitFor({ state: 'detached', timeout: 20000 });
    // The vendor stand-ins answer the start; with a route in place the browser holds every request of the page
    // until this process lets it go, a wait the app never has, so the steps are measured without them. Nothing
    // of the task may then leave the machine.
    await view.context.unrouteAll({ behavior: 'wait' });
    const outside = [];
    view.page.on('request', (request) => {
      if (!/^http:\/\/127\.0\.0\.1[:/]/.test(request.url())) outside.push(request.url());
      // The task's own reads (the header reads .git/HEAD besides).
      const url = new URL(request.url());
      if (record && url.pathname === '/tools/read_file' && /^f\d+\.txt$/.test(url.searchParams.get('path') ?? ''))
        record.reads.push({ url: request.url(), headers: request.headers() });
    });
    provider.reset();
    const cdp = profile ? await view.context.newCDPSession(view.page) : null;
    const tracing = profile?.endsWith('.json');
    if (tracing)
      await browser.startTracing(view.page, {
        path: profile,
        categories: [
          'devtools.timeline',
          'disabled-by-default-devtools.timeline',
          'blink.user_timing',
          'netlog',
          'loading',
        ],
      });
    else if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
      await cdp.send('Profiler.start');
    }
    await field.fill(PROMPT);
    await field.press('Enter');
    // Looking for the answer polls the page; it starts once the provider has sent the last answer, so the
    // steps run without it, as the floor's do.
    const timeout = new Promise((ok) => setTimeout(ok, 60000).unref());
    await Promise.race([provider.answered(), timeout]);
    await view.page
      .getByText('Все файлы прочитаны.')
      .first()
      .waitFor({ timeout: 60000 })
      .catch(async (error) => {
        // What the page shows instead, for the one who reads the failure.
        const shown = await view.page.evaluate(() => document.body.innerText.slice(-600));
        throw new Error(`the task did not finish (${error.message.split('\n')[0]}); the page ends with: ${shown}`);
      });
    if (tracing) await browser.stopTracing();
    else if (cdp) writeFileSync(profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    if (view.pageErrors.length) throw new Error(`page errors: ${view.pageErrors.join('; ')}`);
    if (outside.length) throw new Error(`the task reached outside the machine: ${outside.join(', ')}`);
    return provider.gaps();
  } finally {
    await view.close();
  }
}

/**
 * The browser's own floor for the same steps: a bare page of the same origin, in a fresh context of the same
 * browser, sends the chat requests the page sent (their bodies and headers as recorded), reads each answer to
 * its end, then makes the read_file GET the page made (its URL and headers: the token, so the preflight too),
 * and goes on with the next chat. The gaps are taken by the same provider marks: what is left of the page's
 * figure over this one is the page's own work.
 */
async function floorTask(browser, pageUrl, recorded, provider) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${pageUrl}${FLOOR_PATH}`);
    provider.reset();
    await page.evaluate(async ({ chats, reads }) => {
      const drain = async (response) => {
        const reader = response.body.getReader();
        for (;;) if ((await reader.read()).done) return;
      };
      for (let i = 0; i < chats.length; i += 1) {
        await drain(
          await fetch('/v1/chat/completions', { method: 'POST', headers: chats[i].headers, body: chats[i].body }),
        );
        if (reads[i]) await (await fetch(reads[i].url, { headers: reads[i].headers })).text();
      }
    }, recorded);
    return provider.gaps();
  } finally {
    await context.close();
  }
}

export async function agentStepBench() {
  if (!distExists()) throw new Error('the page is not built (npm run build --workspace apps/web)');
  if (!existsSync(quorBinary())) throw new Error(`no quor at ${quorBinary()} (build it, or set QUOR_BIN)`);
  const root = mkdtempSync(join(tmpdir(), 'quor-agent-bench-'));
  const workspace = join(root, 'project');
  const home = join(root, 'home');
  mkdirSync(workspace);
  mkdirSync(home);
  for (let i = 0; i < READS; i += 1) {
    writeFileSync(join(workspace, `f${String(i).padStart(2, '0')}.txt`), `строка ${i}\n`.repeat(20));
  }
  // Each tooled chat asks for the next file, counted by the tool results it already holds.
  const reply = (chat) => {
    if (!Array.isArray(chat.tools) || chat.tools.length === 0) return { text: 'Чтение файлов' };
    const done = (chat.messages ?? []).filter((m) => m.role === 'tool').length;
    if (done >= READS) {
      lastAnswer.sent();
      return { text: 'Все файлы прочитаны.' };
    }
    const path = `f${String(done).padStart(2, '0')}.txt`;
    return { calls: [{ id: `call_${done}`, name: 'read_file', arguments: { path } }] };
  };
  const fake = fakeProvider({ reply });
  let marks = [];
  const answerWait = () => {
    let sent;
    const answered = new Promise((ok) => (sent = ok));
    return { sent, answered };
  };
  let lastAnswer = answerWait();
  const provider = {
    reset: () => {
      marks = [];
      lastAnswer = answerWait();
    },
    answered: () => lastAnswer.answered,
    gaps: () => {
      const gaps = [];
      for (let i = 1; i < marks.length; i += 1) {
        if (marks[i - 1].finished !== null) gaps.push(marks[i].arrived - marks[i - 1].finished);
      }
      return gaps;
    },
  };
  const token = randomBytes(16).toString('hex');
  let quor = null;
  // The first task's tooled chats as they came (body and the headers a fetch may set), replayed by the floor.
  let recording = null;
  const handle = async (req, res, url) => {
    if (req.method === 'GET' && url.pathname === FLOOR_PATH) {
      res
        .writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' })
        .end('<!doctype html><title>floor</title>');
      return true;
    }
    if (req.method === 'POST' && url.pathname === '/daemon/bootstrap') {
      sendJson(res, 200, bootstrapAnswer(quor.url, token));
      return true;
    }
    if (req.method === 'POST' && url.pathname === '/v1/chat/completions') {
      const arrived = performance.now();
      let tooled = false;
      let raw = '';
      // The provider sets the stream's encoding: the pieces may come as texts.
      req.on('data', (c) => (raw += typeof c === 'string' ? c : c.toString('utf8')));
      req.on('end', () => {
        try {
          const body = JSON.parse(raw);
          tooled = Array.isArray(body.tools) && body.tools.length > 0;
          if (tooled && recording) {
            const headers = { 'content-type': req.headers['content-type'] ?? 'application/json' };
            if (req.headers.authorization) headers.authorization = req.headers.authorization;
            recording.chats.push({ body: raw, headers });
          }
        } catch {
          /* the provider answers it */
        }
      });
      const mark = { arrived, finished: null };
      res.on('finish', () => {
        if (!tooled) return;
        mark.finished = performance.now();
        marks.push(mark);
      });
    }
    return fake.handle(req, res);
  };
  // The shipped page, and with QUOR_BENCH_DIST_B a second build measured in turn with it, task by task (the
  // figures of a lever: the build before it against the build with it). QUOR_BENCH_DIST replaces the first
  // (an unminified build for reading a profile).
  const roots = [process.env.QUOR_BENCH_DIST || undefined, process.env.QUOR_BENCH_DIST_B].filter(
    (root, i) => i === 0 || root,
  );
  const servers = [];
  let browser;
  try {
    for (const root of roots) servers.push(await startPageServer({ root, handle }));
    quor = await startQuor(
      workspace,
      home,
      token,
      servers.map((server) => server.url),
    );
    browser = await launchBrowser();
    // The first task of each warms the daemon's and the browser's caches; the rest are measured. The first
    // one's requests are kept for the floor.
    const recorded = { chats: [], reads: [] };
    for (const server of servers) {
      recording = server === servers[0] ? recorded : null;
      await oneTask(browser, server.url, workspace, provider, null, recording);
      recording = null;
    }
    if (recorded.chats.length !== READS + 1 || recorded.reads.length !== READS)
      throw new Error(
        `the floor needs the task's requests: ${recorded.chats.length} chats, ${recorded.reads.length} reads`,
      );
    await floorTask(browser, servers[0].url, recorded, provider);
    const runs = servers.map(() => ({ gaps: [], perTask: [] }));
    const floor = { gaps: [], perTask: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
      const bare = await floorTask(browser, servers[0].url, recorded, provider);
      if (bare.length !== READS) throw new Error(`the floor made ${bare.length} steps instead of ${READS}`);
      floor.gaps.push(...bare);
      floor.perTask.push(median(bare));
      for (let i = 0; i < servers.length; i += 1) {
        const task = await oneTask(browser, servers[i].url, workspace, provider);
        if (task.length !== READS) throw new Error(`a task made ${task.length} steps instead of ${READS}`);
        runs[i].gaps.push(...task);
        runs[i].perTask.push(median(task));
      }
    }
    // QUOR_BENCH_PROFILE=file.cpuprofile: one more task with the page's CPU profile saved (not counted); a file
    // ending in .json gets a timeline trace instead.
    if (process.env.QUOR_BENCH_PROFILE)
      await oneTask(browser, servers[0].url, workspace, provider, process.env.QUOR_BENCH_PROFILE);
    const figures = (run) => ({
      median: median(run.gaps),
      p90: [...run.gaps].sort((a, b) => a - b)[Math.floor(run.gaps.length * 0.9)],
      perTask: run.perTask,
    });
    return {
      reads: READS,
      rounds: ROUNDS,
      builds: runs.map((run, i) => ({ build: roots[i] ?? 'dist/', ...figures(run) })),
      floor: figures(floor),
    };
  } finally {
    fake.close();
    await browser?.close();
    for (const server of servers) await server.close();
    quor?.child.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  }
}

export function printAgentStepBench({ reads, rounds, builds, floor }) {
  const fmt = (n) => n.toFixed(2);
  const line = (r) => `median: ${fmt(r.median)} ms (p90 ${fmt(r.p90)} ms; per task ${r.perTask.map(fmt).join(', ')})`;
  // Which build a line is of, when two are measured in turn.
  const which = (r) => (builds.length > 1 ? ` (${r.build})` : '');
  console.log(
    `agent steps, the shipped page in Chromium, the real quor and an instant provider: a task of ${reads} sequential reads, ${rounds} tasks (aim <= 8 ms)`,
  );
  for (const r of builds)
    console.log(`  provider's answer finished -> the page's next chat reaching it${which(r)}, ${line(r)}`);
  console.log(
    `  the browser's floor, the same requests from a bare page (measured in turn with the first), ${line(floor)}`,
  );
  for (const r of builds)
    console.log(`  the page's own work per step${which(r)}, median over the floor: ${fmt(r.median - floor.median)} ms`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) printAgentStepBench(await agentStepBench());
