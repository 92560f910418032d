// The privacy and verification pages, and the detail view of a masked call, rendered from
// recorded answers in the documented JSON forms. The browser answers these /api/ reads
// itself (the gateway is only asked for the pages and the other endpoints), so the page code
// is held to those forms whatever the gateway serves; verify.test.mjs and
// privacy.test.mjs run the same pages against the gateway's own endpoints.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Harness, openaiChannel } from '../e2e/harness.mjs';
import { Browser, expectText, openPage, screenshot, settled } from './browser.mjs';

const HOSTILE = `<script>window.__xss=1</script>"'<img src=x onerror="window.__xss=2">`;
const ts = (minAgo) => new Date(Date.now() - minAgo * 60_000).toISOString();

// The verification page asks for its first page of pairs.
const STATUS = 'GET /api/verify/status?offset=0&limit=100';

const ANSWERS = {
  'GET /api/privacy': {
    enabled: true,
    items: [{ name: 'legacy', value: 'old-secret', type: 'key', replacement: 'abc', enabled: true }],
    hint: true,
    auto: { enabled: true, ipv4: true, ipv6: false, email: true, phone: true, mac: true, key: true, host_port: false },
  },
  'GET /api/resources': {
    resources: [
      { id: 'r1', kind: 'server', name: '生产服务器', fields: { host: '10.20.30.40', port: '22', user: 'root', password: 'Sup3r-Secret!' }, note: '客户 A', enabled: true, created_at: ts(90), updated_at: ts(5) },
      { id: 'r2', kind: 'server', name: HOSTILE, fields: { host: HOSTILE, password: 'abc' }, enabled: false, created_at: ts(80), updated_at: ts(5) },
      { id: 'r3', kind: 'apikey', name: 'OpenAI 主账号', fields: { provider: 'openai', key: 'sk-proj-1234567890abcdef' }, enabled: true, created_at: ts(70), updated_at: ts(5) },
    ],
    schemas: {
      server: [
        { key: 'host', label: 'IP / 域名', secret: false, required: true },
        { key: 'port', label: '端口', secret: false, required: false },
        { key: 'user', label: '账号', secret: true, required: false },
        { key: 'password', label: '密码', secret: true, required: false },
      ],
      apikey: [
        { key: 'provider', label: '提供方', secret: false, required: false },
        { key: 'key', label: 'API Key', secret: true, required: true },
        { key: 'base_url', label: 'Base URL', secret: false, required: false },
      ],
      database: [
        { key: 'host', label: '主机', secret: false, required: true },
        { key: 'port', label: '端口', secret: false, required: false },
        { key: 'name', label: '库名', secret: true, required: false },
        { key: 'user', label: '账号', secret: true, required: false },
        { key: 'password', label: '密码', secret: true, required: false },
      ],
      custom: [
        { key: 'key', label: '名称', secret: false, required: false },
        { key: 'value', label: '值', secret: true, required: true },
        { key: 'replacement', label: '自定义替换值(留空 = MD5)', secret: false, required: false },
      ],
    },
    labels: { server: '服务器信息', apikey: '密钥管理', database: '数据库', custom: '其他' },
  },
  'GET /api/privacy/intercepts': {
    total: 7,
    count: 3,
    items: [
      { value: '10.20.30.40', kind: 'list', count: 4, first_at: ts(60), last_at: ts(1) },
      { value: HOSTILE, kind: 'email', count: 2, first_at: ts(50), last_at: ts(3) },
      { value: '198.51.100.23', kind: 'ipv4', count: 1, first_at: ts(40), last_at: ts(4) },
    ],
  },
  [STATUS]: {
    passive_on: true,
    probe_on: true,
    probe_min: 30,
    keys: [
      {
        key: 'gpt-test|main', channel: 'main', model: 'gpt-test', kind: 'openai', samples: 42, status: 'ok',
        upstream: { 'gpt-test': 30, 'gpt-test-0806': 10, '': 2 }, fingerprints: 2, cpt_mean: 3.456, reasoning: 0, non_reasoning: 42,
        mismatch: 0, dup_bad: 0, alerts: null, probe_at: ts(20), probe_score: 85, probe_pass: 17, probe_total: 20, last_at: ts(1),
      },
      {
        key: `${HOSTILE.toLowerCase()}|${HOSTILE}`, channel: HOSTILE, model: HOSTILE.toLowerCase(), kind: 'anthropic', samples: 9, status: 'suspect',
        upstream: { 'other-model': 7, [HOSTILE]: 2 }, fingerprints: 0, cpt_mean: 0, reasoning: 3, non_reasoning: 6, mismatch: 7, dup_bad: 1,
        alerts: [{ ts: ts(2), msg: '上游回显模型与请求不符:请求 x,回显 other-model(疑似注水/路由错误)' }],
        probe_at: '0001-01-01T00:00:00Z', probe_score: 0, probe_pass: 0, probe_total: 0, last_at: ts(2),
      },
      {
        key: 'claude-x|main', channel: 'main', model: 'claude-x', kind: '', samples: 0, status: 'suspect', upstream: {}, fingerprints: 0,
        cpt_mean: 0, reasoning: 0, non_reasoning: 0, mismatch: 0, dup_bad: 0, alerts: null, probe_at: ts(30), probe_score: 40,
        probe_pass: 8, probe_total: 20, last_at: '0001-01-01T00:00:00Z',
      },
    ],
    samples_total: 51,
    suspects: 2,
    collecting: 0,
    recent_alerts: [
      { ts: ts(2), msg: '上游回显模型与请求不符:请求 x,回显 other-model(疑似注水/路由错误)' },
      { ts: ts(9), msg: HOSTILE },
    ],
    probe_targets: [
      { channel_id: 'c1', channel: 'main', kind: 'openai', model: 'Claude-X' },
      { channel_id: 'c1', channel: 'main', kind: 'openai', model: 'gpt-test' },
    ],
  },
};

const RUN = {
  id: 'p1700000000-1', ts: ts(20), channel: 'main', model: 'gpt-test', kind: 'openai', upstream: 'gpt-test-0806', prompt_tokens: 400,
  completion_tokens: 120, dur_ms: 15234, total: 3, passed: 2, score: 66.66666666666667,
  items: [
    { q: '计算 17 × 23 等于多少?请只输出数字结果。', expected: ['391'], reply: '391', pass: true, note: '数学·乘法' },
    { q: '执行这段 Python 代码,输出是什么?\nprint(0 or 2)\n请只输出结果。', expected: ['2'], reply: HOSTILE, pass: false, note: '代码·逻辑短路' },
    { q: '字符串 hello 反序后是什么?请只输出结果。', expected: ['olleh'], reply: '', pass: false, err: '请求失败: timeout' },
  ],
};
ANSWERS['GET /api/verify/probes?n=10'] = { runs: [RUN, { ...RUN, id: 'p1700000000-2', model: 'claude-x', score: 40, passed: 8, total: 20, err: '' }] };
ANSWERS['GET /api/verify/probes?n=200'] = { runs: [RUN, { ...RUN, id: 'p1700000000-2', channel: 'main', model: 'Claude-X', ts: ANSWERS[STATUS].keys[2].probe_at }] };

const MASKED_DETAIL = {
  id: 'd1', ts: ts(1), method: 'POST', path: '/v1/chat/completions', model: 'gpt-test', channel: 'main', status: 200, dur_ms: 1834, bytes: 2400,
  tokens_in: 40, tokens_out: 12, masked: 2,
  request_text: JSON.stringify({ model: 'gpt-test', stream: true, messages: [{ role: 'user', content: `log in to 10.20.30.40 with Sup3r-Secret! ${HOSTILE}` }] }),
  req_to_channel: JSON.stringify({ model: 'gpt-test', stream: true, messages: [{ role: 'user', content: `log in to 192.0.2.1 with 5f4dcc3b5aa765d61d8327deb882cf99 ${HOSTILE}` }] }),
  resp_from_channel: [
    { choices: [{ delta: { reasoning_content: 'The user wants to log in.' } }] },
    { choices: [{ delta: { content: 'Run ssh root@192.0.2.1 ' } }] },
    { choices: [{ delta: { content: 'and type 5f4dcc3b5aa765d61d8327deb882cf99.' } }] },
    { choices: [{ delta: { tool_calls: [{ index: 0, function: { name: 'run_shell', arguments: '{"cmd":"ssh 192.0.2.1"}' } }] } }] },
  ].map((e) => 'data: ' + JSON.stringify(e) + '\n\n').join('') + 'data: [DONE]\n\n',
  response_text: 'data: {"choices":[{"delta":{"content":"Run ssh root@10.20.30.40 and type Sup3r-Secret!."}}]}\n\ndata: [DONE]\n\n',
  req_size: 180000, resp_size: 900, req_truncated: true, resp_truncated: false,
  verify: { upstream: 'gpt-test-0806', prompt_cpt: 3.12, flags: ['upstream_alias'], status: 'ok' },
  replacements: [
    { value: '10.20.30.40', replace: '192.0.2.1', kind: 'list' },
    { value: 'Sup3r-Secret!', replace: '5f4dcc3b5aa765d61d8327deb882cf99', kind: 'key' },
  ],
};
ANSWERS['GET /api/logs/d1'] = MASKED_DETAIL;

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

// A context whose recorded /api/ reads are answered by the browser.
async function recordedContext(opts) {
  const ctx = await browser.context(opts);
  await ctx.route(/\/api\/(privacy|resources|verify|logs\/d1)/, (route) => {
    const req = route.request();
    const u = new URL(req.url());
    const body = ANSWERS[`${req.method()} ${u.pathname}${u.search}`];
    if (!body) return route.fulfill({ status: 404, json: { error: { message: 'no recorded answer', type: 'not_found' } } });
    return route.fulfill({ status: 200, json: body });
  });
  return ctx;
}

async function clean(page, what) {
  assert.deepEqual(page.problems, [], what);
  assert.equal(await page.evaluate(() => window.__xss), undefined, `${what}: a hostile value ran as script`);
}

describe('privacy page', () => {
  for (const [label, width] of [['1280', 1280], ['800', 800]]) {
    test(`renders assets, switches and intercepts at ${label} px`, async () => {
      const ctx = await recordedContext({ width });
      const page = await openPage(ctx, gw.url + '/privacy');
      await settled(page);
      await page.locator('#icpt-area table').waitFor();
      await page.locator('#res-area table').waitFor();
      const text = await page.locator('main').innerText();
      assert.ok(text.includes('服务器信息 (2)') && text.includes('密钥管理 (1)'), 'tab counts');
      assert.ok(text.includes('IP / 域名 10.20.30.40') || /IP \/ 域名\s+10\.20\.30\.40/.test(text), 'field summary');
      assert.ok(/密码\s+Sup\*\*\*\*t!/.test(text), 'secret values are masked');
      assert.ok(/账号\s+\*\*\*\*\*\*/.test(text), 'short secrets are all stars');
      assert.ok(text.includes(HOSTILE), 'the hostile name shows as text');
      assert.ok(/本次运行替换\s*7\s*处\(3 个值\)/.test(text), 'intercept totals');
      assert.deepEqual(await page.locator('#icpt-area tbody td:nth-child(2)').allInnerTexts(), ['清单', '邮箱', 'IPv4']);
      assert.equal(await page.isChecked('#p-enabled'), true);
      assert.equal(await page.isChecked('#p-auto'), true);
      assert.equal(await page.isChecked('#p-auto-ipv6'), false);
      assert.equal(await page.isChecked('#p-auto-host_port'), false);
      await screenshot(page, `privacy-${label}`);
      if (label === '1280') {
        await page.click('text=密钥管理 (1)');
        // The tab renders after the click; waiting for the masked key fails if it never shows.
        await page.locator('#res-area', { hasText: 'sk-****ef' }).waitFor();
        // Saving sends the loaded items back, never an empty list in their place.
        let sent = null;
        await ctx.route('**/api/privacy', (route) => {
          if (route.request().method() !== 'PUT') return route.fallback();
          sent = route.request().postDataJSON();
          return route.fulfill({ json: { ok: true, resources: [] } });
        });
        await page.click('#p-save');
        await page.waitForFunction(() => document.querySelector('#toast').textContent === '已保存并启用保护');
        assert.deepEqual(sent.items, ANSWERS['GET /api/privacy'].items);
        assert.deepEqual(sent.auto, { enabled: true, ipv4: true, ipv6: false, email: true, phone: true, mac: true, key: true, host_port: false });
      }
      await clean(page, 'privacy');
      await ctx.close();
    });
  }
});

describe('verification page', () => {
  for (const [label, width] of [['1280', 1280], ['800', 800]]) {
    test(`renders pairs, probes and alerts at ${label} px`, async () => {
      const ctx = await recordedContext({ width });
      const page = await openPage(ctx, gw.url + '/verify');
      await settled(page);
      const rows = page.locator('table tbody tr');
      assert.equal(await rows.count(), 3);
      const first = await rows.nth(0).innerText();
      assert.ok(/正常/.test(first) && first.includes('gpt-test×30') && first.includes('gpt-test-0806×10') && first.includes('(未回显)×2'), first);
      assert.ok(first.includes('3.46') && first.includes('2 种') && first.includes('探针 85% (17/20)'), first);
      const second = await rows.nth(1).innerText();
      assert.ok(second.includes(HOSTILE) && second.includes('不匹配×7') && second.includes('token异常×1') && second.includes('混合') && second.includes('未测'), second);
      const third = await rows.nth(2).innerText();
      assert.ok(/—\s+探针 40% \(8\/20\)/.test(third), 'a pair known only from probes has no activity time: ' + third);
      assert.equal(await page.locator('text=(每30分钟)').count(), 1);
      await screenshot(page, `verify-${label}`);
      if (label === '1280') {
        // The score pill opens the pair's latest run, found through the run history.
        await rows.nth(2).locator('.pill.score').click();
        await page.locator('#modal .item').first().waitFor();
        assert.ok((await page.locator('#modal').innerText()).includes('模型: Claude-X'));
        await page.keyboard.press('Escape');
        // A history row opens its run: items, errors and the hostile reply as text.
        await page.locator('.call-line').first().click();
        await page.locator('#modal .item').nth(2).waitFor();
        const modal = await page.locator('#modal').innerText();
        assert.ok(modal.includes('67 分 / 2/3 通过') && modal.includes('✔ 通过') && modal.includes('✘ 未过') && modal.includes('请求失败: timeout'));
        assert.ok(modal.includes(HOSTILE) && modal.includes('期望:391'));
        await screenshot(page, 'probe-run-1280');
        await page.keyboard.press('Escape');
        // A row's probe button sends the model as the channel lists it.
        let sent = null;
        await ctx.route('**/api/verify/probe', (route) => {
          sent = route.request().postDataJSON();
          return route.fulfill({ status: 400, json: { error: { message: '已有探针检测正在运行,请稍候', type: 'invalid_request_error' } } });
        });
        await rows.nth(2).getByRole('button', { name: '检测' }).click();
        await page.locator('#v-status .result.bad').waitFor();
        assert.deepEqual(sent, { channel_id: 'c1', model: 'Claude-X' });
        page.problems.splice(0, page.problems.length, ...page.problems.filter((p) => !/400/.test(p)));
        await expectText(page.locator('#v-status'), '已有探针检测正在运行,请稍候');
        await rows.nth(1).getByRole('button', { name: '检测' }).click();
        await expectText(page.locator('#toast'), '该模型未在渠道声明列表中,请先到「渠道」页确认模型名后重试', { how: 'textContent' });
        // The status line survives the automatic refresh: the next status answer has one
        // more sample, and once the page shows it the refresh has been drawn.
        const status = ANSWERS[STATUS];
        ANSWERS[STATUS] = { ...status, samples_total: status.samples_total + 1 };
        try {
          await page.locator('.card.stat', { hasText: '已采集样本' }).filter({ hasText: String(status.samples_total + 1) }).waitFor();
        } finally {
          ANSWERS[STATUS] = status;
        }
        assert.equal(await page.locator('#v-status').innerText(), '已有探针检测正在运行,请稍候');
      }
      await clean(page, 'verify');
      await ctx.close();
    });
  }
});

test('the detail of a masked call highlights real values in red and replacements in yellow', async () => {
  const ctx = await recordedContext({});
  const page = await openPage(ctx, gw.url + '/logs');
  await settled(page);
  await page.evaluate(() => openLogDetail('d1'));
  const modal = page.locator('#modal');
  await modal.getByText('拼好的内容').waitFor();
  const text = await modal.innerText();
  for (const want of ['本次拦截的敏感值(2 个)', '发往渠道(已按清单替换)', '本地原始(真实值)', '由 4 个流式事件还原 · 含 1 个工具调用', '推理过程(25 字,点击展开)',
    '渠道返回原文(含替换值)→ 交付前已还原', '交付本地(已还原真实值)', '工具 1 · run_shell', '替换处数: 2 处', '验真: 正常 · 回显 gpt-test-0806 · 密度 3.12 · upstream_alias', '原 175.8 KB', '密钥/token'])
    assert.ok(text.includes(want), `detail lacks ${JSON.stringify(want)}`);
  const marks = (cls) => modal.locator(`mark.${cls}`).allInnerTexts();
  const yellow = await marks('hl-mask');
  const red = await marks('hl-secret');
  assert.ok(yellow.includes('192.0.2.1') && yellow.includes('5f4dcc3b5aa765d61d8327deb882cf99'), 'replacements in yellow');
  assert.ok(red.includes('10.20.30.40') && red.includes('Sup3r-Secret!'), 'real values in red');
  assert.ok(text.includes('<script>window.__xss=1</script>'), 'the hostile request text shows as text');
  // The assembled answer carries the replacement highlighted, as the channel sent it.
  assert.deepEqual(await modal.locator('pre.answer mark.hl-mask').allInnerTexts(), ['192.0.2.1', '5f4dcc3b5aa765d61d8327deb882cf99']);
  await modal.getByRole('button', { name: '复制对照' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '10.20.30.40  →  192.0.2.1\nSup3r-Secret!  →  5f4dcc3b5aa765d61d8327deb882cf99');
  await screenshot(page, 'detail-masked-1280');
  await clean(page, 'detail');
  await ctx.close();
});
