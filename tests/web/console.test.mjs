// The console in a real browser against a running gateway and the fake upstream: every
// page renders cleanly, channels are managed through the UI, a relayed call opens in the
// detail view, the access key flow works, hostile values stay text, and the logs and usage
// pages are timed with full stores.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Harness, fakeText, openaiChannel, openaiClient, waitFor } from '../e2e/harness.mjs';
import { Browser, PAGES, SHOTS_DIR, expectText, openPage, screenshot, settled } from './browser.mjs';

const h = new Harness();
let browser;
let fake;

before(async () => {
  browser = await Browser.launch();
  fake = await h.fake();
});
after(async () => {
  await browser?.close();
  await h.close();
});

const HOSTILE = `<script>window.__xss=1</script>"'<img src=x onerror="window.__xss=2">`;

async function streamChat(gw, model, content, events = 5) {
  const s = await openaiClient(gw).chat.completions.create(
    { model, messages: [{ role: 'user', content }], stream: true, stream_options: { include_usage: true } },
    { headers: { 'x-fake-events': String(events) } },
  );
  let text = '';
  for await (const ch of s) text += ch.choices[0]?.delta?.content ?? '';
  return text;
}

async function assertClean(page, what) {
  assert.deepEqual(page.problems, [], `${what}: console errors or failed requests`);
  assert.equal(await page.evaluate(() => window.__xss), undefined, `${what}: a hostile value ran as script`);
}

describe('pages', () => {
  let gw;
  before(async () => {
    gw = await h.gateway({
      channels: [
        openaiChannel('main', fake.url, ['gpt-test', 'embed-test'], { note: '主力中转' }),
        openaiChannel('spare', fake.url, ['gpt-test'], { priority: 5, catch_all: true }),
      ],
    });
    await streamChat(gw, 'gpt-test', 'hello there');
    await openaiClient(gw).chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: 'hi' }] });
    await openaiClient(gw).chat.completions.create({ model: 'fail-404', messages: [{ role: 'user', content: 'hi' }] }).catch(() => {});
    await waitFor('3 calls counted', async () => (await gw.status()).requests >= 3);
  });

  for (const [label, width, height] of [['1280', 1280, 820], ['800', 800, 820]]) {
    test(`every page renders without errors at ${label} px`, async () => {
      const ctx = await browser.context({ width, height });
      try {
        for (const p of PAGES) {
          const page = await openPage(ctx, gw.url + p.path);
          await settled(page);
          assert.equal(await page.title(), p.title);
          assert.equal(await page.locator('.nav-item.active').getAttribute('href'), p.path);
          assert.equal(await page.locator('.err-card').count(), 0, `${p.key}: error box shown`);
          // Nothing may stick out of the window sideways.
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 0, `${p.key} at ${label}: ${overflow} px wider than the window`);
          await screenshot(page, `${p.key}-${label}`);
          await assertClean(page, p.key);
          await page.close();
        }
      } finally {
        await ctx.close();
      }
    });
  }

  test('overview shows the service, channels and today', async () => {
    const ctx = await browser.context();
    const page = await openPage(ctx, gw.url + '/');
    await settled(page);
    const text = await page.locator('main').innerText();
    for (const want of ['运行中', '服务 · v0.6.7', '渠道(启用 2) →', '累计转发', '今日请求 · 1 错误', '接入地址', '2 个渠道', 'gpt-test, embed-test', '兜底'])
      assert.ok(text.includes(want), `overview lacks ${JSON.stringify(want)}`);
    // Only the access key step is open: the step keeps its number 2.
    assert.deepEqual(await page.locator('.step-no').allInnerTexts(), ['2']);
    await assertClean(page, 'overview');
    await ctx.close();
  });

  test('model routing lists the channels per model and the catch-all', async () => {
    const ctx = await browser.context();
    const page = await openPage(ctx, gw.url + '/models');
    await settled(page);
    const rows = await page.locator('tbody tr').allInnerTexts();
    assert.deepEqual(rows.map((r) => r.split('\t')[0]), ['embed-test', 'gpt-test']);
    assert.match(rows[1], /main\s+P1/);
    assert.match(await page.locator('.side').innerText(), /spare\s+P5/);
    await page.fill('#model-search', 'EMBED');
    await waitFor('filtered models', async () => (await page.locator('tbody tr').count()) === 1);
    assert.match(await page.locator('.toolbar').innerText(), /1 个可路由模型/);
    await ctx.close();
  });

  test('a streamed call appears on the logs page and its detail shows the assembled answer', async () => {
    const ctx = await browser.context();
    const page = await openPage(ctx, gw.url + '/logs');
    await settled(page);
    const before = await page.locator('.call-line').count();
    const marker = 'stream-marker-' + Date.now();
    assert.equal(await streamChat(gw, 'gpt-test', marker, 4), fakeText(4));
    // The automatic refresh brings the new call in.
    await waitFor('the new call on the logs page', async () => (await page.locator('.call-line').count()) > before);
    await page.selectOption('#log-status', 'err');
    await waitFor('the failed call alone', async () => /^1\//.test(await page.locator('#log-count').innerText()));
    await page.selectOption('#log-status', '');
    await waitFor('all calls again', async () => (await page.locator('.call-line').count()) > 1);
    const row = page.locator('.call-line').first();
    assert.match(await row.innerText(), /POST \/v1\/chat\/completions[\s\S]*gpt-test[\s\S]*→ main[\s\S]*HTTP 200/);
    await row.click();
    const modal = page.locator('#modal .modal');
    await modal.getByText('拼好的内容').waitFor();
    const text = await modal.innerText();
    assert.match(text, /由 \d+ 个流式事件还原/);
    assert.ok(text.includes(fakeText(4)), 'the assembled answer');
    assert.ok(text.includes(marker), 'the request text');
    assert.ok(text.includes('返回内容(原始帧)'));
    assert.match(text, /未启用保护/);
    await screenshot(page, 'detail-stream-1280');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modal').count(), 0);
    // The usage page opens the same call from the call history.
    const usage = await openPage(ctx, gw.url + '/usage');
    await settled(usage);
    await usage.locator('#usage-calls .call-line').first().click();
    await usage.locator('#modal').getByText(fakeText(4)).first().waitFor();
    await assertClean(usage, 'usage');
    await assertClean(page, 'logs');
    await ctx.close();
  });
});

describe('channels through the UI', () => {
  let gw;
  before(async () => {
    gw = await h.gateway({ channels: [] });
  });

  test('a channel is added, tested, its models fetched, edited, disabled and deleted', async () => {
    const ctx = await browser.context();
    const page = await openPage(ctx, gw.url + '/channels');
    page.on('dialog', (d) => d.accept());
    await settled(page);
    assert.match(await page.locator('main').innerText(), /暂无渠道,点右上角添加。/);
    const toastIs = (want) => expectText(page.locator('#toast'), want, { how: 'textContent' });
    const button = (name) => page.locator('#modal').getByRole('button', { name, exact: true });

    // Add, with validation first.
    await page.click('text=＋ 添加渠道');
    await button('添加').click();
    await toastIs('名称和 Base URL 必填');
    await page.fill('#f-name', 'relay');
    await page.fill('#f-base', fake.url + '/v1');
    await page.fill('#f-key', 'sk-upstream-secret-1234');
    await page.fill('#f-models', 'GPT-4o\nfake-model');
    await page.fill('#f-prio', '');
    await button('添加').click();
    await page.locator('tbody tr').first().waitFor();
    await toastIs('已添加渠道');
    let [ch] = (await gw.get('/api/channels')).body.channels;
    assert.equal(ch.priority, 10);
    assert.equal(ch.timeout_sec, 900);
    assert.deepEqual(ch.models, ['GPT-4o', 'fake-model']);
    assert.equal(ch.key_mask, 'sk-ups****1234');

    // Test.
    await page.locator('tbody tr').first().getByRole('button', { name: '测试', exact: true }).click();
    await page.click('#t-run');
    await page.locator('#t-result .result').waitFor();
    assert.match(await page.locator('#t-result').innerText(), /✔ 连通成功 · HTTP 200 · 耗时 \d+\.\d\d s/);
    await expectText(page.locator('#t-run'), '再测一次');
    await button('关闭').click();

    // Fetch models: the fake lists fake-model and fake-embedding.
    await page.locator('tbody tr').first().getByRole('button', { name: '拉取模型', exact: true }).click();
    await toastIs('上游返回 2 个模型,已合并:新增 1 个,共 3 个');
    [ch] = (await gw.get('/api/channels')).body.channels;
    assert.deepEqual(ch.models, ['fake-model', 'fake-embedding', 'GPT-4o']);
    assert.equal(ch.key_mask, 'sk-ups****1234');

    // Edit.
    await page.locator('tbody tr').first().getByRole('button', { name: '编辑', exact: true }).click();
    assert.equal(await page.inputValue('#f-key'), '');
    await page.fill('#f-note', '备用线路');
    await page.fill('#f-prio', '3');
    await button('保存修改').click();
    await page.locator('tbody tr >> text=备用线路').waitFor();
    [ch] = (await gw.get('/api/channels')).body.channels;
    assert.equal(ch.priority, 3);
    assert.equal(ch.key_mask, 'sk-ups****1234', 'an empty key field keeps the key');

    // Search box and keyboard.
    await page.locator('body').click({ position: { x: 5, y: 400 } });
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ch-search');
    await page.keyboard.type('embedding');
    await waitFor('the search', async () => (await page.locator('#ch-count').innerText()) === '1/1');
    await page.fill('#ch-search', 'nothing-like-this');
    await page.locator('text=没有匹配的渠道,试试调整筛选条件。').waitFor();
    await page.fill('#ch-search', '');

    // Disable: the key, models and note stay.
    await page.locator('tbody tr').first().getByRole('button', { name: '停用', exact: true }).click();
    await page.locator('tbody tr >> .pill.off').waitFor();
    await toastIs('已停用:relay');
    [ch] = (await gw.get('/api/channels')).body.channels;
    assert.equal(ch.enabled, false);
    assert.equal(ch.key_mask, 'sk-ups****1234');
    assert.equal(ch.note, '备用线路');
    assert.equal(ch.models.length, 3);
    await screenshot(page, 'channels-managed-1280');

    // Delete.
    await page.locator('tbody tr').first().getByRole('button', { name: '删除', exact: true }).click();
    await page.locator('text=暂无渠道,点右上角添加。').waitFor();
    assert.deepEqual((await gw.get('/api/channels')).body.channels, []);
    await assertClean(page, 'channels');
    await ctx.close();
  });
});

describe('access key', () => {
  const KEY = 'cv-"quoted\\key';
  let gw;
  before(async () => {
    gw = await h.gateway({ access_key: KEY, channels: [openaiChannel('main', fake.url, ['gpt-test'])] });
  });

  test('without the key the pages explain it; after saving it on the settings page everything loads', async () => {
    const ctx = await browser.context();
    const page = await ctx.newPage();
    await page.goto(gw.url + '/settings');
    await page.locator('.err-card').waitFor();
    const box = await page.locator('.err-card').innerText();
    assert.match(box, /加载失败/);
    assert.ok(box.includes('访问 Key 不对或未填写。请到「设置与接入」页保存一次访问 Key(会写入浏览器本地)。'));
    await screenshot(page, 'settings-401-1280');
    await page.fill('#local-key', KEY);
    await page.click('text=保存到本浏览器');
    await page.locator('#s-key').waitFor();
    assert.equal(await page.inputValue('#s-key'), KEY);
    for (const p of PAGES) {
      const pg = await openPage(ctx, gw.url + p.path);
      await settled(pg);
      assert.equal(await pg.locator('.err-card').count(), 0, `${p.key} after the key was saved`);
      await assertClean(pg, p.key);
      await pg.close();
    }

    // A new key saved on the settings page goes to the server and to this browser at once.
    page.on('dialog', (d) => d.accept());
    await page.click('#s-key-gen');
    const generated = await page.inputValue('#s-key');
    assert.match(generated, /^cv-[A-Za-z0-9]{40}$/);
    // The copy to the clipboard completes after the click.
    await waitFor('the key in the clipboard', async () => (await page.evaluate(() => navigator.clipboard.readText())) === generated);
    assert.equal((await gw.get('/api/settings')).body.access_key, KEY, 'nothing is saved before 保存设置');
    await page.click('#s-save');
    await expectText(page.locator('#toast'), '已保存', { how: 'textContent' });
    assert.equal(await page.evaluate(() => localStorage.getItem('relayKey')), generated);
    gw.config.access_key = generated;
    assert.equal((await gw.get('/api/settings')).body.access_key, generated);
    // The page keeps working with the new key without a reload.
    await page.locator('pre', { hasText: 'ANTHROPIC_AUTH_TOKEN=' + generated }).waitFor();
    await ctx.close();
  });

  test('a key handed over in the address fragment is stored, leaves the address, and the page loads with it', async () => {
    // How the Windows program hands the key to the browser it starts.
    const key = gw.config.access_key;
    const ctx = await browser.context();
    const page = await openPage(ctx, `${gw.url}/channels#relayKey=${encodeURIComponent(key)}`);
    await settled(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('relayKey')), key);
    assert.equal(page.url(), `${gw.url}/channels`, 'the fragment left the address bar');
    assert.equal(await page.locator('.err-card').count(), 0);
    await assertClean(page, 'channels with the key from the address');
    // The entry was replaced: going back leads before the page, not to the key's address.
    await page.goBack();
    assert.ok(!page.url().includes('relayKey'), page.url());
    await ctx.close();
  });

  test('settings validation', async () => {
    const ctx = await browser.context({ key: gw.config.access_key });
    const page = await openPage(ctx, gw.url + '/settings');
    await settled(page);
    await page.fill('#s-port', '70000');
    await page.click('#s-save');
    await expectText(page.locator('#toast'), '端口不合法', { how: 'textContent' });
    await page.fill('#s-port', String(gw.port));
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.dismiss();
    });
    await page.fill('#s-key', '');
    await page.click('#s-save');
    await waitFor('the question', async () => asked !== '');
    assert.equal(asked, '留空将关闭访问鉴权(本机任意程序可调用),确认?');
    assert.equal((await gw.get('/api/settings')).body.access_key, gw.config.access_key, 'nothing sent after a no');
    await page.click('#s-key-copy');
    await expectText(page.locator('#toast'), '当前没有访问 Key(留空 = 不鉴权)', { how: 'textContent' });
    await assertClean(page, 'settings');
    await ctx.close();
  });
});

describe('hostile values', () => {
  test('a value with <script> and quotes, as channel and model name, is shown as text everywhere', async () => {
    const gw = await h.gateway({ channels: [openaiChannel(HOSTILE, fake.url, [HOSTILE, 'gpt-test'], { note: HOSTILE })] });
    await streamChat(gw, HOSTILE, 'about ' + HOSTILE, 2);
    await waitFor('the call counted', async () => (await gw.status()).requests >= 1);
    const ctx = await browser.context();
    for (const p of PAGES) {
      const page = await openPage(ctx, gw.url + p.path);
      await settled(page);
      if (['overview', 'channels', 'models', 'usage', 'logs'].includes(p.key))
        assert.ok((await page.locator('main').innerText()).includes(HOSTILE), `${p.key} shows the value as text`);
      if (p.key === 'channels') {
        await page.locator('tbody tr').first().getByRole('button', { name: '编辑', exact: true }).click();
        assert.equal(await page.inputValue('#f-name'), HOSTILE);
        assert.equal(await page.inputValue('#f-note'), HOSTILE);
        await page.keyboard.press('Escape');
        await page.locator('tbody tr').first().getByRole('button', { name: '测试', exact: true }).click();
        assert.equal(await page.locator('#t-model option').first().getAttribute('value'), HOSTILE);
        assert.ok((await page.locator('#modal h3').innerText()).includes(HOSTILE));
        await page.keyboard.press('Escape');
      }
      if (p.key === 'logs') {
        await page.locator('.call-line').first().click();
        await page.locator('#modal').getByText('拼好的内容').waitFor();
        assert.ok((await page.locator('#modal').innerText()).includes(HOSTILE));
      }
      await assertClean(page, p.key);
      await page.close();
    }
    await ctx.close();
  });
});

describe('full stores', () => {
  // 1,000 calls in the history (the ring starts as the newest 500 of them) and 14 days of
  // statistics, written before the gateway starts.
  async function seed(dir) {
    const now = Date.now();
    const calls = Array.from({ length: 1000 }, (_, i) => ({
      id: 'seed' + String(i).padStart(8, '0'),
      ts: new Date(now - (1000 - i) * 60_000).toISOString(),
      method: 'POST',
      path: i % 3 ? '/v1/chat/completions' : '/v1/messages',
      model: ['gpt-test', 'claude-test', 'embed-test'][i % 3],
      channel: i % 17 ? 'main' : '',
      status: i % 17 ? 200 : 502,
      dur_ms: 200 + (i % 900),
      bytes: 1000 + i,
      tokens_in: 100 + i,
      tokens_out: 50 + (i % 200),
      ...(i % 17 ? {} : { err: 'upstream timeout' }),
      ...(i % 5 ? {} : { verify: { upstream: 'gpt-test', prompt_cpt: 3.2, status: 'ok' } }),
    }));
    await fs.writeFile(path.join(dir, 'call_history.json'), JSON.stringify({ calls }, null, 2));
    const days = {};
    const cell = (n) => ({ requests: n, errors: n % 7, tokens_in: n * 120, tokens_out: n * 60, bytes: n * 2048 });
    for (let d = 0; d < 14; d++) {
      const t = new Date(now - d * 86_400_000);
      const day = `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, '0')}-${String(t.getDate()).padStart(2, '0')}`;
      days[day] = {
        day,
        by_channel: { main: cell(60 + d), spare: cell(10 + d) },
        by_model: { 'gpt-test': cell(40 + d), 'claude-test': cell(20 + d), 'embed-test': cell(10 + d) },
      };
    }
    await fs.writeFile(path.join(dir, 'stats.json'), JSON.stringify({ days }, null, 2));
  }

  test('the logs and usage pages render 500 log records and 1,000 calls', async (t) => {
    const gw = await h.gateway({ channels: [openaiChannel('main', fake.url, ['gpt-test'])] });
    await gw.stop();
    await seed(gw.dataDir);
    await gw.start();
    assert.equal((await gw.status()).log_count, 500);
    assert.equal((await gw.get('/api/calls?n=1')).body.total, 1000);

    const ctx = await browser.context();
    const figures = {};
    for (const [key, urlPath, render] of [['logs', '/logs', 'renderLogs'], ['usage', '/usage', 'renderUsage']]) {
      const page = await openPage(ctx, gw.url + urlPath);
      await settled(page);
      await screenshot(page, `${key}-full-1280`);
      // One render: the API read, building the page and the browser's layout of it; the
      // median of several runs on a warm page. The browser's own task times tell how much
      // of that is work in the page (script, style and layout) rather than waiting for the
      // gateway.
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('Performance.enable');
      const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const m0 = await metrics();
      const runs = await page.evaluate(async (fn) => {
        const out = [];
        for (let i = 0; i < 9; i++) {
          if (fn === 'renderLogs') document.querySelector('main > section.page').innerHTML = '';
          const t0 = performance.now();
          await window[fn]();
          void document.body.offsetHeight;
          out.push(performance.now() - t0);
        }
        return out.sort((a, b) => a - b);
      }, render);
      const m1 = await metrics();
      const perRender = (name) => Number((((m1[name] - m0[name]) * 1000) / runs.length).toFixed(1));
      const nav = await page.evaluate(() => performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd);
      figures[key] = {
        median_ms: Number(runs[4].toFixed(1)),
        max_ms: Number(runs[8].toFixed(1)),
        page_work_ms: perRender('TaskDuration'),
        script_ms: perRender('ScriptDuration'),
        style_layout_ms: Number((perRender('RecalcStyleDuration') + perRender('LayoutDuration')).toFixed(1)),
        page_load_ms: Number(nav.toFixed(1)),
      };
      assert.ok((await page.locator('.call-line').count()) >= 100, `${key} rows`);
      await assertClean(page, key);
      await page.close();
    }
    // A call whose detail is not in memory any more explains why.
    const page = await openPage(ctx, gw.url + '/usage');
    await settled(page);
    await page.locator('.call-line').first().click();
    await page.locator('#modal').getByText('正文详情只保留在内存(最近 60 次)').waitFor();
    assert.match(await page.locator('#modal').innerText(), /正文详情仅保留在内存\(最近 60 次\)且已过期/);
    await ctx.close();
    figures.load_average = (await fs.readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ');
    t.diagnostic(`render times with 500 log records and 1,000 calls: ${JSON.stringify(figures)}`);
    await fs.mkdir(SHOTS_DIR, { recursive: true });
    await fs.writeFile(path.join(SHOTS_DIR, 'timing.json'), JSON.stringify(figures, null, 2) + '\n');
  });
});

describe('channel health', () => {
  test('a channel in cool-down shows its time left and last failure, and its button clears it', async () => {
    const gw = await h.gateway({ channels: [openaiChannel('flaky', fake.url, ['fail-503'])] });
    const r = await fetch(gw.url + '/v1/chat/completions', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'fail-503', messages: [{ role: 'user', content: 'hi' }] }),
    });
    assert.equal(r.status, 502);
    const ctx = await browser.context();
    for (const urlPath of ['/', '/channels']) {
      const page = await openPage(ctx, gw.url + urlPath);
      const note = page.locator('.cooling', { hasText: /冷却中 · 剩余 \d+ 秒/ });
      await note.first().waitFor();
      assert.match(await note.first().innerText(), /上游返回 HTTP 503/);
      if (urlPath === '/channels') {
        await page.click('[data-act="ch-cool-clear"]');
        await page.locator('.cooling').waitFor({ state: 'detached' });
        const { body } = await gw.get('/api/channels');
        assert.equal(body.channels[0].cooldown, undefined);
      }
      await assertClean(page, urlPath);
      await page.close();
    }
  });
});
