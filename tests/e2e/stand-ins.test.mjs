// The request helpers the stand-in services share, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { readJsonBody } from './lib/server.mjs';
import { startFakeProvider } from './lib/provider.mjs';
import { startRelay } from './lib/relay.mjs';

/** A request body that arrives in the given reads. */
async function* reads(...parts) {
  for (const part of parts) yield Buffer.from(part);
}

test('a request body reads as its JSON, null when empty, its text when not JSON, and whole across split characters', async () => {
  const bytes = Buffer.from(JSON.stringify({ text: 'Привет' }));
  // The first read ends between the two bytes of "П".
  const cut = bytes.indexOf(Buffer.from('П')) + 1;
  const cases = [
    [[bytes.subarray(0, cut), bytes.subarray(cut)], { text: 'Привет' }],
    [[], null],
    [['не JSON'], 'не JSON'],
  ];
  for (const [parts, expected] of cases) assert.deepEqual(await readJsonBody(reads(...parts)), expected);
});

test('the fake provider and relay keep a character whose bytes arrive in two reads', async () => {
  const body = Buffer.from(JSON.stringify({ model: 'e2e-coder', note: 'Привет' }));
  const cut = body.indexOf(Buffer.from('П')) + 1;
  /** Sends the body in two writes with a pause between, so the server reads it in two pieces. */
  const post = (url, path) =>
    new Promise((done, fail) => {
      const req = request(
        `${url}${path}`,
        { method: 'POST', headers: { 'Content-Type': 'application/json', 'Content-Length': body.length } },
        (res) => {
          res.resume();
          res.on('end', done);
        },
      );
      req.on('error', fail);
      req.write(body.subarray(0, cut));
      setTimeout(() => req.end(body.subarray(cut)), 50);
    });
  const provider = await startFakeProvider();
  const relay = await startRelay();
  try {
    await post(provider.url, '/v1/embeddings');
    assert.match(provider.requests[0].body, /Привет/);
    await post(relay.origin, '/v1/pairings');
    assert.equal(relay.state.requests[0].body.note, 'Привет');
  } finally {
    await provider.close();
    await relay.close();
  }
});
