// A fake OpenAI-compatible provider on loopback: it lists its models and hands every chat request, parsed,
// to the test's handler, which answers with `json` or a list of `sse` chunks. Also the guest's seed that
// points the page at it with one project and one open session.
import { createServer } from 'node:http';

export const E2E_MODEL = 'provider:e2e:e2e-coder';

/** One streamed chat chunk with this delta (and a finish reason). */
export const sseChunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ id: 's', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

export async function startChatProvider(onChat, { models = ['e2e-coder'] } = {}) {
  const http = createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'authorization, content-type',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    };
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
    if (req.url === '/v1/models') {
      return res.writeHead(200, { 'Content-Type': 'application/json', ...cors }).end(JSON.stringify({ object: 'list', data: models.map((id) => ({ id })) }));
    }
    if (req.url !== '/v1/chat/completions') return res.writeHead(404, cors).end();
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () =>
      onChat(JSON.parse(body), {
        res,
        json: (value) => res.writeHead(200, { 'Content-Type': 'application/json', ...cors }).end(JSON.stringify(value)),
        sse: () => res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', ...cors }),
      }),
    );
  });
  await new Promise((ok) => http.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${http.address().port}`, close: () => new Promise((ok) => http.close(() => ok())) };
}

/** A guest whose own provider is the fake one, with the project w1 and its session s1 open. */
export function guestWithProvider(providerUrl, { workspace = 'Проект', domain = 'code', session = 'Задача', messageCount = 0, settings = {} } = {}) {
  const at = new Date(Date.now() - 120_000).toISOString();
  return {
    'quorbench.entry-choice': 'guest',
    'quorbench.onboarding-complete': '1',
    'quor.providers': JSON.stringify([
      { id: 'e2e', name: 'E2E', enabled: true, base_url: `${providerUrl}/v1`, api_key: '', wire_api: 'chat_completions', configured_models: ['e2e-coder'], models: [] },
    ]),
    'quor.settings': JSON.stringify({ default_model: E2E_MODEL, ...settings }),
    'quor.workspaces': JSON.stringify([{ id: 'w1', name: workspace, domain, updated_at: at }]),
    'quor.sessions': JSON.stringify([
      { id: 's1', workspace_id: 'w1', title: session, title_source: 'manual', model: E2E_MODEL, priority: 'normal', status: 'active', created_at: at, updated_at: at, last_opened_at: at, ttl_label: '', message_count: messageCount },
    ]),
    'quor.last-location': JSON.stringify({ workspaceId: 'w1', sessionId: 's1' }),
  };
}
