// A scripted OpenAI-compatible provider on loopback for the host tests.
//   node fake-provider.mjs SCRIPTS.json KEY PORT_FILE REQUEST_LOG
// GET /v1/models lists the scripted model; POST /v1/chat/completions streams the next turn of the script
// whose `match` text occurs in the latest user message that holds any script's match. The turn is the
// number of assistant messages after that message, so a retried request gets the same turn again. A turn
// is { text?, calls?: [{ name, arguments }], slow?: true }: a slow turn streams one piece every second and
// never ends by itself. A request without tools (a session title) gets a short text. Every request is
// appended to REQUEST_LOG as one JSON line, the key cut out.
import { createServer } from 'node:http';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';

const [scriptsFile, key, portFile, requestLog] = process.argv.slice(2);
const { model, scripts } = JSON.parse(readFileSync(scriptsFile, 'utf8'));

const send = (res, status, body) =>
  res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));

const contentText = (content) =>
  typeof content === 'string' ? content : Array.isArray(content) ? content.map((p) => p.text ?? '').join('') : '';

function chunk(res, delta, finish = null) {
  const body = { id: 'chatcmpl-host', object: 'chat.completion.chunk', created: 0, model, choices: [{ index: 0, delta, finish_reason: finish }] };
  res.write(`data: ${JSON.stringify(body)}\n\n`);
}

async function stream(res, turn) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  chunk(res, { role: 'assistant', content: '' });
  if (turn.slow) {
    // Streams until the client goes away.
    let n = 0;
    const timer = setInterval(() => chunk(res, { content: `${turn.text} ${++n}. ` }), 1000);
    res.on('close', () => clearInterval(timer));
    return;
  }
  if (turn.text) for (const piece of turn.text.match(/.{1,12}/gsu)) chunk(res, { content: piece });
  (turn.calls ?? []).forEach((call, index) =>
    chunk(res, { tool_calls: [{ index, id: `call_${call.name}_${index}`, type: 'function', function: { name: call.name, arguments: JSON.stringify(call.arguments) } }] }),
  );
  chunk(res, {}, turn.calls?.length ? 'tool_calls' : 'stop');
  res.write(`data: ${JSON.stringify({ id: 'chatcmpl-host', object: 'chat.completion.chunk', created: 0, model, choices: [], usage: { prompt_tokens: 100, completion_tokens: 20, total_tokens: 120 } })}\n\n`);
  res.end('data: [DONE]\n\n');
}

const server = createServer((req, res) => {
  let raw = '';
  req.on('data', (c) => (raw += c));
  req.on('end', () => {
    const auth = req.headers.authorization ?? '';
    appendFileSync(requestLog, JSON.stringify({ method: req.method, path: req.url, keyed: auth === `Bearer ${key}`, body: raw.split(key).join('<key>') }) + '\n');
    if (auth !== `Bearer ${key}`) return send(res, 401, { error: { message: 'invalid api key' } });
    if (req.method === 'GET' && req.url === '/v1/models') return send(res, 200, { object: 'list', data: [{ id: model, object: 'model' }] });
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return send(res, 404, { error: { message: 'not found' } });
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      return send(res, 400, { error: { message: 'bad json' } });
    }
    const messages = body.messages ?? [];
    if (!Array.isArray(body.tools) || body.tools.length === 0) return stream(res, { text: 'Заметки проекта' });
    let at = messages.length - 1;
    let script;
    for (; at >= 0 && !script; at--) {
      const text = messages[at].role === 'user' ? contentText(messages[at].content) : '';
      script = scripts.find((s) => text.includes(s.match));
    }
    at += 1;
    if (!script) return stream(res, { text: 'Нет сценария для этого запроса.' });
    const turn = messages.slice(at + 1).filter((m) => m.role === 'assistant').length;
    return stream(res, script.turns[Math.min(turn, script.turns.length - 1)]);
  });
});

server.listen(0, '127.0.0.1', () => writeFileSync(portFile, String(server.address().port)));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
