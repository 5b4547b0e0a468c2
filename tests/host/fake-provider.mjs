// The scripted OpenAI-compatible provider of the browser suites (tests/e2e/lib/provider.mjs), run as a
// process for the host tests:
//   node fake-provider.mjs SCRIPTS.json KEY PORT_FILE REQUEST_LOG
// SCRIPTS.json is { model, scripts: [{ match, turns }] }; every request must carry KEY. A request without
// tools (a session title) gets a short text. Every request is appended to REQUEST_LOG as one JSON line,
// the key cut out, and the port is written to PORT_FILE once the provider listens.
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { scriptedReplies, startFakeProvider } from '../e2e/lib/provider.mjs';

const [scriptsFile, key, portFile, requestLog] = process.argv.slice(2);
const { model, scripts } = JSON.parse(readFileSync(scriptsFile, 'utf8'));

const provider = await startFakeProvider({
  key,
  models: [model],
  reply: scriptedReplies(scripts, { untooled: { text: 'Заметки проекта' } }),
  onRequest: ({ method, path, keyed, body }) =>
    appendFileSync(requestLog, JSON.stringify({ method, path, keyed, body }) + '\n'),
});
writeFileSync(portFile, new URL(provider.url).port);
process.on('SIGTERM', () => void provider.close().then(() => process.exit(0)));
