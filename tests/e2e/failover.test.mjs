// Failover by priority: an unreachable channel or one answering 5xx gives way to the next,
// a 4xx answer does not.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import OpenAI from 'openai';

import {
  Harness,
  anthropicChannel,
  anthropicClient,
  fakeText,
  openaiChannel,
  openaiClient,
  unreachableURL,
} from './harness.mjs';

describe('failover between channels', () => {
  const h = new Harness();
  let fake, broken, gw;

  before(async () => {
    fake = await h.fake();
    const dead = await unreachableURL();
    // A real upstream that answers 502 for "via-502" (its only channel is unreachable)
    // and 404 for "via-404" (which it does not list).
    broken = await h.gateway({ channels: [openaiChannel('nowhere', dead, ['via-502'])] });
    gw = await h.gateway({
      channels: [
        openaiChannel('dead', dead, ['via-dead']),
        openaiChannel('broken', broken.url, ['via-502', 'via-404']),
        openaiChannel('healthy', fake.url, ['via-dead', 'via-502', 'via-404'], { priority: 2 }),
        anthropicChannel('dead-an', dead, ['claude-dead']),
        anthropicChannel('healthy-an', fake.url, ['claude-dead'], { priority: 5 }),
      ],
    });
  });
  after(() => h.close());
  // Each case meets the channels as new: a failure of an earlier case puts its channel in a
  // cool-down, which would make the next case skip it.
  beforeEach(async () => {
    await fake.clear();
    for (const ch of (await gw.get('/api/channels')).body.channels)
      if (ch.cooldown) assert.equal((await fetch(`${gw.url}/api/channels/${ch.id}/cooldown`, { method: 'DELETE' })).status, 200);
  });

  // Runs `call` and returns its result with the gateway's log line for it.
  async function withLogLine(call) {
    const seen = (await gw.relayLines(0)).length;
    const result = await call().catch((e) => e);
    const lines = await gw.relayLines(seen + 1);
    assert.equal(lines.length, seen + 1, 'one log line per call');
    return { result, line: lines.at(-1) };
  }

  const chat = (model) => () =>
    openaiClient(gw).chat.completions.create({ model, messages: [{ role: 'user', content: 'hi' }] }).then((r) => r.choices[0].message.content);
  const chatStream = (model) => async () => {
    const s = await openaiClient(gw).chat.completions.create({ model, messages: [{ role: 'user', content: 'hi' }], stream: true });
    let text = '';
    for await (const ch of s) text += ch.choices[0]?.delta?.content ?? '';
    return text;
  };
  const message = (model) => () =>
    anthropicClient(gw).messages.create({ model, max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] }).then((m) => m.content[0].text);

  const cases = [
    { name: 'first channel unreachable', call: chat('via-dead'), model: 'via-dead', channel: 'healthy' },
    { name: 'first channel answers 502', call: chat('via-502'), model: 'via-502', channel: 'healthy', brokenSaw: 502 },
    { name: 'first channel answers 502, streamed', call: chatStream('via-502'), model: 'via-502', channel: 'healthy', brokenSaw: 502 },
    { name: 'anthropic channel unreachable', call: message('claude-dead'), model: 'claude-dead', channel: 'healthy-an' },
  ];
  for (const c of cases) {
    test(`${c.name}: the next channel answers`, async () => {
      const brokenBefore = (await broken.relayLines(0)).length;
      const { result, line } = await withLogLine(c.call);
      assert.equal(result, fakeText());
      assert.deepEqual({ model: line.model, channel: line.channel, status: line.status }, { model: c.model, channel: c.channel, status: 200 });
      assert.equal((await fake.requests()).length, 1);
      if (c.brokenSaw) {
        const lines = await broken.relayLines(brokenBefore + 1);
        assert.equal(lines.at(-1).status, c.brokenSaw, 'the first channel was tried and failed');
      }
    });
  }

  test('a 4xx from the first channel is relayed as is, without failover', async () => {
    const { result: err, line } = await withLogLine(chat('via-404'));
    assert.ok(err instanceof OpenAI.NotFoundError, String(err));
    assert.equal(err.status, 404);
    assert.equal(err.error.message, '未在任何启用渠道中配置模型 "via-404",且无兜底渠道');
    assert.deepEqual({ channel: line.channel, status: line.status }, { channel: 'broken', status: 404 });
    assert.deepEqual(await fake.requests(), [], 'the next channel was not tried');
  });
});
