// The verification page against the gateway's verification endpoints: pairs from relayed
// calls, probes switched on and started from the page, and the result opened.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Harness, openaiChannel, openaiClient, waitFor } from '../e2e/harness.mjs';
import { Browser, expectText, openPage, screenshot, settled } from './browser.mjs';

const h = new Harness();
let browser, gw;
before(async () => {
  browser = await Browser.launch();
  const fake = await h.fake();
  gw = await h.gateway({ channels: [openaiChannel('main', fake.url, ['gpt-test'])] });
  for (let i = 0; i < 3; i++)
    await openaiClient(gw).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'sample ' + i }] });
  await waitFor('3 calls counted', async () => (await gw.status()).requests >= 3);
});
after(async () => {
  await browser?.close();
  await h.close();
});

test('a probe is started from the verification page and its result opens', { timeout: 240_000 }, async () => {
  const ctx = await browser.context();
  const page = await openPage(ctx, gw.url + '/verify');
  await settled(page);
  const pair = page.locator('table tbody tr', { hasText: 'gpt-test' });
  await pair.waitFor();
  assert.match(await pair.innerText(), /main[\s\S]*gpt-test[\s\S]*积累中[\s\S]*3/);

  // Probes off: no row buttons, the start button disabled, a note.
  assert.equal(await page.getByRole('button', { name: '检测', exact: true }).count(), 0);
  assert.equal(await page.getByRole('button', { name: '▶ 立即检测' }).isDisabled(), true);
  assert.equal(await page.locator('text=检测前需先勾选上方「校准探针」并保存。').count(), 1);
  await screenshot(page, 'verify-live-1280');

  await page.check('#v-probe-on');
  await expectText(page.locator('#toast'), '已保存:校准探针已开启(检测会消耗少量 token)', { how: 'textContent' });
  await page.getByRole('button', { name: '▶ 立即检测' }).and(page.locator(':enabled')).waitFor();
  await page.getByRole('button', { name: '▶ 立即检测' }).click();
  await page.locator('#v-status >> text=检测运行中…完成后自动刷新结果').waitFor();
  // The fake answers every question with the same words: the run fails every item.
  await page.locator('#modal .item').nth(19).waitFor({ timeout: 180_000 });
  const result = await page.locator('#modal').innerText();
  assert.match(result, /0 分 \/ 0\/20 通过/);
  assert.match(result, /全部题目未通过/);
  await screenshot(page, 'probe-run-live-1280');
  await page.keyboard.press('Escape');

  // The run is in the history and behind the pair's score pill.
  await page.locator('.call-line').first().click();
  await page.locator('#modal .item').first().waitFor();
  await page.keyboard.press('Escape');
  await page.locator('table tbody tr', { hasText: 'gpt-test' }).locator('.pill.score').click();
  await page.locator('#modal .item').first().waitFor();
  await page.keyboard.press('Escape');
  assert.deepEqual(page.problems, []);

  // The logs page opens the probe record as a probe result, not as a call detail.
  const logs = await openPage(ctx, gw.url + '/logs');
  await settled(logs);
  await logs.locator('.call-line', { hasText: '探针' }).first().click();
  await logs.locator('#modal >> text=探针检测结果').waitFor();
  await logs.locator('#modal .item').first().waitFor();
  await ctx.close();
});

test('the verification page renders without errors at both sizes', async () => {
  for (const [label, width] of [['1280', 1280], ['800', 800]]) {
    const ctx = await browser.context({ width });
    const page = await openPage(ctx, gw.url + '/verify');
    await settled(page);
    assert.equal(await page.locator('.err-card').count(), 0);
    await screenshot(page, `verify-live-${label}`);
    assert.deepEqual(page.problems, []);
    await ctx.close();
  }
});
