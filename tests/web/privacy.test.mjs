// The privacy page against the gateway's privacy and resource endpoints: an asset added
// through the UI masks a relayed call, whose detail highlights the values; the preview shows
// the stand-in; hostile values stay text.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Harness, fakeText, openaiChannel, openaiClient, waitFor } from '../e2e/harness.mjs';
import { Browser, expectText, openPage, screenshot, settled } from './browser.mjs';

const HOSTILE = `<script>window.__xss=1</script>"'<img src=x onerror="window.__xss=2">`;
const HOST = '10.20.30.40';
const PASSWORD = 'Sup3r-Secret!';

const h = new Harness();
let browser, gw;
before(async () => {
  browser = await Browser.launch();
  const fake = await h.fake();
  gw = await h.gateway({ channels: [openaiChannel('main', fake.url, ['gpt-test'])] });
});
after(async () => {
  await browser?.close();
  await h.close();
});

async function clean(page, what) {
  assert.deepEqual(page.problems, [], what);
  assert.equal(await page.evaluate(() => window.__xss), undefined, `${what}: a hostile value ran as script`);
}

test('an asset added on the privacy page masks a streamed call, and its detail highlights the values', async () => {
  const ctx = await browser.context();
  const page = await openPage(ctx, gw.url + '/privacy');
  page.on('dialog', (d) => d.accept());
  await settled(page);
  await page.locator('#res-area .card').waitFor();
  await page.locator('#icpt-area .card').waitFor();
  const toastIs = (want) => expectText(page.locator('#toast'), want, { how: 'textContent' });
  const button = (name) => page.locator('#modal').getByRole('button', { name, exact: true });

  // Switching protection on without any asset or detection is refused before anything is sent.
  await page.check('#p-enabled');
  await page.uncheck('#p-auto');
  await page.click('#p-save');
  await toastIs('启用保护前,请先添加隐私资产(服务器/密钥等),或打开自动识别');

  await page.click('text=＋ 新增服务器信息');
  await page.fill('#res-f-name', '生产服务器');
  await page.fill('#res-f-host', HOST);
  await page.fill('#res-f-password', PASSWORD);
  await button('添加').click();
  await page.locator('#res-area tbody tr').first().waitFor();
  await toastIs('已添加,敏感字段已加入脱敏');
  assert.match(await page.locator('#res-area').innerText(), /密码\s+Sup\*\*\*\*t!/);

  await page.check('#p-enabled');
  await page.click('#p-save');
  await toastIs('已保存并启用保护');
  assert.equal((await gw.get('/api/privacy')).body.enabled, true);

  // The preview shows the stand-ins.
  await settled(page);
  await page.fill('#p-sample', `ssh root@${HOST} password ${PASSWORD}`);
  await page.click('text=预览替换结果');
  await page.locator('#p-preview-out pre').waitFor();
  const preview = await page.locator('#p-preview-out').innerText();
  assert.match(preview, /命中 2 处/);
  assert.ok(preview.includes('192.0.2.1'), 'the address stand-in');
  assert.ok(!preview.includes(HOST) && !preview.includes(PASSWORD), preview);
  await screenshot(page, 'privacy-live-1280');

  // A streamed call with both values.
  const s = await openaiClient(gw).chat.completions.create({
    model: 'gpt-test',
    stream: true,
    messages: [{ role: 'user', content: `log in to ${HOST} with ${PASSWORD}` }],
  });
  let text = '';
  for await (const ch of s) text += ch.choices[0]?.delta?.content ?? '';
  assert.equal(text, fakeText());
  await waitFor('the call counted', async () => (await gw.status()).requests >= 1);

  await page.click('#icpt-area >> text=刷新');
  await page.locator(`#icpt-area td >> text=${HOST}`).waitFor();

  const logs = await openPage(ctx, gw.url + '/logs');
  await settled(logs);
  const row = logs.locator('.call-line').first();
  assert.match(await row.innerText(), /🔒×2/);
  await row.click();
  const modal = logs.locator('#modal');
  await modal.getByText('拼好的内容').waitFor();
  const detail = await modal.innerText();
  assert.ok(detail.includes('本次拦截的敏感值(2 个)') && detail.includes('发往渠道(已按清单替换)') && detail.includes('本地原始(真实值)'));
  assert.ok(detail.includes(fakeText()), 'the assembled answer');
  assert.ok((await modal.locator('mark.hl-mask').allInnerTexts()).includes('192.0.2.1'), 'replacement in yellow');
  const red = await modal.locator('mark.hl-secret').allInnerTexts();
  assert.ok(red.includes(HOST) && red.includes(PASSWORD), 'real values in red');
  await screenshot(logs, 'detail-masked-live-1280');
  await clean(logs, 'logs');

  // Clearing the intercept log asks first and empties the table.
  await page.click('#icpt-area >> text=清空');
  await page.locator('text=暂无拦截记录。').waitFor();
  await clean(page, 'privacy');
  await ctx.close();
});

test('a hostile privacy value is shown as text on the privacy page and in the detail view', async () => {
  const ctx = await browser.context();
  const page = await openPage(ctx, gw.url + '/privacy');
  await settled(page);
  await page.locator('#res-area .card').waitFor();
  await page.locator('#res-area .tab', { hasText: '其他' }).click();
  await page.click('#res-area >> text=＋ 新增');
  await page.fill('#res-f-name', HOSTILE);
  await page.fill('#res-f-value', HOSTILE);
  await page.locator('#modal').getByRole('button', { name: '添加', exact: true }).click();
  await page.locator('#res-area tbody tr').first().waitFor();
  assert.ok((await page.locator('#res-area').innerText()).includes(HOSTILE));
  await openaiClient(gw).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'value: ' + HOSTILE }] });
  await page.reload();
  await settled(page);
  await page.locator(`#icpt-area tbody tr`).first().waitFor();
  assert.ok((await page.locator('#icpt-area').innerText()).includes(HOSTILE));
  await page.fill('#p-sample', HOSTILE);
  await page.click('text=预览替换结果');
  await page.locator('#p-preview-out .result').waitFor();
  await clean(page, 'privacy');
  const logs = await openPage(ctx, gw.url + '/logs');
  await settled(logs);
  await logs.locator('.call-line').first().click();
  await logs.locator('#modal').getByText('本次拦截的敏感值').waitFor();
  assert.ok((await logs.locator('#modal table').innerText()).includes(HOSTILE));
  await clean(logs, 'logs');
  await ctx.close();
});

test('the privacy page renders without errors at both sizes', async () => {
  for (const [label, width] of [['1280', 1280], ['800', 800]]) {
    const ctx = await browser.context({ width });
    const page = await openPage(ctx, gw.url + '/privacy');
    await settled(page);
    await page.locator('#icpt-area .card').waitFor();
    assert.equal(await page.locator('.err-card').count(), 0);
    await screenshot(page, `privacy-live-${label}`);
    await clean(page, 'privacy');
    await ctx.close();
  }
});

test('rules that share a replacement or cannot be built are shown, and the refusal is explained', async () => {
  const custom = (name, value, replacement) => ({ kind: 'custom', name, enabled: true, fields: { value, replacement } });
  const bad = await h.gateway({
    channels: [openaiChannel('main', (await h.fake()).url, ['gpt-test'])],
    privacy: { enabled: true },
    resources: [custom('a', 'alpha-value', 'same-rep'), custom('b', 'beta-value', 'same-rep')],
  });
  const ctx = await browser.context();
  let page = await openPage(ctx, bad.url + '/privacy');
  await settled(page);
  await page.locator('.card.amber', { hasText: 'same-rep' }).waitFor();
  assert.match(await page.locator('.card.amber', { hasText: 'same-rep' }).innerText(), /alpha-value.*beta-value/s);
  await clean(page, 'collisions');
  await page.close();
  await bad.stop();

  // A value over the size limit: nothing can be masked, so every request is refused.
  bad.config.resources = [custom('huge', 'z'.repeat((1 << 20) + 1), '')];
  await bad.start();
  const r = await fetch(bad.url + '/v1/chat/completions', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model: 'gpt-test', messages: [{ role: 'user', content: 'hi' }] }),
  });
  assert.equal(r.status, 503);
  assert.match((await r.json()).error.message, /^隐私保护规则无法建立,请求未发送/);
  for (const urlPath of ['/', '/privacy']) {
    page = await openPage(ctx, bad.url + urlPath);
    await page.locator('.result.bad', { hasText: '隐私保护规则无法建立' }).waitFor();
    await clean(page, urlPath);
    await page.close();
  }
  await ctx.close();
});
