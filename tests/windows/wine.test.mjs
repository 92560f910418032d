// The Windows program under Wine (run by tests/windows/run.sh, which provides the prefix,
// the display, the Edge stand-in and a temporary folder whose path holds Chinese
// characters): relaying, records and their files, the orderly stop and the state after a
// restart, a second start that joins the first, the data directory from the registry, and
// the console's window with the access key in its address.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { Gateway, Harness, fakeText, freePort, openaiChannel, openaiClient, waitFor } from '../e2e/harness.mjs';

const h = new Harness();
after(() => h.close());

const KEY = 'k "1/#'; // needs escaping in an address
const KEY_IN_ADDRESS = 'k%20%221%2F%23';

// Where the Edge stand-in records the command lines that this test's programs start it with.
const EDGE_LOG = path.join(os.tmpdir(), 'edge-wine-test.log');

async function edgeLaunches() {
  try {
    return (await fs.readFile(EDGE_LOG, 'utf8')).split('\n').filter(Boolean);
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
}

// A process of the program that is not a managed gateway: its output, and its end.
function startProgram(args, extraEnv = {}) {
  const env = { ...process.env, CORVANE_EDGE_LOG: EDGE_LOG, ...extraEnv };
  const proc = spawn(process.env.CORVANE_BIN, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  const run = { proc, stdout: '' };
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (d) => (run.stdout += d));
  run.exit = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  return run;
}

async function stopProgram(run) {
  run.proc.kill('SIGTERM');
  return run.exit;
}

const count = (text, part) => text.split(part).length - 1;

// Waits like waitFor (up to a minute: Wine on a busy machine is slow to show windows) and
// adds the gateway's log to the failure.
async function waitWithLog(gw, what, probe) {
  try {
    return await waitFor(what, probe, 60_000);
  } catch (e) {
    e.message += `\ncorvane.log:\n${await gw.log()}`;
    throw e;
  }
}

test('relays, records, stops in order, and has its state back after a restart; a second start joins it', async () => {
  const fake = await h.fake();
  const dir = path.join(os.tmpdir(), '数据 目录');
  await fs.mkdir(dir, { recursive: true });
  const gw = new Gateway(dir, { channels: [openaiChannel('main', fake.url, ['gpt-test'])], access_key: KEY }, { CORVANE_EDGE_LOG: EDGE_LOG });
  h.gateways.push(gw);
  const started = Date.now();
  await gw.start();
  await gw.status();
  console.log(`start-up under Wine, to a served /api/status: ${Date.now() - started} ms`);

  const client = openaiClient(gw, { apiKey: KEY });
  const plain = await client.chat.completions.create({ model: 'gpt-test', messages: [{ role: 'user', content: '你好' }] });
  assert.equal(plain.choices[0].message.content, fakeText());
  let streamed = '';
  const stream = await client.chat.completions.create({
    model: 'gpt-test',
    messages: [{ role: 'user', content: '你好' }],
    stream: true,
  });
  for await (const chunk of stream) streamed += chunk.choices[0]?.delta?.content ?? '';
  assert.equal(streamed, fakeText());

  const calls = await waitFor('two calls in the history', async () => {
    const { body } = await gw.get('/api/calls');
    return body.calls.length === 2 && body.calls;
  });
  assert.deepEqual(
    calls.map((c) => ({ model: c.model, channel: c.channel, status: c.status })),
    [
      { model: 'gpt-test', channel: 'main', status: 200 },
      { model: 'gpt-test', channel: 'main', status: 200 },
    ],
  );
  // The records reach their files within seconds, beside config.json in the data directory.
  const saved = await waitFor('call_history.json and details.json', async () => {
    try {
      const history = await gw.readJSON('call_history.json');
      const details = await gw.readJSON('details.json');
      return history.calls.length === 2 && details.items.length === 2 && { history, details };
    } catch {
      return null;
    }
  });
  assert.deepEqual(saved.details.items.map((d) => d.id).sort(), calls.map((c) => c.id).sort());
  assert.ok(saved.details.items.every((d) => d.response_text.includes('chat.completion')), 'answers kept in the details');

  // The console's window: Edge in application mode, 1280×820, the key in the fragment only.
  const launches = await waitWithLog(gw, 'the window opened', async () => {
    const l = await edgeLaunches();
    return l.length >= 1 && l;
  });
  assert.ok(launches[0].includes(` --app="${gw.url}/#relayKey=${KEY_IN_ADDRESS}" `), launches[0]);
  assert.match(launches[0], /--window-size=1280,820 --window-position=\d+,\d+$/);

  // A second start finds the running gateway, opens its own window on it, starts no gateway.
  const second = startProgram(['-data-dir', dir]);
  await waitWithLog(gw, 'the second start to join', async () => second.stdout.includes(`Corvane 已在运行: ${gw.url}/`));
  const joined = await waitWithLog(gw, 'the joined window', async () => (await edgeLaunches())[1]);
  assert.ok(joined.includes(` --app="${gw.url}/#relayKey=${KEY_IN_ADDRESS}" `), joined);
  assert.deepEqual(await stopProgram(second), { code: 0, signal: null }, 'its quit is a clean exit');
  assert.equal((await gw.status()).ok, true, 'the first gateway keeps running');
  let log = await gw.log();
  assert.equal(count(log, '启动中转服务'), 1, 'one gateway started');
  assert.equal(count(log, '[desktop] 打开客户端窗口: '), 2, 'each process opened its window');
  assert.ok(!log.includes('托盘图标创建失败'), 'both tray icons were made');
  assert.equal(count(log, '端口已有本服务在运行,直连该实例'), 1);

  // Ctrl-C (what the wrapper turns SIGTERM into) is the tray's Quit: the orderly shutdown.
  assert.deepEqual(await gw.stop(), { code: 0, signal: null });
  log = await gw.log();
  for (const line of ['[desktop] 收到信号 0,退出', '[desktop] 窗口已关闭,退出', '[desktop] 本进程服务已停止'])
    assert.ok(log.includes(line), `log has ${line}`);
  const stats = await gw.readJSON('stats.json');
  const day = Object.values(stats.days)[0];
  assert.equal(day.by_channel.main.requests, 2);

  // A new process on the same folder has the calls back.
  await gw.start();
  const { body } = await gw.get('/api/calls');
  assert.deepEqual(body.calls.map((c) => c.id).sort(), calls.map((c) => c.id).sort());
  assert.equal((await gw.status()).log_count, 2);
  await gw.stop();
});

test('the data directory comes from the registry when neither option nor environment names one', async () => {
  const dir = path.join(os.tmpdir(), '注册表 数据');
  await fs.mkdir(dir, { recursive: true });
  const port = await freePort();
  await fs.writeFile(path.join(dir, 'config.json'), JSON.stringify({ port, auto_fetch_models: false }));
  // A trailing blank, as a hand-edited value may carry, is trimmed.
  const winDir = execFileSync('winepath', ['-w', dir], { encoding: 'utf8' }).trim();
  execFileSync('wine', ['reg', 'add', 'HKCU\\Software\\Corvane', '/v', 'DataDir', '/d', `${winDir} `, '/f'], { stdio: 'ignore' });
  try {
    // The wrapper's Ctrl-C waits for the window, which the program's log tells.
    const p = startProgram([], { CORVANE_WINE_LOG: path.join(dir, 'corvane.log') });
    await waitFor('the gateway', async () => /管理台: http:\/\/127\.0\.0\.1:\d+\//.test(p.stdout), 60_000);
    const log = await fs.readFile(path.join(dir, 'corvane.log'), 'utf8');
    assert.ok(log.includes(`data=${winDir} config=${winDir}\\config.json`), log);
    assert.deepEqual(await stopProgram(p), { code: 0, signal: null });
  } finally {
    execFileSync('wine', ['reg', 'delete', 'HKCU\\Software\\Corvane', '/f'], { stdio: 'ignore' });
  }
});
