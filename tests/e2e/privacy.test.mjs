// Registered values never reach the upstream, and answers that quote their stand-ins come
// back to the real clients with the real values: whole, streamed, and in streamed
// tool-call arguments.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Harness, anthropicChannel, anthropicClient, openaiChannel, openaiClient } from './harness.mjs';

const HOST = '10.20.30.40';
const PASSWORD = 'Zx9pass-Q7w';
// Multi-byte text around the values: the fake cuts its answer into five-character pieces,
// so the stand-ins arrive split over several events.
const TEXT = `登录 ${HOST} 用密码 ${PASSWORD},然后检查 ${HOST}:22 的状态`;
// The fake quotes the request's last message back.
const ECHO = { headers: { 'x-fake-echo': '1' } };

const h = new Harness();
let fake, gw;

before(async () => {
  fake = await h.fake();
  gw = await h.gateway({
    channels: [openaiChannel('oa', fake.url, ['gpt-test']), anthropicChannel('an', fake.url, ['claude-test'])],
    privacy: { enabled: true },
    resources: [{ kind: 'server', name: 'prod', fields: { host: HOST, password: PASSWORD }, enabled: true }],
  });
});
after(() => h.close());

// The last request the upstream received carries neither real value.
async function upstreamSawOnlyStandIns() {
  const reqs = await fake.requests();
  const body = reqs[reqs.length - 1].body;
  assert.ok(!body.includes(HOST) && !body.includes(PASSWORD), body);
  assert.ok(body.includes('192.0.2.1'), 'the address stand-in went upstream');
}

const calls = [
  {
    name: 'streamed chat completion',
    async text() {
      const s = await openaiClient(gw).chat.completions.create(
        { model: 'gpt-test', stream: true, messages: [{ role: 'user', content: TEXT }] },
        ECHO,
      );
      let out = '';
      for await (const ch of s) out += ch.choices[0]?.delta?.content ?? '';
      return out;
    },
  },
  {
    name: 'streamed Anthropic message',
    async text() {
      const s = await anthropicClient(gw).messages.create(
        { model: 'claude-test', max_tokens: 64, stream: true, messages: [{ role: 'user', content: TEXT }] },
        ECHO,
      );
      let out = '';
      for await (const ev of s) if (ev.type === 'content_block_delta') out += ev.delta.text;
      return out;
    },
  },
  {
    name: 'plain responses call',
    async text() {
      const r = await openaiClient(gw).responses.create({ model: 'gpt-test', input: TEXT }, ECHO);
      return r.output_text;
    },
  },
  {
    name: 'streamed responses call',
    async text() {
      const s = await openaiClient(gw).responses.create({ model: 'gpt-test', input: TEXT, stream: true }, ECHO);
      let out = '';
      for await (const ev of s) if (ev.type === 'response.output_text.delta') out += ev.delta;
      return out;
    },
  },
];

for (const c of calls)
  test(`a ${c.name} that quotes the stand-ins gets the real values back`, async () => {
    assert.equal(await c.text(), TEXT);
    await upstreamSawOnlyStandIns();
  });

test('streamed tool-call arguments that quote a stand-in come back restored and parse as JSON', async () => {
  const s = await openaiClient(gw).chat.completions.create(
    {
      model: 'gpt-test',
      stream: true,
      messages: [{ role: 'user', content: TEXT }],
      tools: [{ type: 'function', function: { name: 'echo', parameters: { type: 'object' } } }],
    },
    { headers: { 'x-fake-echo': '1', 'x-fake-tool': '1' } },
  );
  let args = '';
  let name = '';
  for await (const ch of s)
    for (const call of ch.choices[0]?.delta?.tool_calls ?? []) {
      name += call.function?.name ?? '';
      args += call.function?.arguments ?? '';
    }
  assert.equal(name, 'echo');
  assert.deepEqual(JSON.parse(args), { text: TEXT });
  await upstreamSawOnlyStandIns();
});
