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
    // Every detector on: key detection would cut base64 (images, signatures) if it could.
    privacy: {
      enabled: true,
      auto: { enabled: true, ipv4: true, ipv6: true, email: true, phone: true, mac: true, key: true, host_port: true },
    },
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

// A conversation with extended thinking: the thinking block comes back as the model wrote
// it (stand-ins and all) with its signature, the text restored; the next turn sends the
// block back and the upstream, which checks the signature against the text, accepts it.
test('an Anthropic thinking block and its signature survive two turns', async () => {
  await fake.profile({ reasoning: true });
  try {
    const client = anthropicClient(gw);
    const first = await client.messages
      .stream(
        {
          model: 'claude-test',
          max_tokens: 2048,
          thinking: { type: 'enabled', budget_tokens: 1024 },
          messages: [{ role: 'user', content: TEXT }],
        },
        ECHO,
      )
      .finalMessage();
    const thinking = first.content.find((b) => b.type === 'thinking');
    assert.ok(thinking && thinking.signature, JSON.stringify(first.content));
    assert.ok(thinking.thinking.includes('192.0.2.1') && !thinking.thinking.includes(HOST), thinking.thinking);
    assert.equal(first.content.find((b) => b.type === 'text').text, TEXT);
    await upstreamSawOnlyStandIns();

    const second = await client.messages.create({
      model: 'claude-test',
      max_tokens: 2048,
      thinking: { type: 'enabled', budget_tokens: 1024 },
      messages: [
        { role: 'user', content: TEXT },
        { role: 'assistant', content: first.content },
        { role: 'user', content: `and ${HOST} again?` },
      ],
    });
    assert.equal(second.role, 'assistant');
    await upstreamSawOnlyStandIns();
  } finally {
    await fake.profile(null);
  }
});

// Image data goes upstream exactly as the client sent it, next to masked text.
test('image parts reach the upstream unchanged', async () => {
  // Random bytes behind a PNG signature: base64 with long mixed-case runs, which key
  // detection would cut up if it were allowed to.
  const bytes = Buffer.alloc(6000);
  for (let i = 0, x = 7; i < bytes.length; i++) bytes[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(bytes);
  const data = bytes.toString('base64');

  await anthropicClient(gw).messages.create({
    model: 'claude-test',
    max_tokens: 64,
    messages: [
      {
        role: 'user',
        content: [
          { type: 'image', source: { type: 'base64', media_type: 'image/png', data } },
          { type: 'text', text: TEXT },
        ],
      },
    ],
  });
  let reqs = await fake.requests();
  assert.ok(reqs[reqs.length - 1].body.includes(`"data":"${data}"`), 'the Anthropic image was rewritten');
  await upstreamSawOnlyStandIns();

  await openaiClient(gw).chat.completions.create({
    model: 'gpt-test',
    messages: [
      {
        role: 'user',
        content: [
          { type: 'image_url', image_url: { url: `data:image/png;base64,${data}` } },
          { type: 'text', text: TEXT },
        ],
      },
    ],
  });
  reqs = await fake.requests();
  assert.ok(reqs[reqs.length - 1].body.includes(`data:image/png;base64,${data}`), 'the image URL was rewritten');
  await upstreamSawOnlyStandIns();
});

// The rewriter changes text and arguments only: several choices, log probabilities, the
// usage chunk that include_usage asks for and the system fingerprint reach the client.
test('a streamed chat with several choices keeps every member', async () => {
  await fake.profile({ fingerprint: 'fp_e2e' });
  try {
    const s = await openaiClient(gw).chat.completions.create(
      {
        model: 'gpt-test',
        stream: true,
        n: 2,
        logprobs: true,
        stream_options: { include_usage: true },
        messages: [{ role: 'user', content: TEXT }],
      },
      ECHO,
    );
    const text = ['', ''];
    let usage = null;
    let fingerprints = 0;
    let logprobs = 0;
    for await (const ch of s) {
      if (ch.usage) usage = ch.usage;
      if (ch.system_fingerprint === 'fp_e2e') fingerprints++;
      for (const c of ch.choices) {
        text[c.index] += c.delta?.content ?? '';
        if (c.logprobs?.content?.length) logprobs++;
      }
    }
    assert.deepEqual(text, [TEXT, TEXT]);
    assert.ok(usage && usage.prompt_tokens > 0 && usage.completion_tokens > 0, JSON.stringify(usage));
    assert.ok(fingerprints > 0, 'no chunk carried the system fingerprint');
    assert.ok(logprobs > 0, 'no chunk carried log probabilities');
  } finally {
    await fake.profile(null);
  }
});

// Some compatible upstreams repeat the call's id and name on every delta: still one call,
// its arguments restored and JSON.
test('streamed tool calls that repeat their id on every delta come back whole', async () => {
  const stream = openaiClient(gw).chat.completions.stream(
    {
      model: 'gpt-test',
      messages: [{ role: 'user', content: TEXT }],
      tools: [{ type: 'function', function: { name: 'echo', parameters: { type: 'object' } } }],
    },
    { headers: { 'x-fake-echo': '1', 'x-fake-tool-repeat': '1' } },
  );
  const done = await stream.finalChatCompletion();
  const calls = done.choices[0].message.tool_calls;
  assert.equal(calls.length, 1, JSON.stringify(calls));
  assert.equal(calls[0].function.name, 'echo');
  assert.deepEqual(JSON.parse(calls[0].function.arguments), { text: TEXT });
  await upstreamSawOnlyStandIns();
});
