// The @anthropic-ai/sdk client against the gateway: messages, plain and streamed.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Harness, anthropicChannel, anthropicClient, fakeText } from './harness.mjs';

// The fake counts the words of the system prompt and the messages as input tokens: 2 + 5.
const REQUEST = {
  model: 'claude-test',
  max_tokens: 64,
  system: 'be brief',
  messages: [{ role: 'user', content: 'say hello to the gateway' }],
};

describe('anthropic client through the gateway', () => {
  const h = new Harness();
  let fake, client;

  before(async () => {
    fake = await h.fake();
    const gw = await h.gateway({ channels: [anthropicChannel('ant', fake.url, ['claude-test'])] });
    client = anthropicClient(gw);
  });
  after(() => h.close());
  beforeEach(() => fake.clear());

  async function onlyUpstreamRequest() {
    const reqs = await fake.requests();
    assert.equal(reqs.length, 1, `one upstream request, got ${reqs.map((r) => r.path).join(', ')}`);
    assert.equal(reqs[0].path, '/v1/messages');
    return JSON.parse(reqs[0].body);
  }

  test('message: plain', async () => {
    const m = await client.messages.create(REQUEST);
    assert.equal(m.type, 'message');
    assert.equal(m.role, 'assistant');
    assert.equal(m.model, 'claude-test');
    assert.deepEqual(m.content, [{ type: 'text', text: fakeText() }]);
    assert.equal(m.stop_reason, 'end_turn');
    assert.equal(m.usage.input_tokens, 7);
    assert.equal(m.usage.output_tokens, 5);

    const body = await onlyUpstreamRequest();
    assert.deepEqual(body, REQUEST, 'the body goes upstream as sent');
  });

  // Each way of streaming gives the text, the event order and the final output tokens.
  const streamCases = [
    {
      name: 'messages.stream() helper',
      async run(headers) {
        const stream = client.messages.stream(REQUEST, { headers });
        const types = [];
        let text = '';
        stream.on('streamEvent', (ev) => types.push(ev.type));
        stream.on('text', (t) => (text += t));
        const final = await stream.finalMessage();
        return { types, text, final: final.content[0].text, outputTokens: final.usage.output_tokens };
      },
    },
    {
      name: 'create({stream: true}), raw events',
      async run(headers) {
        const stream = await client.messages.create({ ...REQUEST, stream: true }, { headers });
        const types = [];
        let text = '';
        let outputTokens;
        for await (const ev of stream) {
          types.push(ev.type);
          if (ev.type === 'content_block_delta') text += ev.delta.text;
          if (ev.type === 'message_delta') outputTokens = ev.usage.output_tokens;
        }
        return { types, text, final: text, outputTokens };
      },
    },
  ];
  const shapes = [
    { name: 'one write per event', headers: {} },
    { name: 'events split across 5-byte writes', headers: { 'x-fake-chunk': '5' } },
  ];
  for (const c of streamCases) {
    for (const s of shapes) {
      test(`message streamed: ${c.name}, ${s.name}`, async () => {
        const got = await c.run(s.headers);
        assert.equal(got.text, fakeText());
        assert.equal(got.final, fakeText());
        assert.equal(got.outputTokens, 5);
        assert.equal(got.types[0], 'message_start');
        assert.equal(got.types.at(-1), 'message_stop');
        assert.equal(got.types.filter((t) => t === 'content_block_delta').length, 5);

        const body = await onlyUpstreamRequest();
        assert.equal(body.stream, true);
      });
    }
  }
});
