// An HTTPS channel reached through the proxy named in the environment, with the
// upstream's certificate trusted through SSL_CERT_FILE: the real clients get the upstream's
// own answers, whole and streamed, from the first call over the tunnel on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Harness, anthropicChannel, anthropicClient, fakeText, openaiChannel, openaiClient } from './harness.mjs';

describe('https channel behind a CONNECT proxy', () => {
  const h = new Harness();
  let fake, gw;

  before(async () => {
    fake = await h.fake({ tls: true, proxy: true });
    // "upstream.test" resolves nowhere: only the proxy can reach it.
    const base = `https://upstream.test:${fake.tlsPort}`;
    gw = await h.gateway(
      { channels: [openaiChannel('oa', base, ['gpt-test']), anthropicChannel('an', base, ['claude-test'])] },
      { HTTPS_PROXY: fake.proxyURL, https_proxy: null, NO_PROXY: null, no_proxy: null, SSL_CERT_FILE: fake.certFile },
    );
  });
  after(() => h.close());

  test('whole and streamed answers with the real clients', async () => {
    const first = await openaiClient(gw).chat.completions.create({
      model: 'gpt-test',
      messages: [{ role: 'user', content: 'over the tunnel' }],
    });
    assert.equal(first.choices[0].message.content, fakeText());

    const stream = await openaiClient(gw)
      .chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'hi' }], stream: true })
      .withResponse();
    assert.equal(stream.response.headers.get('content-type'), 'text/event-stream');
    let text = '';
    for await (const ch of stream.data) text += ch.choices[0]?.delta?.content ?? '';
    assert.equal(text, fakeText());

    const message = await anthropicClient(gw).messages.create({
      model: 'claude-test',
      max_tokens: 64,
      messages: [{ role: 'user', content: 'hi' }],
    });
    assert.equal(message.content[0].text, fakeText());

    const seen = await fake.requests();
    assert.deepEqual(
      seen.map((r) => r.path),
      ['/v1/chat/completions', '/v1/chat/completions', '/v1/messages'],
    );
  });
});
