// Streams pass through as they arrive, and a client that goes away mid-stream costs the
// gateway nothing.
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { after, before, describe, test } from 'node:test';

import { Harness, anthropicChannel, anthropicClient, fakeText, openaiChannel, openaiClient, waitFor } from './harness.mjs';

const h = new Harness();
let fake, gw;

before(async () => {
  fake = await h.fake();
  gw = await h.gateway({
    channels: [openaiChannel('oa', fake.url, ['gpt-test']), anthropicChannel('an', fake.url, ['claude-test'])],
  });
});
after(() => h.close());

// Each call streams with the given headers and yields its text deltas as they arrive.
const streams = [
  {
    name: 'openai chat completions',
    async *deltas(headers, signal, marker = 'hi') {
      const s = await openaiClient(gw).chat.completions.create(
        { model: 'gpt-test', messages: [{ role: 'user', content: marker }], stream: true },
        { headers, signal },
      );
      for await (const ch of s) if (ch.choices[0]?.delta?.content) yield ch.choices[0].delta.content;
    },
  },
  {
    name: 'openai responses',
    async *deltas(headers, signal, marker = 'hi') {
      const s = await openaiClient(gw).responses.create({ model: 'gpt-test', input: marker, stream: true }, { headers, signal });
      for await (const ev of s) if (ev.type === 'response.output_text.delta') yield ev.delta;
    },
  },
  {
    name: 'anthropic messages',
    async *deltas(headers, signal, marker = 'hi') {
      const s = await anthropicClient(gw).messages.create(
        { model: 'claude-test', max_tokens: 64, messages: [{ role: 'user', content: marker }], stream: true },
        { headers, signal },
      );
      for await (const ev of s) if (ev.type === 'content_block_delta') yield ev.delta.text;
    },
  },
];

// Three content events 1.5 s apart upstream: a gateway that buffered the answer would hand
// them over together at the end.
describe('deltas arrive while the upstream is still sending', { concurrency: true }, () => {
  for (const s of streams) {
    test(s.name, { timeout: 120_000 }, async () => {
      const arrivals = [];
      let text = '';
      for await (const d of s.deltas({ 'x-fake-events': '3', 'x-fake-delay-ms': '1500' })) {
        arrivals.push(performance.now());
        text += d;
      }
      assert.equal(text, fakeText(3));
      assert.equal(arrivals.length, 3);
      const spread = arrivals.at(-1) - arrivals[0];
      assert.ok(spread > 1000, `first delta ${spread.toFixed(0)} ms before the last`);
    });
  }
});

describe('a client that aborts mid-stream', () => {
  for (const s of streams) {
    test(s.name, { timeout: 120_000 }, async () => {
      await fake.clear();
      const marker = `abort-${Math.random().toString(36).slice(2)}`;
      // 40 events 250 ms apart: about ten seconds, cut short after the second delta.
      const ctl = new AbortController();
      const got = [];
      try {
        for await (const d of s.deltas({ 'x-fake-events': '40', 'x-fake-delay-ms': '250' }, ctl.signal, marker)) {
          got.push(d);
          if (got.length === 2) ctl.abort();
        }
      } catch (e) {
        // The clients end an aborted stream quietly or with their abort error.
        if (!/abort/i.test(`${e.name} ${e.message}`)) throw e;
      }
      assert.equal(got.join(''), fakeText(2), 'nothing after the abort');

      // The gateway hangs up on the upstream too, instead of reading the rest for nobody.
      const cut = await waitFor('the upstream stream to be dropped', async () => {
        const reqs = await fake.requests();
        return reqs.find((r) => r.body.includes(marker) && r.clientGone);
      });
      assert.ok(cut);

      // And it serves the next calls, streamed and plain.
      let text = '';
      for await (const d of s.deltas({}, undefined, 'next')) text += d;
      assert.equal(text, fakeText());
      const r = await openaiClient(gw).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'next' }] });
      assert.equal(r.choices[0].message.content, fakeText());
      assert.equal((await gw.status()).ok, true);
    });
  }
});

// An upstream that breaks its stream after the first events: each client library reports
// an error instead of ending the stream as if it were whole, and the call's record says so.
describe('a stream the upstream breaks mid-body', () => {
  for (const s of streams) {
    for (const fault of ['close', 'reset']) {
      test(`${s.name}: ${fault}`, { timeout: 120_000 }, async () => {
        const before = (await gw.get('/api/calls?n=1')).body.total;
        const got = [];
        const ended = (async () => {
          for await (const d of s.deltas({ 'x-fake-events': '6', 'x-fake-fault': fault })) got.push(d);
        })();
        await assert.rejects(ended, (e) => !/abort/i.test(`${e.name} ${e.message}`));
        assert.ok(got.length < 6, `${got.length} deltas arrived`);
        assert.equal(got.join(''), fakeText(got.length), 'what arrived is the start of the answer');

        const { body } = await waitFor('the call to be recorded', async () => {
          const r = await gw.get('/api/calls?n=1');
          return r.body.total > before ? r : null;
        });
        assert.match(body.calls[0].err, /^Post "http:\/\/127\.0\.0\.1:\d+\/v1\/\S+": /);
        assert.equal(body.calls[0].status, 200);
      });
    }
  }
});
