// What reaches the upstream: the channel's own key in the channel's auth header, never the
// client's gateway key; anthropic-version passed through or added for anthropic channels.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Harness, anthropicChannel, anthropicClient, openaiChannel, openaiClient } from './harness.mjs';

const GATEWAY_KEY = 'gw-secret-7f3a';

describe('headers sent upstream', () => {
  const h = new Harness();
  let fake, gw;

  before(async () => {
    fake = await h.fake();
    gw = await h.gateway({
      access_key: GATEWAY_KEY,
      channels: [
        openaiChannel('oa-bearer', fake.url, ['gpt-bearer']),
        openaiChannel('oa-xkey', fake.url, ['gpt-xkey'], { auth_mode: 'x-api-key' }),
        anthropicChannel('an-xkey', fake.url, ['claude-xkey']),
        anthropicChannel('an-bearer', fake.url, ['claude-bearer'], { auth_mode: 'bearer' }),
      ],
    });
  });
  after(() => h.close());
  beforeEach(() => fake.clear());

  async function onlyUpstreamRequest() {
    const reqs = await fake.requests();
    assert.equal(reqs.length, 1, 'one upstream request');
    return reqs[0];
  }

  function assertNoGatewayKey(req) {
    for (const [name, values] of Object.entries(req.headers))
      for (const v of values) assert.ok(!v.includes(GATEWAY_KEY), `the client's key went upstream in ${name}`);
    assert.ok(!JSON.stringify(req.rawHeaders ?? '').includes(GATEWAY_KEY));
  }

  const chat = (model) => (c) => c.chat.completions.create({ model, messages: [{ role: 'user', content: 'hi' }] });
  const message = (model) => (c) => c.messages.create({ model, max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] });

  const cases = [
    {
      name: 'openai client, openai channel: Authorization: Bearer',
      client: () => openaiClient(gw, { apiKey: GATEWAY_KEY }),
      call: chat('gpt-bearer'),
      expect: { authorization: ['Bearer oa-bearer-up-key'], 'x-api-key': undefined, 'anthropic-version': undefined },
    },
    {
      name: 'openai client, openai channel with auth_mode x-api-key',
      client: () => openaiClient(gw, { apiKey: GATEWAY_KEY }),
      call: chat('gpt-xkey'),
      expect: { authorization: undefined, 'x-api-key': ['oa-xkey-up-key'], 'anthropic-version': undefined },
    },
    {
      name: 'anthropic client with apiKey, anthropic channel: x-api-key',
      client: () => anthropicClient(gw, { apiKey: GATEWAY_KEY, defaultHeaders: { 'anthropic-version': '2023-01-01' } }),
      call: message('claude-xkey'),
      // The client's own version goes through, once.
      expect: { authorization: undefined, 'x-api-key': ['an-xkey-up-key'], 'anthropic-version': ['2023-01-01'] },
    },
    {
      // The client authenticates to the gateway with Authorization: Bearer.
      name: 'anthropic client with authToken, anthropic channel with auth_mode bearer',
      client: () => anthropicClient(gw, { apiKey: null, authToken: GATEWAY_KEY }),
      call: message('claude-bearer'),
      expect: { authorization: ['Bearer an-bearer-up-key'], 'x-api-key': undefined },
    },
    {
      name: 'anthropic client sending no anthropic-version: the gateway adds one',
      client: () => anthropicClient(gw, { apiKey: GATEWAY_KEY, defaultHeaders: { 'anthropic-version': null } }),
      call: message('claude-xkey'),
      expect: { authorization: undefined, 'x-api-key': ['an-xkey-up-key'], 'anthropic-version': ['2023-06-01'] },
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      await c.call(c.client());
      const req = await onlyUpstreamRequest();
      for (const [name, values] of Object.entries(c.expect)) assert.deepEqual(req.headers[name], values, name);
      assertNoGatewayKey(req);
    });
  }

  test('other client headers pass through', async () => {
    await openaiClient(gw, { apiKey: GATEWAY_KEY }).chat.completions.create(
      { model: 'gpt-bearer', messages: [{ role: 'user', content: 'hi' }] },
      { headers: { 'x-trace-id': 'trace-42', 'openai-organization': 'org-e2e' } },
    );
    const req = await onlyUpstreamRequest();
    assert.deepEqual(req.headers['x-trace-id'], ['trace-42']);
    assert.deepEqual(req.headers['openai-organization'], ['org-e2e']);
    assert.deepEqual(req.headers['content-type'], ['application/json']);
  });
});
