// Shared fixture of the end-to-end tests: starts the fake upstream and gateways as child
// processes on free loopback ports, each gateway in its own temporary data directory, and
// stops them all again (SIGTERM, then waits for the exit), also when a test failed.
//
//   const h = new Harness();
//   after(() => h.close());
//   const fake = await h.fake();
//   const gw = await h.gateway({ channels: [openaiChannel('main', fake.url, ['gpt-test'])] });
//   const client = openaiClient(gw);
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

// Generous: a wait that ends here is a failure, and a busy machine (or Wine, which lets a
// window start before the orderly stop) must not fail a test by slowness.
const START_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 90_000;

function binary(name) {
  const bin = process.env[name];
  if (!bin) throw new Error(`${name} is not set: point it at the built executable`);
  return bin;
}

// A port that nothing listens on right now: bound on 0, then released.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A base URL where nothing listens: port 1, which no test process can be given by the
// kernel. Checked, so that a listener there shows up as a clear failure.
export async function unreachableURL() {
  const refused = await new Promise((resolve) => {
    const sock = net.connect(1, '127.0.0.1');
    sock.on('connect', () => (sock.destroy(), resolve(false)));
    sock.on('error', () => resolve(true));
  });
  if (!refused) throw new Error('something listens on 127.0.0.1:1');
  return 'http://127.0.0.1:1';
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value; throws `what` after `timeoutMs`.
export async function waitFor(what, probe, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A child process whose stdout is searched for a readiness line.
class Child {
  constructor(name, bin, args, env = process.env) {
    this.name = name;
    this.stdout = '';
    this.stderr = '';
    this.proc = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    this.proc.stdout.setEncoding('utf8');
    this.proc.stderr.setEncoding('utf8');
    this.proc.stdout.on('data', (d) => (this.stdout += d));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    this.exit = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
      this.proc.on('error', (err) => resolve({ code: null, signal: null, error: err }));
    });
    this.exited = false;
    this.exit.then(() => (this.exited = true));
  }

  // Resolves with the match of `pattern` once stdout has it; rejects when the process
  // exits first or after the start timeout.
  async ready(pattern) {
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (Date.now() < deadline) {
      const m = this.stdout.match(pattern);
      if (m) return m;
      if (this.exited) break;
      await Promise.race([this.exit, sleep(20)]);
    }
    const m = this.stdout.match(pattern);
    if (m) return m;
    throw new Error(
      `${this.name} did not get ready (${this.exited ? 'it exited' : 'timeout'})\nstdout: ${this.stdout}\nstderr: ${this.stderr}`,
    );
  }

  // SIGTERM and the exit status. A process that does not exit in time is killed and
  // reported as a failure.
  async stop() {
    if (!this.exited) this.proc.kill('SIGTERM');
    let timer;
    const res = await Promise.race([this.exit, new Promise((r) => (timer = setTimeout(r, STOP_TIMEOUT_MS, null)))]);
    clearTimeout(timer);
    if (res) return res;
    this.proc.kill('SIGKILL');
    await this.exit;
    throw new Error(`${this.name} did not exit within ${STOP_TIMEOUT_MS} ms of SIGTERM\nstderr: ${this.stderr}`);
  }
}

// Last resort: a runner that dies leaves no process behind.
const living = new Set();
process.on('exit', () => {
  for (const c of living) if (!c.exited) c.proc.kill('SIGKILL');
});

export class FakeUpstream {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    // With { tls: true }: the HTTPS port, and the file holding the certificate to trust.
    this.tlsPort = 0;
    this.certFile = '';
    // With { proxy: true }: a CONNECT proxy in which names ending in ".test" lead here.
    this.proxyURL = '';
  }

  // The requests recorded since the start or the last clear():
  // [{method, path, query, headers: {lowercase-name: [values]}, rawHeaders, body, clientGone}].
  async requests() {
    const res = await fetch(`${this.url}/__fake/requests`);
    if (!res.ok) throw new Error(`fake record: HTTP ${res.status}`);
    return res.json();
  }

  async clear() {
    const res = await fetch(`${this.url}/__fake/requests`, { method: 'DELETE' });
    if (!res.ok) throw new Error(`fake clear: HTTP ${res.status}`);
  }

  // The model the fake plays from now on: {model, fingerprint, reasoning, tokens_per_char,
  // token_jitter, tokens_per_message, answers, other_answer}; null for the plain fake.
  async profile(p) {
    const res = await fetch(`${this.url}/__fake/profile`, p ? { method: 'PUT', body: JSON.stringify(p) } : { method: 'DELETE' });
    if (!res.ok) throw new Error(`fake profile: HTTP ${res.status}`);
  }
}

export class Gateway {
  constructor(dataDir, config, env = {}) {
    this.dataDir = dataDir;
    this.env = env;
    // No model refresh at start-up unless a test asks for it: the channels keep exactly
    // the models the test lists, and the fake sees only the test's own calls.
    this.config = { auto_fetch_models: false, ...config };
    this.child = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  file(name) {
    return path.join(this.dataDir, name);
  }

  // Writes config.json with a free port and starts the gateway on it; after a stop, this
  // starts a new process on the same data directory. A port taken in the
  // meantime by another gateway (which this one would join instead of serving) means a
  // new try on another port.
  async start() {
    for (let attempt = 0; ; attempt++) {
      const port = await freePort();
      await fs.writeFile(this.file('config.json'), JSON.stringify({ ...this.config, port }, null, 2));
      const env = { ...process.env, ...this.env };
      for (const [k, v] of Object.entries(env)) if (v === null) delete env[k];
      const child = new Child(`gateway ${path.basename(this.dataDir)}`, binary('CORVANE_BIN'), ['-data-dir', this.dataDir], env);
      living.add(child);
      const m = await child.ready(/管理台: http:\/\/127\.0\.0\.1:(\d+)\/|已在运行/);
      if (m[1]) {
        this.child = child;
        this.port = Number(m[1]);
        return this;
      }
      await child.stop();
      living.delete(child);
      if (attempt >= 3) throw new Error(`gateway could not get a port of its own: ${child.stdout}`);
    }
  }

  // SIGTERM; resolves with {code, signal} once the gateway has exited.
  async stop() {
    if (!this.child) return null;
    const child = this.child;
    this.child = null;
    try {
      return await child.stop();
    } finally {
      living.delete(child);
    }
  }

  // GET on the gateway with the access key when one is configured.
  async get(urlPath) {
    const headers = this.config.access_key ? { 'x-api-key': this.config.access_key } : {};
    const res = await fetch(`${this.url}${urlPath}`, { headers });
    return { status: res.status, body: await res.json() };
  }

  // A management call with a JSON body (and the access key when one is configured).
  async send(method, urlPath, body) {
    const headers = { 'content-type': 'application/json' };
    if (this.config.access_key) headers['x-api-key'] = this.config.access_key;
    const res = await fetch(`${this.url}${urlPath}`, { method, headers, body: JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  }

  async status() {
    const { status, body } = await this.get('/api/status');
    if (status !== 200) throw new Error(`/api/status: HTTP ${status} ${JSON.stringify(body)}`);
    return body;
  }

  async log() {
    try {
      return await fs.readFile(this.file('corvane.log'), 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return '';
      throw e;
    }
  }

  // The relay lines of corvane.log ("... [hh:mm:ss] POST /v1/... model=m channel=c -> 200 ..."),
  // parsed; waits until there are at least `n` of them.
  async relayLines(n = 1) {
    const parse = (text) =>
      [...text.matchAll(/\[\d\d:\d\d:\d\d\] (\S+) (\S+) model=(\S*) channel=(\S*) -> (\d+) \(.*\) in=(\d+) out=(\d+) tok$/gm)].map(
        (m) => ({ method: m[1], path: m[2], model: m[3], channel: m[4], status: Number(m[5]), in: Number(m[6]), out: Number(m[7]) }),
      );
    return waitFor(`${n} relay line(s) in corvane.log`, async () => {
      const lines = parse(await this.log());
      return lines.length >= n ? lines : null;
    });
  }

  async readJSON(name) {
    return JSON.parse(await fs.readFile(this.file(name), 'utf8'));
  }
}

export class Harness {
  constructor() {
    this.children = [];
    this.gateways = [];
    this.dirs = [];
  }

  // The fake upstream; { tls: true } also serves it over HTTPS with a certificate made for
  // "upstream.test", "localhost" and 127.0.0.1, { proxy: true } adds a CONNECT proxy.
  async fake({ tls = false, proxy = false } = {}) {
    const args = ['-port', '0'];
    let certFile = '';
    if (tls) {
      const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'corvane-e2e-cert-'));
      this.dirs.push(dir);
      certFile = path.join(dir, 'ca.pem');
      args.push('-tls-cert', certFile);
    }
    if (proxy) args.push('-proxy');
    const child = new Child('fake_upstream', binary('FAKE_UPSTREAM_BIN'), args);
    living.add(child);
    this.children.push(child);
    const m = await child.ready(/^PORT (\d+)$/m);
    const fake = new FakeUpstream(child, Number(m[1]));
    if (tls) {
      fake.tlsPort = Number(child.stdout.match(/^TLS_PORT (\d+)$/m)[1]);
      fake.certFile = certFile;
    }
    if (proxy) fake.proxyURL = `http://127.0.0.1:${child.stdout.match(/^PROXY_PORT (\d+)$/m)[1]}`;
    return fake;
  }

  // A gateway with `config` (without "port": a free one is chosen) in a new data directory,
  // its process started with `env` added to the environment (null removes a variable).
  async gateway(config, env = {}) {
    const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'corvane-e2e-'));
    this.dirs.push(dir);
    const gw = new Gateway(dir, config, env);
    this.gateways.push(gw);
    return gw.start();
  }

  // Stops every process started here and removes the data directories. Every process is
  // stopped even when one of them fails to stop; the first failure is thrown after.
  async close() {
    const results = await Promise.allSettled([
      ...this.gateways.map((g) => g.stop()),
      ...this.children.map(async (c) => {
        try {
          return await c.stop();
        } finally {
          living.delete(c);
        }
      }),
    ]);
    if (!process.env.CORVANE_E2E_KEEP)
      await Promise.all(this.dirs.map((d) => fs.rm(d, { recursive: true, force: true })));
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) throw failed.reason;
  }
}

export function channel(name, kind, baseURL, models, extra = {}) {
  return { name, kind, base_url: baseURL, api_key: `${name}-up-key`, models, enabled: true, priority: 1, ...extra };
}

export const openaiChannel = (name, baseURL, models, extra) => channel(name, 'openai', baseURL, models, extra);
export const anthropicChannel = (name, baseURL, models, extra) => channel(name, 'anthropic', baseURL, models, extra);

// The real clients pointed at a gateway; no retries, so that every call is one request.
export function openaiClient(gw, options = {}) {
  return new OpenAI({ apiKey: 'client-key', baseURL: `${gw.url}/v1`, maxRetries: 0, timeout: 60_000, ...options });
}

export function anthropicClient(gw, options = {}) {
  return new Anthropic({ apiKey: 'client-key', baseURL: gw.url, maxRetries: 0, timeout: 60_000, ...options });
}

// The words of the fake's answers: N content events give the first N of these, joined.
export function fakeText(events = 5) {
  const words = ['Hello', 'from', 'the', 'fake', 'upstream'];
  return Array.from({ length: events }, (_, i) => words[i % words.length]).join(' ');
}
