// `npm run e2e`: builds the page when dist/ is missing, then runs every *.test.mjs here with node's test runner.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { distExists, REPO_ROOT } from './lib/server.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));

if (!distExists() || process.env.QUOR_E2E_REBUILD === '1') {
  const build = spawnSync('npm', ['run', 'build'], { cwd: REPO_ROOT, stdio: 'inherit' });
  if (build.status !== 0) process.exit(build.status ?? 1);
}

const files = readdirSync(here)
  .filter((name) => name.endsWith('.test.mjs'))
  .sort()
  .map((name) => join(here, name));
const only = process.argv.slice(2);
const selected = only.length ? files.filter((f) => only.some((o) => f.includes(o))) : files;
const result = spawnSync(process.execPath, ['--test', '--test-reporter=spec', '--test-concurrency=4', ...selected], {
  stdio: 'inherit',
});
process.exit(result.status ?? 1);
