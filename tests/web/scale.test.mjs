// The console with a busy gateway behind it: 10,000 calls over 30 days, a catch-all channel
// that saw 5,000 model names. The pages stay bounded in what they fetch and draw; forms
// guard the user's input. Structure is asserted here; the times measured on the way are
// written to screenshots/scale-timing.json (docs/CONSOLE.md has a run on an idle machine).
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Harness, openaiChannel, waitFor } from '../e2e/harness.mjs';
import { Browser, PAGES, SHOTS_DIR, openPage, screenshot, settled } from './browser.mjs';

const CALLS = 10_000;
const MODELS = 5_000;
const CHANNELS = ['main', 'spare', 'catch-all', 'night-relay', 'eu-west', 'us-east', 'backup-1', 'backup-2', 'lab', 'old'];

const h = new Harness();
let browser, fake, gw;
const timing = {};

const localDay = (t) => `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, '0')}-${String(t.getDate()).padStart(2, '0')}`;
// A model name a client made up: a date or a random suffix in it, as real clients do.
const modelName = (i) => `gpt-4o-mini-2024-${String(i).padStart(5, '0')}-${(i * 2654435761 >>> 0).toString(36)}`;

// Files as the gateway writes them, for the calls spread over the retained days.
async function seed(dir) {
  const now = Date.now();
  const cell = (n) => ({ requests: n, errors: n % 7 ? 0 : 1, tokens_in: n * 900, tokens_out: n * 210, bytes: n * 5000 });
  const days = {};
  for (let i = 0; i < CALLS; i++) {
    const t = new Date(now - (i % 31) * 86_400_000);
    const day = localDay(t);
    const d = (days[day] ??= { day, by_channel: {}, by_model: {} });
    const ch = CHANNELS[i % CHANNELS.length];
    const m = modelName(i % MODELS);
    const add = (map, key) => {
      const c = (map[key] ??= cell(0));
      const one = cell(1);
      for (const k of Object.keys(c)) c[k] += one[k];
    };
    add(d.by_channel, ch);
    add(d.by_model, m);
  }
  await fs.writeFile(path.join(dir, 'stats.json'), JSON.stringify({ days }, null, 2));
  const calls = Array.from({ length: 1000 }, (_, i) => ({
    id: 'scale' + String(i).padStart(8, '0'),
    ts: new Date(now - (1000 - i) * 60_000).toISOString(),
    method: 'POST',
    path: '/v1/chat/completions',
    model: modelName(i),
    channel: CHANNELS[i % CHANNELS.length],
    status: 200,
    dur_ms: 300 + i,
    bytes: 4000,
    tokens_in: 900,
    tokens_out: 210,
  }));
  await fs.writeFile(path.join(dir, 'call_history.json'), JSON.stringify({ calls }, null, 2));
}

before(async () => {
  browser = await Browser.launch();
  fake = await h.fake();
  gw = await h.gateway({ channels: [openaiChannel('catch-all', fake.url, [], { catch_all: true })] });
  await gw.stop();
  await seed(gw.dataDir);
  await gw.start();
});
after(async () => {
  await browser?.close();
  await fs.mkdir(SHOTS_DIR, { recursive: true });
  await fs.writeFile(path.join(SHOTS_DIR, 'scale-timing.json'), JSON.stringify(timing, null, 2) + '\n');
  await h.close();
});

// Every answer a page reads, with its size.
function watchPayloads(page) {
  const sizes = {};
  page.on('response', async (r) => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith('/api/')) return;
    try {
      sizes[u.pathname + u.search] = (await r.body()).length;
    } catch {
      /* a body that is gone with its page */
    }
  });
  return sizes;
}

// Navigation start to the page's data drawn, and the longest task the page ran.
async function pageTimes(page) {
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    return { dom_ms: Math.round(nav.domContentLoadedEventEnd), now_ms: Math.round(performance.now()) };
  });
}

describe('usage page', () => {
  test('lists the busiest channels and models, sums the rest, and draws the 30 days', async () => {
    const ctx = await browser.context();
    const page = await ctx.newPage();
    const sizes = watchPayloads(page);
    await page.goto(gw.url + '/usage');
    await settled(page);
    timing.usage = await pageTimes(page);

    const statsSize = Object.entries(sizes).find(([k]) => k.startsWith('/api/stats'))?.[1];
    assert.ok(statsSize > 0 && statsSize < 64 * 1024, `the statistics answer is bounded (${statsSize} bytes)`);
    const tables = page.locator('.grid.two table');
    const modelRows = tables.nth(1).locator('tbody tr');
    assert.equal(await modelRows.count(), 21, 'twenty models and one row for the rest');
    assert.match(await modelRows.last().innerText(), new RegExp(`其他\\(${MODELS - 20} 个\\)`));
    assert.match(await page.locator('.grid.two .card').nth(1).locator('h3').innerText(), /共 5,000 个,列出最多的 20 个/);
    // Every number stays on one line: a cell as tall as a line of text.
    const heights = await tables.nth(1).locator('tbody tr').first().locator('td').evaluateAll((tds) => tds.map((td) => td.getBoundingClientRect().height));
    assert.ok(Math.max(...heights) < 40, `cells of one line: ${heights}`);
    // A long name is cut, and whole in its tooltip.
    const name = tables.nth(1).locator('tbody tr').first().locator('.cut');
    assert.equal(await name.getAttribute('title'), await name.innerText());

    // The chart: 31 days, the eight busiest channels and the rest.
    const chart = await page.evaluate(() => {
      const c = Chart.getChart(document.querySelector('#usage-chart'));
      return { days: c.data.labels.length, series: c.data.datasets.map((d) => d.label) };
    });
    assert.equal(chart.days, 31);
    assert.deepEqual(chart.series.length, 9);
    assert.equal(chart.series.at(-1), '其他渠道');
    await page.locator('[data-act="usage-chart"][data-what="tokens"]').click();
    await waitFor('the token chart', async () =>
      page.evaluate(() => Chart.getChart(document.querySelector('#usage-chart')).data.datasets[0].data.some((v) => v > 1000)),
    );
    await screenshot(page, 'scale-usage-1280');
    assert.deepEqual(page.problems ?? [], []);
    await ctx.close();
  });
});

describe('forms', () => {
  test('a form with unsaved input asks before it closes, and ranges are checked on the field', async () => {
    const ctx = await browser.context();
    const page = await openPage(ctx, gw.url + '/channels');
    await settled(page);
    let asked = 0;
    let answer = false;
    page.on('dialog', (d) => {
      asked++;
      answer ? d.accept() : d.dismiss();
    });
    // Untouched, the form closes at once.
    await page.click('text=＋ 添加渠道');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modal').count(), 0);
    assert.equal(asked, 0);
    // With input: Esc and a click on the mask ask; "no" keeps the form and its input.
    await page.click('text=＋ 添加渠道');
    await page.fill('#f-name', 'half-filled');
    await page.keyboard.press('Escape');
    await page.locator('#modal').click({ position: { x: 5, y: 5 } });
    assert.equal(asked, 2);
    assert.equal(await page.inputValue('#f-name'), 'half-filled');
    // A priority below its range is refused on the field, and nothing is sent.
    const sent = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().includes('/api/channels') && sent.push(r.url()));
    await page.fill('#f-base', fake.url + '/v1');
    await page.fill('#f-prio', '-5');
    await page.locator('#modal').getByRole('button', { name: '添加', exact: true }).click();
    assert.equal(await page.locator('#f-prio').evaluate((el) => el.validationMessage), '优先级须为不小于 0 的整数(0 或留空 = 10)');
    assert.deepEqual(sent, []);
    answer = true;
    await page.locator('#modal').getByRole('button', { name: '取消', exact: true }).click();
    assert.equal(asked, 3);
    assert.equal(await page.locator('#modal').count(), 0);

    // The settings page: a detail count outside 20–500 is refused on its field.
    const settings = await openPage(ctx, gw.url + '/settings');
    await settled(settings);
    const puts = [];
    settings.on('request', (r) => r.method() === 'PUT' && puts.push(r.url()));
    await settings.fill('#s-logkeep', '5');
    await settings.click('#s-save');
    assert.equal(await settings.locator('#s-logkeep').evaluate((el) => el.validationMessage), '详情保留条数须在 20–500 之间');
    assert.deepEqual(puts, []);
    await ctx.close();
  });
});

describe('verification page', () => {
  const PAIRS = 5_000;
  before(async () => {
    // A client that makes up a model name per call: one pair per name, as real traffic makes them.
    let next = 0;
    const worker = async () => {
      while (next < PAIRS) {
        const i = next++;
        const r = await fetch(gw.url + '/v1/chat/completions', {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ model: modelName(i), messages: [{ role: 'user', content: 'hello ' + i }] }),
        });
        assert.equal(r.status, 200);
        await r.arrayBuffer();
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
    await waitFor('every pair', async () => (await gw.get('/api/verify/status?limit=1')).body.total_keys >= PAIRS);
  });

  test('draws one page of 5,000 pairs and refreshes its rows in place', async () => {
    const ctx = await browser.context();
    const page = await ctx.newPage();
    const sizes = watchPayloads(page);
    await page.goto(gw.url + '/verify');
    await page.locator('#v-pairs tr[data-key]').first().waitFor();
    timing.verify = await pageTimes(page);
    await settled(page);

    const rows = page.locator('#v-pairs tr[data-key]');
    assert.equal(await rows.count(), 100, 'one page of rows');
    assert.equal(await page.locator('#v-count').innerText(), '1–100 / 5,000');
    const statusSize = Object.entries(sizes).find(([k]) => k.startsWith('/api/verify/status'))?.[1];
    assert.ok(statusSize > 0 && statusSize < 256 * 1024, `the status answer is bounded (${statusSize} bytes)`);
    assert.ok((await page.evaluate(() => document.getElementsByTagName('*').length)) < 6000, 'the page draws a bounded number of nodes');
    await screenshot(page, 'scale-verify-1280');

    // Scroll down the table, mark the rows, then refresh with changed data: the same row
    // elements stay, the scroll position too, and the new data shows.
    const scroller = await page.evaluateHandle(() => {
      for (let el = document.querySelector('#v-pairs'); el; el = el.parentElement)
        if (el.scrollHeight > el.clientHeight + 10 && /(auto|scroll)/.test(getComputedStyle(el).overflowY)) return el;
      return document.scrollingElement;
    });
    await scroller.evaluate((el) => {
      el.scrollTop = 1500;
    });
    const scrolled = await scroller.evaluate((el) => el.scrollTop);
    assert.ok(scrolled > 0, 'the table scrolls');
    await page.evaluate(() => {
      for (const tr of document.querySelectorAll('#v-pairs tr[data-key]')) tr.__mark = true;
    });
    const firstKey = await rows.first().getAttribute('data-key');
    const before = await page.evaluate((k) => document.querySelector(`#v-pairs tr[data-key="${CSS.escape(k)}"]`).innerText, firstKey);
    const model = (await gw.get('/api/verify/status?limit=1')).body.keys[0].model;
    const r = await fetch(gw.url + '/v1/chat/completions', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model, messages: [{ role: 'user', content: 'once more' }] }),
    });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
    const longest = await page.evaluate(async () => {
      const tasks = [];
      const seen = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
      seen.observe({ type: 'longtask', buffered: false });
      const t0 = performance.now();
      await window.renderVerify(true);
      const took = performance.now() - t0;
      await new Promise((r) => setTimeout(r, 100));
      seen.disconnect();
      return { refresh_ms: Math.round(took), longest_task_ms: Math.round(Math.max(0, ...tasks)) };
    });
    timing.verify_refresh = longest;
    await waitFor('the refreshed row', async () =>
      (await page.evaluate((k) => document.querySelector(`#v-pairs tr[data-key="${CSS.escape(k)}"]`).innerText, firstKey)) !== before,
    );
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('#v-pairs tr[data-key]')].every((tr) => tr.__mark)), true, 'the same row elements');
    assert.equal(await scroller.evaluate((el) => el.scrollTop), scrolled, 'the scroll position stays');

    // Paging and the filter.
    await page.click('#v-next');
    await waitFor('the second page', async () => (await page.locator('#v-count').innerText()) === '101–200 / 5,000');
    await page.fill('#v-q', modelName(4321));
    await waitFor('the filtered page', async () => (await page.locator('#v-count').innerText()) === '1–1 / 1');
    assert.match(await rows.first().innerText(), new RegExp(modelName(4321)));

    // A pair's evidence opens with its chart; relearning asks first.
    await rows.first().getByRole('button', { name: '证据' }).click();
    await page.locator('#modal', { hasText: '验真证据' }).waitFor();
    await waitFor('the evidence chart', async () => page.evaluate(() => !!Chart.getChart(document.querySelector('#v-evidence-chart'))));
    await page.keyboard.press('Escape');
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    const relearned = page.waitForResponse((r) => r.url().endsWith('/api/verify/pairs/relearn'));
    await rows.first().getByRole('button', { name: '重新学习' }).click();
    assert.equal((await relearned).status(), 200);
    assert.match(asked, /重新学习/);
    assert.deepEqual(page.problems ?? [], []);
    await ctx.close();
  });
});

describe('every page', () => {
  test('each page shows its data with 10,000 calls and 5,000 pairs behind it', async () => {
    const ctx = await browser.context();
    timing.pages = {};
    for (const p of PAGES) {
      const page = await openPage(ctx, gw.url + p.path);
      await page.waitForFunction(() => document.querySelector('main > section.page')?.children.length > 0);
      // From the navigation's start to the page's data drawn.
      timing.pages[p.key] = { to_data_ms: await page.evaluate(() => Math.round(performance.now())) };
      await settled(page);
      assert.equal(await page.title(), p.title);
      await screenshot(page, `scale-${p.key}-1280`);
      assert.deepEqual(page.problems ?? [], [], p.key);
      await page.close();
    }
    await ctx.close();
  });
});
