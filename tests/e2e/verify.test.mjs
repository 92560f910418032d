// Verification with the real clients and the real executable: the fake upstream plays a
// model profile, the gateway samples the calls, runs a calibration probe, and keeps its
// verification state and probe history across a restart.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Harness, anthropicChannel, anthropicClient, openaiChannel, openaiClient, unreachableURL, waitFor } from './harness.mjs';

describe('verification', () => {
  const h = new Harness();
  let fake, gw;

  before(async () => {
    fake = await h.fake();
    gw = await h.gateway({
      channels: [
        openaiChannel('main', fake.url, ['alpha-7']),
        anthropicChannel('ant', fake.url, ['claude-test']),
        openaiChannel('dead', await unreachableURL(), ['gamma']),
      ],
      verify: { passive: true, probe_on: true, probe_min: 0 },
    });
  });
  after(() => h.close());

  const pair = async (key) => (await gw.get('/api/verify/status')).body.keys.find((k) => k.key === key);
  // Calls are sampled once their answer is out: wait for the sample count.
  const samples = (n) => waitFor(`${n} samples`, async () => (await gw.get('/api/verify/status')).body.samples_total >= n);

  test('reasoning of a streamed Anthropic answer is sampled', async () => {
    await fake.profile({ model: 'claude-test-20250101', reasoning: true, tokens_per_char: 0.25 });
    const stream = anthropicClient(gw).messages.stream({
      model: 'claude-test',
      max_tokens: 64,
      messages: [{ role: 'user', content: 'x'.repeat(200) }],
    });
    const final = await stream.finalMessage();
    assert.deepEqual(final.content.map((b) => b.type), ['thinking', 'text']);
    await samples(1);
    const [s] = (await gw.get('/api/verify/samples?n=1')).body.samples;
    assert.equal(s.Channel, 'ant');
    assert.equal(s.Kind, 'anthropic');
    assert.equal(s.Upstream, 'claude-test-20250101');
    assert.equal(s.Reasoning, true);
    assert.equal(s.PromptChars, 200);
    assert.equal(s.PromptTok, 50);
    const p = await pair('claude-test|ant');
    assert.equal(p.status, 'collecting');
    assert.deepEqual(p.alerts, null);
  });

  test('an upstream that reports another model turns the pair suspect', async () => {
    await fake.profile({ model: 'beta-3', fingerprint: 'fp_swapped' });
    const client = openaiClient(gw);
    const r = await client.chat.completions.create({ model: 'alpha-7', messages: [{ role: 'user', content: 'hello' }] });
    assert.equal(r.model, 'beta-3');
    const s = await client.chat.completions.create({ model: 'alpha-7', messages: [{ role: 'user', content: 'again' }], stream: true });
    for await (const _ of s);
    await samples(3);
    // The sample is taken just before the call's record is logged.
    await waitFor('3 calls logged', async () => (await gw.status()).log_count >= 3);
    const p = await pair('alpha-7|main');
    assert.equal(p.status, 'suspect');
    assert.equal(p.mismatch, 2);
    assert.deepEqual(p.upstream, { 'beta-3': 2 });
    assert.equal(p.alerts[0].msg, '上游回显模型与请求不符:请求 alpha-7,回显 beta-3(疑似注水/路由错误)');
    const { logs } = (await gw.get('/api/logs?n=1')).body;
    assert.deepEqual(logs[0].verify.flags, ['upstream_mismatch', 'suspect']);
    assert.equal(logs[0].verify.fp, 'fp_swapped');
  });

  test('a probe of an unreachable channel is inconclusive and gives no verdict', async () => {
    const dead = (await gw.get('/api/channels')).body.channels.find((c) => c.name === 'dead');
    const start = await gw.send('POST', '/api/verify/probe', { channel_id: dead.id, model: 'gamma' });
    assert.equal(start.status, 200, JSON.stringify(start.body));
    const again = await gw.send('POST', '/api/verify/probe', { channel_id: dead.id, model: 'gamma' });
    // Either refused as a second run, or, on a fast machine, a new run after the first.
    if (again.status === 400) assert.equal(again.body.error.message, '已有探针检测正在运行,请稍候');
    const job = await waitFor('the probe run', async () => {
      const j = (await gw.get(`/api/verify/probe/${start.body.run_id}`)).body;
      return j.done ? j : null;
    });
    assert.equal(job.run.items.length, 20);
    assert.ok(job.run.items.every((i) => !i.pass && i.inconclusive && i.err.startsWith('请求失败: ')));
    assert.equal(job.run.score, 0);
    assert.equal(job.run.skipped, 20);
    assert.equal(job.run.inconclusive, true);
    assert.equal(job.run.err, '上游不可用(网络错误、超时或 5xx),本次检测不作判定');
    const record = await waitFor('the probe record', async () =>
      (await gw.get('/api/logs?n=5')).body.logs.find((l) => l.id === start.body.run_id),
    );
    assert.equal(record.status, 502);
    assert.equal(record.path, '/verify/probe');
    assert.equal(record.probe, true);
    // The network failing says nothing of the model: no verdict, no pair.
    assert.equal(await pair('gamma|dead'), undefined);
  });

  test('state and probe history survive a restart', async () => {
    if (!(await gw.get('/api/verify/probes')).body.runs.length) throw new Error('no probe run to keep');
    const before = (await gw.get('/api/verify/status')).body;
    const runs = (await gw.get('/api/verify/probes')).body.runs;
    await gw.stop();
    const state = await gw.readJSON('verify_state.json');
    assert.deepEqual(Object.keys(state.keys).sort(), ['alpha-7|main', 'claude-test|ant']);
    assert.equal((await gw.readJSON('probe_history.json')).runs.length, runs.length);
    await gw.start();
    const after = (await gw.get('/api/verify/status')).body;
    assert.deepEqual(after.keys, before.keys);
    assert.deepEqual(after.recent_alerts, before.recent_alerts);
    assert.deepEqual((await gw.get('/api/verify/probes')).body.runs, runs);
    assert.deepEqual((await gw.get('/api/verify/samples')).body.samples, []);
  });
});
