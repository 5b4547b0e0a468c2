// A fake OpenAI-compatible model provider on loopback, shared by the browser suites and the host test
// (tests/host/fake-provider.mjs runs it as a process), on its own port or mounted in a stand-in daemon's
// page server: GET /v1/models lists the models, refusing a wrong bearer key; POST /v1/chat/completions
// streams the turn `reply` picks, by SSE, text and tool calls; and every request is logged with the key
// masked, so the log can be read or saved anywhere. Node builtins only.
// Also the guest's seed that points the page at it with one project and one open session.
import { createServer } from 'node:http';
import { apiCors } from './server.mjs';

const MASK = '<key>';

export const E2E_MODEL = 'provider:e2e:e2e-coder';

/**
 * A turn: { text?: string | string[], calls?: [{ id?, name, arguments }], every?: ms, slow?: true }.
 * `text` as a string goes out in pieces of 12 characters, as a list piece by piece; `every` waits that long
 * before each piece. A slow turn sends `${text} ${n}. ` every `every` ms (1000 unless given) and never ends
 * by itself. A call's `arguments` is sent as it is when a string, as JSON otherwise. A chat that asks for
 * usage (`stream_options.include_usage`) gets a usage frame after the finish; a chat without `stream: true`
 * gets the whole turn as one chat.completion.
 *
 * `key`: the bearer key every request must carry (without one any key or none is taken). `reply(chat)` (or
 * a fixed turn) answers a chat body. `faults.echoKey`: a refusal repeats the key it was sent, as some real
 * providers do; the returned `faults` can be switched while the server runs. `onRequest(entry)` sees each
 * log entry as it is made: { method, path, keyed, body }, `keyed` when the right key came (without `key`:
 * any bearer key), the body's text with the key masked.
 */
export async function startFakeProvider(options = {}) {
  const provider = fakeProvider(options);
  const server = createServer((req, res) => provider.answer(req, res));
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests: provider.requests,
    get chats() {
      return provider.chats;
    },
    faults: provider.faults,
    close: () =>
      new Promise((ok) => {
        provider.close();
        server.close(() => ok());
      }),
  };
}

/**
 * The same provider as a request handler, for a stand-in server that serves other paths too (a page server's
 * `handle`): `handle(req, res)` answers a request under /v1/ and returns true, and leaves any other alone
 * (false). Takes the options of `startFakeProvider` and has its fields but `url`; `close()` ends open streams.
 */
export function fakeProvider({ key, models = ['e2e-coder'], reply = { text: 'Готово.' }, faults = {}, onRequest } = {}) {
  const requests = [];
  const open = new Set();
  const switches = { echoKey: false, ...faults };

  const answer = (req, res) => {
    const cors = apiCors(req);
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
    open.add(res);
    res.on('close', () => open.delete(res));
    const send = (status, body) =>
      res.writeHead(status, { 'Content-Type': 'application/json', ...cors }).end(JSON.stringify(body));
    // Decoded as a stream, so a character whose bytes are split across two reads stays whole.
    req.setEncoding('utf8');
    let raw = '';
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      const auth = req.headers.authorization ?? '';
      const sent = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      const keyed = key === undefined ? sent !== '' : auth === `Bearer ${key}`;
      const entry = { method: req.method, path: req.url, keyed, body: mask(raw, [key, sent]) };
      requests.push(entry);
      onRequest?.(entry);
      if (key !== undefined && !keyed) {
        const message = switches.echoKey
          ? `Incorrect API key provided: ${sent}. You can find your key in the dashboard.`
          : 'invalid api key';
        return send(401, { error: { message, code: 'invalid_api_key' } });
      }
      const path = new URL(req.url, 'http://x').pathname;
      if (req.method === 'GET' && path === '/v1/models') {
        return send(200, { object: 'list', data: models.map((id) => ({ id, object: 'model' })) });
      }
      if (req.method !== 'POST' || path !== '/v1/chat/completions') {
        return send(404, { error: { message: 'not found' } });
      }
      const chat = parsed(raw);
      if (chat === null) return send(400, { error: { message: 'bad json' } });
      const turn = typeof reply === 'function' ? reply(chat) : reply;
      const model = chat.model ?? models[0];
      if (chat.stream !== true) return send(200, completion(turn, model));
      void stream(res, cors, turn, chat, model);
    });
  };

  return {
    answer,
    handle: (req, res) => {
      if (!new URL(req.url, 'http://x').pathname.startsWith('/v1/')) return false;
      answer(req, res);
      return true;
    },
    requests,
    /** The chat bodies asked for so far, in order (the key masked). */
    get chats() {
      return requests
        .filter((r) => r.method === 'POST' && r.path === '/v1/chat/completions')
        .map((r) => parsed(r.body))
        .filter((chat) => chat !== null);
    },
    faults: switches,
    // A slow turn streams until its client goes; a test that ends does not wait for it.
    close: () => {
      for (const res of open) res.destroy();
    },
  };
}

/** A JSON object, or null for anything else. */
function parsed(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/** Every occurrence of each non-empty secret replaced by the mask. */
function mask(text, secrets) {
  return secrets.filter((s) => typeof s === 'string' && s !== '').reduce((out, s) => out.split(s).join(MASK), text);
}

const USAGE = { prompt_tokens: 100, completion_tokens: 20, total_tokens: 120 };

/** The turn's calls as the wire carries them. */
const toolCalls = (turn) =>
  (turn.calls ?? []).map((call, index) => ({
    index,
    id: call.id ?? `call_${call.name}_${index}`,
    type: 'function',
    function: {
      name: call.name,
      arguments: typeof call.arguments === 'string' ? call.arguments : JSON.stringify(call.arguments ?? {}),
    },
  }));

const finishReason = (turn) => (turn.calls?.length ? 'tool_calls' : 'stop');

function completion(turn, model) {
  const calls = toolCalls(turn).map(({ index: _index, ...call }) => call);
  const text = Array.isArray(turn.text) ? turn.text.join('') : (turn.text ?? '');
  const message = { role: 'assistant', content: text === '' && calls.length ? null : text };
  if (calls.length) message.tool_calls = calls;
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion',
    created: 0,
    model,
    choices: [{ index: 0, message, finish_reason: finishReason(turn) }],
    usage: USAGE,
  };
}

const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function stream(res, cors, turn, chat, model) {
  const gone = () => res.destroyed || res.writableEnded;
  const frame = (body) => {
    if (gone()) return;
    const head = { id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 0, model };
    res.write(`data: ${JSON.stringify({ ...head, ...body })}\n\n`);
  };
  const chunk = (delta, finish = null) => frame({ choices: [{ index: 0, delta, finish_reason: finish }] });
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', ...cors });
  chunk({ role: 'assistant', content: '' });
  if (turn.slow) {
    for (let n = 1; !gone(); n += 1) {
      await wait(turn.every ?? 1000);
      chunk({ content: `${turn.text} ${n}. ` });
    }
    return;
  }
  const pieces = Array.isArray(turn.text) ? turn.text : (turn.text?.match(/.{1,12}/gsu) ?? []);
  for (const piece of pieces) {
    if (turn.every) await wait(turn.every);
    chunk({ content: piece });
  }
  for (const call of toolCalls(turn)) chunk({ tool_calls: [call] });
  chunk({}, finishReason(turn));
  if (chat.stream_options?.include_usage) frame({ choices: [], usage: USAGE });
  if (!gone()) res.end('data: [DONE]\n\n');
}

const contentText = (content) =>
  typeof content === 'string' ? content : Array.isArray(content) ? content.map((p) => p.text ?? '').join('') : '';

/**
 * `reply` for scripts of turns: [{ match, turns }]. The script is the one whose `match` occurs in the latest
 * user message that holds any script's match; the turn is the number of assistant messages after that
 * message (the last turn once they run out), so a retried request gets the same turn again. A chat without
 * tools (a session title) gets `untooled` when given; a chat no script matches gets `fallback`.
 */
export function scriptedReplies(scripts, { fallback = { text: 'Нет сценария для этого запроса.' }, untooled } = {}) {
  return (chat) => {
    const messages = chat.messages ?? [];
    if (untooled && (!Array.isArray(chat.tools) || chat.tools.length === 0)) return untooled;
    for (let at = messages.length - 1; at >= 0; at -= 1) {
      const text = messages[at].role === 'user' ? contentText(messages[at].content) : '';
      const script = scripts.find((s) => text.includes(s.match));
      if (!script) continue;
      const turn = messages.slice(at + 1).filter((m) => m.role === 'assistant').length;
      return script.turns[Math.min(turn, script.turns.length - 1)];
    }
    return fallback;
  };
}

/** A guest whose own provider is the fake one, with the project w1 (in the folder `path`, if given) and its session s1 open. */
export function guestWithProvider(
  providerUrl,
  { workspace = 'Проект', domain = 'code', path, session = 'Задача', messageCount = 0, settings = {} } = {},
) {
  const at = new Date(Date.now() - 120_000).toISOString();
  return {
    'quorbench.entry-choice': 'guest',
    'quorbench.onboarding-complete': '1',
    'quor.providers': JSON.stringify([
      {
        id: 'e2e',
        name: 'E2E',
        enabled: true,
        base_url: `${providerUrl}/v1`,
        api_key: '',
        wire_api: 'chat_completions',
        configured_models: ['e2e-coder'],
        models: [],
      },
    ]),
    'quor.settings': JSON.stringify({ default_model: E2E_MODEL, ...settings }),
    'quor.workspaces': JSON.stringify([
      { id: 'w1', name: workspace, domain, ...(path ? { path } : {}), updated_at: at },
    ]),
    'quor.sessions': JSON.stringify([
      {
        id: 's1',
        workspace_id: 'w1',
        title: session,
        title_source: 'manual',
        model: E2E_MODEL,
        priority: 'normal',
        status: 'active',
        created_at: at,
        updated_at: at,
        last_opened_at: at,
        ttl_label: '',
        message_count: messageCount,
      },
    ]),
    'quor.last-location': JSON.stringify({ workspaceId: 'w1', sessionId: 's1' }),
  };
}
