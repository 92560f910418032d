// Failures as the clients see them: upstream 4xx relayed as is, a model no channel lists,
// and every candidate rate-limited.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

import { Harness, anthropicChannel, anthropicClient, openaiChannel, openaiClient } from './harness.mjs';

const NO_CHANNEL = (model) => `未在任何启用渠道中配置模型 "${model}",且无兜底渠道`;

describe('errors reach the clients', () => {
  const h = new Harness();
  let fake, openaiGw, anthropicGw;

  // Two channels per gateway for the same models, so that a rate-limited call tries both.
  before(async () => {
    fake = await h.fake();
    openaiGw = await h.gateway({
      channels: [
        openaiChannel('oa-1', fake.url, ['fail-400', 'fail-429']),
        openaiChannel('oa-2', fake.url, ['fail-429'], { priority: 2 }),
      ],
    });
    anthropicGw = await h.gateway({
      channels: [
        anthropicChannel('an-1', fake.url, ['fail-400', 'fail-429']),
        anthropicChannel('an-2', fake.url, ['fail-429'], { priority: 2 }),
      ],
    });
  });
  after(() => h.close());
  beforeEach(() => fake.clear());

  // `call(model)` makes one request; `body(err)` is the error object of the answer's body.
  const clients = [
    {
      name: 'openai chat',
      sdk: OpenAI,
      path: '/v1/chat/completions',
      call: (model, stream = false) =>
        openaiClient(openaiGw).chat.completions.create({ model, messages: [{ role: 'user', content: 'hi' }], stream }),
      body: (err) => err.error,
    },
    {
      name: 'openai embeddings',
      sdk: OpenAI,
      path: '/v1/embeddings',
      call: (model) => openaiClient(openaiGw).embeddings.create({ model, input: 'hi' }),
      body: (err) => err.error,
    },
    {
      name: 'anthropic messages',
      sdk: Anthropic,
      path: '/v1/messages',
      call: (model, stream = false) =>
        anthropicClient(anthropicGw).messages.create({ model, max_tokens: 8, messages: [{ role: 'user', content: 'hi' }], stream }),
      body: (err) => {
        assert.equal(err.error.type, 'error');
        return err.error.error;
      },
    },
  ];

  const cases = [
    {
      name: 'upstream 400 relayed as is',
      model: 'fail-400',
      status: 400,
      errorClass: 'BadRequestError',
      message: 'failure 400 requested by model fail-400',
      type: 'invalid_request_error',
      upstreamCalls: 1,
    },
    {
      name: 'upstream 400 on a streamed request',
      stream: true,
      model: 'fail-400',
      status: 400,
      errorClass: 'BadRequestError',
      message: 'failure 400 requested by model fail-400',
      type: 'invalid_request_error',
      upstreamCalls: 1,
    },
    {
      name: 'model that no channel lists',
      model: 'nope-model',
      status: 404,
      errorClass: 'NotFoundError',
      message: NO_CHANNEL('nope-model'),
      type: 'invalid_request_error',
      upstreamCalls: 0,
    },
    {
      name: 'every candidate answers 429',
      model: 'fail-429',
      status: 502,
      errorClass: 'InternalServerError',
      message: '上游返回 HTTP 429',
      type: { 'openai chat': 'server_error', 'openai embeddings': 'server_error', 'anthropic messages': 'api_error' },
      upstreamCalls: 2,
    },
  ];

  for (const c of cases) {
    for (const cl of clients) {
      if (c.stream && cl.name === 'openai embeddings') continue;
      test(`${cl.name}: ${c.name}`, async () => {
        const err = await cl.call(c.model, c.stream).then(
          () => assert.fail('the call should fail'),
          (e) => e,
        );
        assert.ok(err instanceof cl.sdk[c.errorClass], `${err.constructor.name}: ${err.message}`);
        assert.equal(err.status, c.status);
        const body = cl.body(err);
        assert.equal(body.message, c.message);
        assert.equal(body.type, typeof c.type === 'string' ? c.type : c.type[cl.name]);
        assert.ok(err.message.includes(c.message), err.message);

        const reqs = await fake.requests();
        assert.equal(reqs.length, c.upstreamCalls, 'upstream requests');
        for (const r of reqs) assert.equal(r.path, cl.path);
        if (c.upstreamCalls === 2) {
          // Both channels were tried, in priority order.
          const keys = reqs.map((r) => r.headers.authorization?.[0] ?? r.headers['x-api-key']?.[0]);
          const prefix = cl.sdk === OpenAI ? 'oa' : 'an';
          assert.deepEqual(
            keys.map((k) => k.replace(/^Bearer /, '')),
            [`${prefix}-1-up-key`, `${prefix}-2-up-key`],
          );
        }
      });
    }
  }

  test('a wrong access key is refused before any upstream call', async () => {
    const locked = await h.gateway({
      access_key: 'gw-secret',
      channels: [openaiChannel('main', fake.url, ['gpt-test']), anthropicChannel('ant', fake.url, ['claude-test'])],
    });
    const calls = [
      [OpenAI, () => openaiClient(locked, { apiKey: 'wrong' }).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'hi' }] })],
      [OpenAI, () => openaiClient(locked, { apiKey: 'wrong' }).models.list()],
      [Anthropic, () => anthropicClient(locked, { apiKey: 'wrong' }).messages.create({ model: 'claude-test', max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] })],
    ];
    for (const [sdk, call] of calls) {
      await assert.rejects(call, (e) => e instanceof sdk.AuthenticationError && e.status === 401);
    }
    assert.deepEqual(await fake.requests(), []);
    await locked.stop();
  });
});
