// The shared fake provider itself, without a browser: what the suites rely on but do not look at directly,
// namely that its request log never holds a key, and that scripted turns follow the conversation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scriptedReplies, startFakeProvider } from './lib/provider.mjs';

const KEY = 'sk-fake-7a1c9e';

/** The data frames of an SSE answer, parsed, without the closing [DONE]. */
async function frames(response) {
  const text = await response.text();
  assert.ok(text.trimEnd().endsWith('data: [DONE]'), text);
  return text
    .split('\n\n')
    .filter((f) => f.startsWith('data: {'))
    .map((f) => JSON.parse(f.slice(6)));
}

test('the key is checked on every route, a refusal echoes it only when switched on, and the log masks it', async () => {
  const provider = await startFakeProvider({ key: KEY, models: ['a', 'b'] });
  try {
    const get = (auth) => fetch(`${provider.url}/v1/models`, { headers: auth ? { authorization: auth } : {} });
    const listed = await get(`Bearer ${KEY}`);
    assert.deepEqual(
      (await listed.json()).data.map((m) => m.id),
      ['a', 'b'],
    );
    for (const auth of [null, 'Bearer sk-wrong-key', `Bearer ${KEY}x`, KEY]) {
      const refused = await get(auth);
      assert.equal(refused.status, 401, String(auth));
      assert.ok(!JSON.stringify(await refused.json()).includes('sk-wrong-key'));
    }
    provider.faults.echoKey = true;
    const echoed = await (await get('Bearer sk-wrong-key')).json();
    assert.match(echoed.error.message, /Incorrect API key provided: sk-wrong-key\./);

    const chat = { messages: [{ role: 'user', content: `my key is ${KEY}, the other sk-wrong-key` }] };
    const wrongChat = await fetch(`${provider.url}/v1/chat/completions`, {
      method: 'POST',
      headers: { authorization: 'Bearer sk-wrong-key' },
      body: JSON.stringify(chat),
    });
    assert.equal(wrongChat.status, 401);
    assert.deepEqual(
      provider.requests.map((r) => r.keyed),
      [true, false, false, false, false, false, false],
    );
    const log = JSON.stringify(provider.requests);
    assert.ok(!log.includes(KEY) && !log.includes('sk-wrong-key'), log);
    assert.equal(provider.chats[0].messages[0].content, 'my key is <key>, the other <key>');
  } finally {
    await provider.close();
  }
});

test('scripted turns: the turn follows the assistant messages after the matching prompt, tools and usage on the wire', async () => {
  const reply = scriptedReplies(
    [
      {
        match: 'Run git',
        turns: [{ calls: [{ name: 'shell', arguments: { command: 'git status' } }] }, { text: 'Готово.' }],
      },
    ],
    { untooled: { text: 'Заголовок' } },
  );
  const provider = await startFakeProvider({ reply });
  const tools = [{ type: 'function', function: { name: 'shell' } }];
  const ask = (messages, extra = {}) =>
    fetch(`${provider.url}/v1/chat/completions`, {
      method: 'POST',
      body: JSON.stringify({ messages, tools, stream: true, ...extra }),
    });
  const text = (list) => list.map((f) => f.choices[0]?.delta?.content ?? '').join('');
  try {
    const first = await frames(await ask([{ role: 'user', content: 'Please Run git status' }]));
    const call = first.find((f) => f.choices[0]?.delta?.tool_calls)?.choices[0].delta.tool_calls[0];
    assert.deepEqual(call.function, { name: 'shell', arguments: '{"command":"git status"}' });
    assert.equal(first.at(-1).choices[0].finish_reason, 'tool_calls');
    assert.equal(
      first.some((f) => f.usage),
      false,
    );
    // Asked without streaming, the same turn comes whole.
    const whole = await (await ask([{ role: 'user', content: 'Please Run git status' }], { stream: false })).json();
    assert.equal(whole.object, 'chat.completion');
    assert.deepEqual(whole.choices[0].message.tool_calls, [{ id: call.id, type: 'function', function: call.function }]);
    assert.equal(whole.choices[0].finish_reason, 'tool_calls');

    const afterTool = [
      { role: 'user', content: 'Please Run git status' },
      { role: 'assistant', content: null, tool_calls: [call] },
      { role: 'tool', tool_call_id: call.id, content: 'clean' },
      // A later prompt that matches no script still belongs to the same script.
      { role: 'user', content: 'and then?' },
    ];
    const second = await frames(await ask(afterTool, { stream_options: { include_usage: true } }));
    assert.equal(text(second), 'Готово.');
    assert.equal(second.at(-2).choices[0].finish_reason, 'stop');
    assert.equal(second.at(-1).usage.total_tokens, 120);
    assert.equal(text(await frames(await ask([{ role: 'user', content: 'Run git' }], { tools: [] }))), 'Заголовок');
    assert.equal(
      text(await frames(await ask([{ role: 'user', content: 'hello' }]))),
      'Нет сценария для этого запроса.',
    );
  } finally {
    await provider.close();
  }
});
