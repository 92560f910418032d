// What the gateway keeps of the calls: the counters of /api/status, corvane.log, and at
// shutdown call_history.json and stats.json, which a restarted gateway reads back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Harness, anthropicChannel, anthropicClient, fakeText, openaiChannel, openaiClient, waitFor } from './harness.mjs';

const h = new Harness();
after(() => h.close());

const PROMPT = 'say hello to the gateway'; // 5 input tokens at the fake

// The calls made, and the record each should leave.
const CALLS = [
  {
    run: async (gw) => {
      const r = await openaiClient(gw).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: PROMPT }] });
      assert.equal(r.choices[0].message.content, fakeText());
    },
    record: { path: '/v1/chat/completions', model: 'gpt-test', channel: 'main', status: 200, in: 5, out: 5 },
  },
  {
    // Usage metered from a stream whose events are split across small writes.
    run: async (gw) => {
      const s = await openaiClient(gw).chat.completions.create(
        { model: 'gpt-test', messages: [{ role: 'user', content: PROMPT }], stream: true, stream_options: { include_usage: true } },
        { headers: { 'x-fake-chunk': '7' } },
      );
      let text = '';
      for await (const ch of s) text += ch.choices[0]?.delta?.content ?? '';
      assert.equal(text, fakeText());
    },
    record: { path: '/v1/chat/completions', model: 'gpt-test', channel: 'main', status: 200, in: 5, out: 5 },
  },
  {
    run: async (gw) => {
      const m = await anthropicClient(gw).messages.create({ model: 'claude-test', max_tokens: 64, messages: [{ role: 'user', content: PROMPT }] });
      assert.equal(m.content[0].text, fakeText());
    },
    record: { path: '/v1/messages', model: 'claude-test', channel: 'ant', status: 200, in: 5, out: 5 },
  },
  {
    run: async (gw) => {
      await assert.rejects(openaiClient(gw).chat.completions.create({ model: 'nope-model', messages: [{ role: 'user', content: PROMPT }] }), { status: 404 });
    },
    record: { path: '/v1/chat/completions', model: 'nope-model', channel: '', status: 404, in: 0, out: 0 },
  },
  {
    run: async (gw) => {
      const r = await openaiClient(gw).embeddings.create({ model: 'embed-test', input: 'alpha beta' });
      assert.equal(r.data.length, 1);
    },
    record: { path: '/v1/embeddings', model: 'embed-test', channel: 'main', status: 200, in: 2, out: 0 },
  },
];

const asRecord = (c) => ({ path: c.path, model: c.model, channel: c.channel, status: c.status, in: c.tokens_in ?? 0, out: c.tokens_out ?? 0 });

// Counters of stats.json added up over its days (a run across midnight has two).
function statTotals(stats) {
  const sum = { by_channel: {}, by_model: {} };
  for (const day of Object.values(stats.days))
    for (const kind of ['by_channel', 'by_model'])
      for (const [name, cell] of Object.entries(day[kind] ?? {})) {
        const s = (sum[kind][name] ??= { requests: 0, errors: 0, tokens_in: 0, tokens_out: 0 });
        for (const k of Object.keys(s)) s[k] += cell[k] ?? 0;
      }
  return sum;
}

test('calls are counted, logged, saved at shutdown and read back after a restart', async () => {
  const fake = await h.fake();
  const gw = await h.gateway({
    channels: [openaiChannel('main', fake.url, ['gpt-test', 'embed-test']), anthropicChannel('ant', fake.url, ['claude-test'])],
  });

  for (const c of CALLS) await c.run(gw);
  for await (const _ of openaiClient(gw).models.list()); // answered by the gateway: not a relayed call

  // A call is counted once its answer has gone out, a moment after the client has it.
  const settled = (n) => waitFor(`${n} counted calls`, async () => {
    const s = await gw.status();
    return s.requests >= n && s;
  });
  let status = await settled(CALLS.length);
  assert.equal(status.requests, CALLS.length);
  assert.equal(status.log_count, CALLS.length);

  const lines = await gw.relayLines(CALLS.length);
  assert.deepEqual(
    lines.map((l) => ({ path: l.path, model: l.model, channel: l.channel, status: l.status, in: l.in, out: l.out })),
    CALLS.map((c) => c.record),
  );

  assert.deepEqual(await gw.stop(), { code: 0, signal: null }, 'SIGTERM: a clean exit');
  const history = await gw.readJSON('call_history.json');
  assert.deepEqual(history.calls.map(asRecord), CALLS.map((c) => c.record), 'the calls, oldest first');
  for (const c of history.calls) {
    assert.equal(c.method, 'POST');
    assert.ok(c.id && !Number.isNaN(Date.parse(c.ts)), `id and time: ${JSON.stringify(c)}`);
  }
  assert.match(history.calls[3].err, /nope-model/);

  let totals = statTotals(await gw.readJSON('stats.json'));
  assert.deepEqual(totals.by_channel, {
    main: { requests: 3, errors: 0, tokens_in: 12, tokens_out: 10 },
    ant: { requests: 1, errors: 0, tokens_in: 5, tokens_out: 5 },
  });
  assert.deepEqual(totals.by_model, {
    'gpt-test': { requests: 2, errors: 0, tokens_in: 10, tokens_out: 10 },
    'claude-test': { requests: 1, errors: 0, tokens_in: 5, tokens_out: 5 },
    'nope-model': { requests: 1, errors: 1, tokens_in: 0, tokens_out: 0 },
    'embed-test': { requests: 1, errors: 0, tokens_in: 2, tokens_out: 0 },
  });

  // A new process on the same data directory starts from the saved records.
  await gw.start();
  status = await gw.status();
  assert.equal(status.log_count, CALLS.length, 'the log is seeded from call_history.json');
  assert.equal(status.requests, 0, 'the request counter is per process');

  await CALLS[0].run(gw);
  status = await settled(1);
  assert.equal(status.requests, 1);
  assert.equal(status.log_count, CALLS.length + 1);

  assert.deepEqual(await gw.stop(), { code: 0, signal: null });
  const after = await gw.readJSON('call_history.json');
  assert.deepEqual(after.calls.map(asRecord), [...CALLS, CALLS[0]].map((c) => c.record), 'old and new calls');
  totals = statTotals(await gw.readJSON('stats.json'));
  assert.deepEqual(totals.by_channel.main, { requests: 4, errors: 0, tokens_in: 17, tokens_out: 15 }, 'counts carried on');
});

// The tokens of a streamed answer, as the log line and the history record count them.
describe('usage metered from streams', () => {
  let gw;
  before(async () => {
    const fake = await h.fake();
    gw = await h.gateway({
      channels: [openaiChannel('main', fake.url, ['gpt-test']), anthropicChannel('ant', fake.url, ['claude-test'])],
    });
  });

  const cases = [
    {
      name: 'openai chat completions, usage chunk at the end',
      run: async () => {
        const s = await openaiClient(gw).chat.completions.create(
          { model: 'gpt-test', messages: [{ role: 'user', content: PROMPT }], stream: true, stream_options: { include_usage: true } },
          { headers: { 'x-fake-events': '4' } },
        );
        for await (const _ of s);
      },
    },
    {
      name: 'openai responses, usage in response.completed',
      run: async () => {
        const s = await openaiClient(gw).responses.create({ model: 'gpt-test', input: PROMPT, stream: true }, { headers: { 'x-fake-events': '4' } });
        for await (const _ of s);
      },
    },
    {
      // Input tokens come in message_start, output tokens in message_delta.
      name: 'anthropic messages, input in message_start and output in message_delta',
      run: async () => {
        await anthropicClient(gw)
          .messages.stream({ model: 'claude-test', max_tokens: 64, messages: [{ role: 'user', content: PROMPT }] }, { headers: { 'x-fake-events': '4' } })
          .finalMessage();
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const seen = (await gw.relayLines(0)).length;
      await c.run();
      const line = (await gw.relayLines(seen + 1)).at(-1);
      assert.deepEqual({ status: line.status, in: line.in, out: line.out }, { status: 200, in: 5, out: 4 });
    });
  }
});
