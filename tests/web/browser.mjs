// Shared fixture of the browser tests: Debian's Chromium driven by playwright-core, headless,
// with a fresh profile and nothing that would reach out of this machine. Every page opened
// through `openPage` records its console errors, page errors and failed requests, so a
// test can insist that a page rendered cleanly.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
export const SHOTS_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');

export const PAGES = [
  { key: 'overview', path: '/', title: 'Corvane · 概览' },
  { key: 'channels', path: '/channels', title: 'Corvane · 渠道管理' },
  { key: 'models', path: '/models', title: 'Corvane · 模型路由' },
  { key: 'usage', path: '/usage', title: 'Corvane · 用量与调用记录' },
  { key: 'verify', path: '/verify', title: 'Corvane · 模型验真' },
  { key: 'privacy', path: '/privacy', title: 'Corvane · 数据安全' },
  { key: 'settings', path: '/settings', title: 'Corvane · 设置与接入' },
  { key: 'logs', path: '/logs', title: 'Corvane · 请求日志' },
];

export class Browser {
  // `args`: further Chromium switches (a test's host mapping, say).
  static async launch({ args = [] } = {}) {
    // playwright-core gives every launch a new, empty --user-data-dir of its own and
    // removes it on close.
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        ...args,
      ],
    });
    return new Browser(browser);
  }

  constructor(browser) {
    this.browser = browser;
  }

  // A new context (own local storage) with clipboard access; `key` is put into local
  // storage before any page script runs, as the desktop window does.
  async context({ key, width = 1280, height = 820 } = {}) {
    const ctx = await this.browser.newContext({ viewport: { width, height }, locale: 'zh-CN' });
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write']);
    if (key !== undefined) await ctx.addInitScript((k) => localStorage.setItem('relayKey', k), key);
    return ctx;
  }

  async close() {
    await this.browser.close();
  }
}

// Opens `url` in a new page of `ctx` and records what went wrong on it.
export async function openPage(ctx, url) {
  const page = await ctx.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  page.problems = problems;
  await page.goto(url);
  return page;
}

// Resolves once the page's section has content and no request is pending.
export async function settled(page) {
  await page.waitForFunction(() => {
    const s = document.querySelector('main > section.page');
    return s && s.children.length > 0;
  });
  await page.waitForLoadState('networkidle');
}

export async function screenshot(page, name) {
  await fs.mkdir(SHOTS_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`), fullPage: true });
}

// Waits until the text of `locator` is `want`, then asserts it (so that a failure shows the
// text it had). For what a click changes after the click has returned: a toast, a status
// line, a field filled in from an answer.
export async function expectText(locator, want, { how = 'innerText', timeoutMs = 30_000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let got;
  for (;;) {
    got = await locator[how]();
    if (got === want || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(got, want);
}
