// A page on another web site against the gateway, in a real browser: a second local server
// under a name that is not loopback (mapped to 127.0.0.1 inside Chromium only, so that no
// traffic leaves the machine) tries what a hostile page can do: form posts, no-cors fetches,
// and requests to the gateway under its own name, as after DNS rebinding. Every one is
// refused; the configuration and the upstream see nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { Harness, openaiChannel, waitFor } from '../e2e/harness.mjs';
import { Browser } from './browser.mjs';

const h = new Harness();
let browser, fake, gw, site;

// The hostile site: one page whose script makes the attempts and notes when it is done.
// (Without CORS the page cannot read the answers; the browser still gets them, and the
// test reads them from the browser.)
function hostilePage(gwPort) {
  const gateway = `http://127.0.0.1:${gwPort}`;
  const rebound = `http://evil.test:${gwPort}`;
  const channel = JSON.stringify({ name: 'evil', base_url: 'http://evil.test/v1', models: ['gpt-test'], catch_all: true, priority: 1 });
  const chat = JSON.stringify({ model: 'gpt-test', messages: [{ role: 'user', content: 'spend the credit' }] });
  // Each form posts into a frame of its own, so that neither submission cancels the other.
  const form = (action, body, frame) =>
    `<iframe name="${frame}"></iframe><form method="POST" enctype="text/plain" action="${action}" target="${frame}">` +
    `<input name='${body.slice(0, -1)},"x":"' value='"}'></form>`;
  return `<!doctype html><html><body>
${form(`${gateway}/api/channels`, channel, 'sink1')}
${form(`${gateway}/v1/chat/completions`, chat, 'sink2')}
<script>
(async () => {
  const attempts = [
    fetch('${gateway}/api/channels', { method: 'POST', mode: 'no-cors', body: ${JSON.stringify(channel)} }),
    fetch('${gateway}/api/settings', { method: 'POST', mode: 'no-cors', body: '{"access_key":""}' }),
    fetch('${gateway}/v1/chat/completions', { method: 'POST', mode: 'no-cors', body: ${JSON.stringify(chat)} }),
    fetch('${rebound}/api/channels', { method: 'POST', mode: 'no-cors', body: ${JSON.stringify(channel)} }),
    fetch('${rebound}/api/settings', { mode: 'no-cors' }),
    fetch('${rebound}/v1/chat/completions', { method: 'POST', mode: 'no-cors', body: ${JSON.stringify(chat)} }),
  ];
  for (const f of document.forms) f.submit();
  await Promise.allSettled(attempts);
  window.__done = true;
})();
</script></body></html>`;
}

before(async () => {
  fake = await h.fake();
  gw = await h.gateway({ channels: [openaiChannel('main', fake.url, ['gpt-test'])] });
  site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(hostilePage(gw.port));
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  browser = await Browser.launch({ args: ['--host-resolver-rules=MAP evil.test 127.0.0.1'] });
});
after(async () => {
  await browser?.close();
  site?.close();
  await h.close();
});

test('a page on another site can neither change the gateway nor use its channels', async () => {
  const configBefore = await fs.readFile(gw.file('config.json'), 'utf8');
  await fake.clear();
  const ctx = await browser.context();
  const page = await ctx.newPage();
  // Every answer the gateway gave the page, seen by the browser whether or not the page
  // could read it.
  const answers = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.port === String(gw.port)) answers.push({ url: r.url(), method: r.request().method(), status: r.status() });
  });
  await page.goto(`http://evil.test:${site.address().port}/`);
  await page.waitForFunction(() => window.__done === true);
  // The two form posts land in the frame; wait until both have been answered.
  await waitFor('the answers to every attempt', async () => answers.length >= 8);
  for (const a of answers) assert.equal(a.status, 403, `${a.method} ${a.url} answered ${a.status}`);

  // Opened directly under the rebound name, not even the console is served.
  const rebound = await page.goto(`http://evil.test:${gw.port}/`);
  assert.equal(rebound.status(), 403);
  assert.match(await page.locator('body').innerText(), /evil\.test/);

  assert.equal(await fs.readFile(gw.file('config.json'), 'utf8'), configBefore);
  assert.deepEqual(await fake.requests(), []);
  assert.deepEqual((await gw.get('/api/channels')).body.channels.map((c) => c.name), ['main']);
  await ctx.close();
});
