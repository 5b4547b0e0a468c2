// The request helpers the stand-in services share, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readJsonBody } from './lib/server.mjs';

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
