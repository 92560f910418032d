// The openai client against the gateway: chat completions, responses, embeddings and the
// model list, plain and streamed.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Harness, fakeText, openaiChannel, openaiClient } from './harness.mjs';

const PROMPT = 'say hello to the gateway'; // 5 words: the fake counts them as prompt tokens

describe('openai client through the gateway', () => {
  const h = new Harness();
  let fake, gw, client;

  before(async () => {
    fake = await h.fake();
    gw = await h.gateway({
      channels: [
        openaiChannel('main', fake.url, ['GPT-Test', 'Embed-Test']),
        openaiChannel('alt', `${fake.url}/v1/`, ['gpt-other', 'embed-test'], { priority: 2 }),
        openaiChannel('off', fake.url, ['hidden-model'], { enabled: false }),
      ],
    });
    client = openaiClient(gw);
  });
  after(() => h.close());
  beforeEach(() => fake.clear());

  async function onlyUpstreamRequest() {
    const reqs = await fake.requests();
    assert.equal(reqs.length, 1, `one upstream request, got ${reqs.map((r) => r.path).join(', ')}`);
    return { ...reqs[0], json: JSON.parse(reqs[0].body) };
  }

  const chatCases = [
    { name: 'plain', model: 'gpt-test', channel: 'main' },
    { name: 'model named in another letter case', model: 'GPT-TEST', channel: 'main' },
    { name: 'gzip-compressed upstream body', model: 'gpt-test', channel: 'main', headers: { 'x-fake-gzip': '1' } },
    { name: 'channel base URL ending in /v1/', model: 'gpt-other', channel: 'alt' },
  ];
  for (const c of chatCases) {
    test(`chat completion: ${c.name}`, async () => {
      const r = await client.chat.completions.create(
        { model: c.model, messages: [{ role: 'user', content: PROMPT }] },
        { headers: c.headers },
      );
      assert.equal(r.object, 'chat.completion');
      assert.equal(r.model, c.model);
      assert.equal(r.choices[0].message.content, fakeText());
      assert.equal(r.choices[0].finish_reason, 'stop');
      assert.deepEqual(r.usage, { prompt_tokens: 5, completion_tokens: 5, total_tokens: 10 });

      const up = await onlyUpstreamRequest();
      assert.equal(up.method, 'POST');
      assert.equal(up.path, '/v1/chat/completions');
      assert.equal(up.json.model, c.model, 'the body goes upstream as sent');
      assert.deepEqual(up.json.messages, [{ role: 'user', content: PROMPT }]);
      assert.deepEqual(up.headers.authorization, [`Bearer ${c.channel}-up-key`]);
    });
  }

  const streamCases = [
    { name: 'one write per event', headers: {} },
    { name: 'events split across 7-byte writes', headers: { 'x-fake-chunk': '7' } },
  ];
  for (const c of streamCases) {
    test(`chat completion streamed: ${c.name}`, async () => {
      const stream = await client.chat.completions.create(
        { model: 'gpt-test', messages: [{ role: 'user', content: PROMPT }], stream: true, stream_options: { include_usage: true } },
        { headers: c.headers },
      );
      const chunks = [];
      for await (const chunk of stream) chunks.push(chunk);

      const text = chunks.map((ch) => ch.choices[0]?.delta?.content ?? '').join('');
      assert.equal(text, fakeText());
      assert.equal(chunks[0].choices[0].delta.role, 'assistant');
      assert.ok(chunks.some((ch) => ch.choices[0]?.finish_reason === 'stop'), 'a chunk finishes with "stop"');
      const last = chunks.at(-1);
      assert.deepEqual(last.choices, [], 'the usage chunk comes last and has no choices');
      assert.deepEqual(last.usage, { prompt_tokens: 5, completion_tokens: 5, total_tokens: 10 });
      assert.ok(chunks.every((ch) => ch.model === 'gpt-test'));

      const up = await onlyUpstreamRequest();
      assert.equal(up.json.stream, true);
      assert.deepEqual(up.json.stream_options, { include_usage: true });
    });
  }

  test('responses: plain', async () => {
    const r = await client.responses.create({ model: 'gpt-test', input: PROMPT });
    assert.equal(r.object, 'response');
    assert.equal(r.status, 'completed');
    assert.equal(r.model, 'gpt-test');
    assert.equal(r.output_text, fakeText());
    assert.equal(r.usage.input_tokens, 5);
    assert.equal(r.usage.output_tokens, 5);

    const up = await onlyUpstreamRequest();
    assert.equal(up.path, '/v1/responses');
    assert.equal(up.json.input, PROMPT);
  });

  test('responses: streamed', async () => {
    const stream = await client.responses.create({ model: 'gpt-test', input: PROMPT, stream: true });
    const events = [];
    for await (const ev of stream) events.push(ev);

    assert.equal(events[0].type, 'response.created');
    assert.equal(events.at(-1).type, 'response.completed');
    const deltas = events.filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta);
    assert.equal(deltas.length, 5);
    assert.equal(deltas.join(''), fakeText());
    const done = events.at(-1).response;
    assert.equal(done.status, 'completed');
    assert.equal(done.usage.output_tokens, 5);
    assert.deepEqual(
      events.map((e) => e.sequence_number),
      events.map((_, i) => i),
      'every event arrives once, in order',
    );

    const up = await onlyUpstreamRequest();
    assert.equal(up.path, '/v1/responses');
    assert.equal(up.json.stream, true);
  });

  test('embeddings: one vector per input, the same in float and base64 encoding', async () => {
    const input = ['alpha', 'beta gamma'];
    // The client asks for base64 by default and decodes it to float32 values itself.
    const b64 = await client.embeddings.create({ model: 'embed-test', input });
    const up = await onlyUpstreamRequest();
    assert.equal(up.path, '/v1/embeddings');
    assert.equal(up.json.encoding_format, 'base64');
    assert.deepEqual(up.headers.authorization, ['Bearer main-up-key'], 'the first channel by priority');

    const flt = await client.embeddings.create({ model: 'embed-test', input, encoding_format: 'float' });
    for (const r of [b64, flt]) {
      assert.equal(r.model, 'embed-test');
      assert.deepEqual(r.data.map((d) => d.index), [0, 1]);
      assert.deepEqual(r.usage, { prompt_tokens: 3, total_tokens: 3 });
      for (const d of r.data) {
        assert.equal(d.embedding.length, 8);
        assert.ok(d.embedding.every((x) => typeof x === 'number' && x >= -1 && x <= 1), `values in [-1, 1]: ${d.embedding}`);
      }
    }
    assert.notDeepEqual(flt.data[0].embedding, flt.data[1].embedding, 'different inputs, different vectors');
    flt.data.forEach((d, i) =>
      d.embedding.forEach((x, k) => assert.ok(Math.abs(x - b64.data[i].embedding[k]) < 1e-6, `vector ${i}[${k}]`)),
    );
  });

  test('models: the enabled channels\' models, lower case, once each, answered by the gateway', async () => {
    const models = [];
    for await (const m of client.models.list()) models.push(m);

    assert.deepEqual(models.map((m) => m.id).sort(), ['embed-test', 'gpt-other', 'gpt-test']);
    for (const m of models) {
      assert.equal(m.object, 'model');
      assert.equal(m.owned_by, 'corvane');
    }
    assert.deepEqual(await fake.requests(), [], 'no upstream call for the list');
  });
});
