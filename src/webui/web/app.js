// Corvane console: one script for all eight pages. Each page is the same static skeleton;
// the body's data-page names the renderer that fills the page's section from /api/.
// Every value that comes from the API or the user goes through esc() before it reaches
// HTML; actions are wired by data-act attributes, never by inline script.
'use strict';

// ---------------------------------------------------------------------------------------
// Shared state and helpers
// ---------------------------------------------------------------------------------------

const state = { status: null, settings: null, channels: [], privacyItems: [], verifyTargets: [] };
const filters = {
  channels: { search: '', kind: '', status: '' },
  logs: { search: '', status: '' },
  usage: { search: '' },
  models: { search: '' },
};

function $(sel, root) {
  return (root || document).querySelector(sel);
}
function $$(sel, root) {
  return Array.from((root || document).querySelectorAll(sel));
}

function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function storedKey() {
  try {
    return localStorage.getItem('relayKey') || '';
  } catch (e) {
    return '';
  }
}

// A browser that the desktop program only starts, and cannot give a script of its own,
// receives the access key in the address's fragment (which never reaches a server). It is
// stored where the window's own script puts the key, and the fragment leaves the address
// bar and the history entry at once. True when the address carried a key.
function takeKeyFromAddress(loc, storage, hist) {
  const m = /^#relayKey=([^&#]*)$/.exec(loc.hash || '');
  if (!m) return false;
  let key = '';
  try {
    key = decodeURIComponent(m[1]);
  } catch (e) {
    key = ''; // a malformed key is dropped, like the fragment
  }
  if (key && storage) {
    try {
      storage.setItem('relayKey', key);
    } catch (e) {
      // storage refused (private mode): the key form of the error box remains
    }
  }
  hist.replaceState(hist.state, '', loc.pathname + loc.search);
  return true;
}

function authHeaders(extra) {
  const h = Object.assign({}, extra || {});
  const key = storedKey();
  if (key) h.Authorization = 'Bearer ' + key;
  return h;
}

async function api(path, options) {
  const opts = options || {};
  const init = { method: opts.method || 'GET', headers: authHeaders() };
  if (opts.body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(opts.body);
  }
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (res.status < 200 || res.status > 299) {
    const msg = data && data.error && data.error.message;
    throw new Error(msg || '请求失败 HTTP ' + res.status);
  }
  return data;
}

let toastTimer = null;
function toast(message, isError) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = message;
  el.className = 'show' + (isError ? ' err' : '');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.className = '';
  }, 3200);
}

async function copyText(text, label) {
  try {
    await navigator.clipboard.writeText(String(text));
    toast((label || '内容') + '已复制');
  } catch (e) {
    toast('复制失败,请手动选择复制', true);
  }
}

// The values of a dialog's fields, to tell whether the user has changed any.
function formValues(root) {
  return JSON.stringify($$('input, select, textarea', root).map((el) => (el.type === 'checkbox' ? el.checked : el.value)));
}

// `opts.form`: the dialog is a form; closing it with unsaved changes (Esc, a click on the
// mask, 取消) asks first.
function openModal(html, opts) {
  closeModal();
  const root = $('#modal-root');
  const mask = document.createElement('div');
  mask.className = 'modal-mask';
  mask.id = 'modal';
  mask.innerHTML = '<div class="modal" role="dialog" aria-modal="true">' + html + '</div>';
  mask.addEventListener('mousedown', (e) => {
    if (e.target === mask) dismissModal();
  });
  root.appendChild(mask);
  if (opts && opts.form) mask.dataset.saved = formValues(mask);
  return mask;
}

function closeModal() {
  const m = $('#modal');
  if (m) m.remove();
}

// Closes the dialog as the user asks to; a form with unsaved changes asks first.
function dismissModal() {
  const m = $('#modal');
  if (!m) return;
  if (m.dataset.saved !== undefined && formValues(m) !== m.dataset.saved && !confirm('表单有未保存的修改,确定放弃?')) return;
  closeModal();
}

// A number field within its range, or false after showing the field's own message.
function checkRange(sel, min, max, message) {
  const el = $(sel);
  if (!el) return true;
  const text = el.value.trim();
  const n = Number(text);
  const ok = text === '' || (Number.isInteger(n) && n >= min && n <= max);
  el.setCustomValidity(ok ? '' : message);
  if (!ok) el.reportValidity();
  return ok;
}

function isAuthError(message) {
  return /401|未授权/.test(String(message || ''));
}

function errBox(error) {
  const msg = (error && error.message) || String(error || '');
  let html = '<div class="card err-card"><h3 class="bad">加载失败</h3><p class="mono">' + esc(msg) + '</p>';
  if (isAuthError(msg)) {
    html += '<p>访问 Key 不对或未填写。请到「设置与接入」页保存一次访问 Key(会写入浏览器本地)。</p>';
    // Without the key no page can load, the settings page included: let the user put
    // the key into this browser right here.
    html +=
      '<div class="row gap"><input id="local-key" class="input mono" type="password" placeholder="访问 Key" autocomplete="off">' +
      '<button class="btn primary" data-act="save-local-key">保存到本浏览器</button></div>';
  }
  html += '<div class="row gap top-gap"><button class="btn" data-act="reload">刷新页面</button></div></div>';
  return html;
}

// Formatting

function pad(n, w) {
  return String(n).padStart(w || 2, '0');
}

function toDate(ts) {
  if (ts === undefined || ts === null || ts === '') return null;
  const d = new Date(ts);
  return isNaN(d.getTime()) ? null : d;
}

function fmtTime(ts) {
  const d = toDate(ts);
  if (!d) return '';
  return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' + pad(d.getMilliseconds(), 3);
}

function fmtDate(ts) {
  const d = toDate(ts);
  if (!d) return '';
  return d.toLocaleDateString('zh-CN') + ' ' + fmtTime(ts).slice(0, 8);
}

function fmtDur(ms) {
  if (ms === undefined || ms === null || ms === '') return '';
  const n = Number(ms);
  if (n < 1000) return n + ' ms';
  return (n / 1000).toFixed(2) + ' s';
}

function fmtNum(n) {
  n = Number(n) || 0;
  if (n >= 100000000) return (n / 100000000).toFixed(1) + ' 亿';
  if (n >= 10000) return (n / 10000).toFixed(1) + ' 万';
  return n.toLocaleString('zh-CN');
}

function fmtTok(n) {
  n = Number(n) || 0;
  if (n >= 1000000) return (n / 1000000).toFixed(2) + 'M';
  if (n >= 1000) return (n / 1000).toFixed(1) + 'K';
  return String(n);
}

function fmtBytes(n) {
  n = Number(n) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n >= 1024) return (n / 1024).toFixed(1) + ' KB';
  return n + ' B';
}

const INTERCEPT_KIND_LABELS = {
  list: '清单',
  ipv4: 'IPv4',
  ipv6: 'IPv6',
  email: '邮箱',
  phone: '手机号',
  mac: 'MAC',
  key: '密钥/token',
  host_port: 'host:port',
};

function interceptKindLabel(kind) {
  if (!kind) return '清单';
  return Object.prototype.hasOwnProperty.call(INTERCEPT_KIND_LABELS, kind) ? INTERCEPT_KIND_LABELS[kind] : kind;
}

// The CSS class of a channel kind (anything but anthropic is OpenAI-compatible).
function kindClass(kind) {
  return kind === 'anthropic' ? 'anthropic' : 'openai';
}

function pageSection() {
  return $('main > section.page');
}

// Replaces a section's HTML while keeping the focus and caret of the field being typed in.
function setHTML(el, html) {
  const active = document.activeElement;
  const id = active && el.contains(active) && active.id;
  let sel = null;
  if (id && typeof active.selectionStart === 'number') sel = [active.selectionStart, active.selectionEnd];
  el.innerHTML = html;
  if (id) {
    const again = document.getElementById(id);
    if (again) {
      again.focus();
      if (sel && typeof again.setSelectionRange === 'function') {
        try {
          again.setSelectionRange(sel[0], sel[1]);
        } catch (e) {
          /* number fields have no caret */
        }
      }
    }
  }
}

function debounce(fn, ms) {
  let t = null;
  return function (...args) {
    clearTimeout(t);
    t = setTimeout(() => fn.apply(this, args), ms);
  };
}

function pill(text, cls, title) {
  return '<span class="pill ' + esc(cls || '') + '"' + (title ? ' title="' + esc(title) + '"' : '') + '>' + esc(text) + '</span>';
}

function copyBtn(text, label, caption, small) {
  return (
    '<button class="btn' + (small === false ? '' : ' sm') + '" data-act="copy" data-copy="' + esc(text) + '" data-label="' + esc(label) + '">' +
    esc(caption || '复制') +
    '</button>'
  );
}

function emptyRow(cols, text) {
  return '<tr><td colspan="' + cols + '" class="empty">' + esc(text) + '</td></tr>';
}

function statCard(value, label, opts) {
  const o = opts || {};
  const inner =
    '<div class="stat-value ' + esc(o.cls || '') + '">' + esc(value) + '</div><div class="stat-label">' + esc(label) + '</div>' + (o.extra || '');
  if (o.href) return '<a class="card stat link" href="' + esc(o.href) + '"' + (o.title ? ' title="' + esc(o.title) + '"' : '') + '>' + inner + '</a>';
  return '<div class="card stat">' + inner + '</div>';
}

// ---------------------------------------------------------------------------------------
// Icons of the navigation (monochrome line drawings in the text colour)
// ---------------------------------------------------------------------------------------

const ICONS = {
  overview: '<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/>',
  channels: '<path d="M4 8h14l-3.5-3.5"/><path d="M20 16H6l3.5 3.5"/>',
  models: '<circle cx="5" cy="12" r="2.2"/><circle cx="19" cy="5" r="2.2"/><circle cx="19" cy="19" r="2.2"/><path d="M7 11l10-5M7 13l10 5"/>',
  usage: '<path d="M4 20V10M10 20V4M16 20v-7M22 20H2"/>',
  verify: '<path d="M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>',
  privacy: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2v4M12 18v4M2 12h4M18 12h4M4.9 4.9l2.8 2.8M16.3 16.3l2.8 2.8M4.9 19.1l2.8-2.8M16.3 7.7l2.8-2.8"/>',
  logs: '<path d="M6 2h9l5 5v15H6z"/><path d="M15 2v5h5M9 12h8M9 16h8M9 8h3"/>',
};

function fillIcons() {
  for (const el of $$('[data-icon]')) {
    const body = ICONS[el.dataset.icon];
    if (body)
      el.innerHTML =
        '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
        body +
        '</svg>';
  }
}

// ---------------------------------------------------------------------------------------
// Row badges shared by the usage, logs and detail views
// ---------------------------------------------------------------------------------------

function probeBadge(rec) {
  if (!rec || !rec.probe) return '';
  return pill('🔬 探针', 'probe', '校准探针:直接测渠道,消耗少量token;逐题详情见验真页探针历史');
}

function verifyBadge(rec) {
  const v = rec && rec.verify;
  if (!v) return '';
  if (v.status === 'suspect') return pill('验真⚠', 'warn', ['疑似注水'].concat((v.flags || []).length ? [(v.flags || []).join(' / ')] : []).join(' · '));
  if (v.status === 'ok') return pill('验真OK', 'on', '被动验真正常');
  return pill('验真…', 'pending', '样本积累中');
}

function vVerifyText(v) {
  if (!v) return '';
  const parts = [v.status === 'suspect' ? '可疑' : v.status === 'ok' ? '正常' : '积累中'];
  if (v.upstream) parts.push('回显 ' + v.upstream);
  if (v.prompt_cpt) parts.push('密度 ' + v.prompt_cpt);
  if (v.reasoning) parts.push('含推理');
  if (v.flags && v.flags.length) parts.push(v.flags.join('/'));
  return parts.join(' · ');
}

function statusClass(status) {
  return status >= 200 && status <= 399 ? 'good' : 'bad';
}

// One record of the call history or the request log as a clickable line.
function callLine(rec, kind) {
  const probe = !!rec.probe;
  const tip = probe
    ? kind === 'log'
      ? '校准探针:直接测渠道,消耗少量token;逐题详情见验真页探针历史'
      : '校准探针(详情见验真页探针历史)'
    : '点击查看本次请求/返回详情';
  const tin = rec.tokens_in || 0;
  const tout = rec.tokens_out || 0;
  let tokens = '';
  if (kind === 'log') tokens = tin || tout ? '↑' + fmtTok(tin) + ' ↓' + fmtTok(tout) + ' tok' : '';
  else tokens = '↑' + fmtTok(tin) + ' ↓' + fmtTok(tout);
  return (
    '<div class="call-line" data-act="call-line" data-id="' + esc(rec.id || '') + '" data-kind="' + (probe ? 'probe' : kind) + '" title="' + esc(tip) + '">' +
    '<span class="c-time mono">' + esc(fmtTime(rec.ts)) + '</span>' +
    (kind === 'log' ? '<span class="c-path mono">' + esc((rec.method || '') + ' ' + (rec.path || '')) + '</span>' : '') +
    (kind === 'log' ? (rec.model ? pill(rec.model, 'model') : '') : pill(rec.model || '—', 'model')) +
    (rec.channel ? '<span class="c-chan">→ ' + esc(rec.channel) + '</span>' : '') +
    probeBadge(rec) +
    '<span class="c-status ' + statusClass(rec.status) + '">HTTP ' + esc(rec.status) + '</span>' +
    '<span class="c-dur mono">' + esc(fmtDur(rec.dur_ms)) + '</span>' +
    (tokens ? '<span class="c-tok mono">' + esc(tokens) + '</span>' : '') +
    (rec.masked ? pill('🔒×' + rec.masked, 'mask') : '') +
    verifyBadge(rec) +
    (rec.err ? '<span class="c-err bad">' + esc(rec.err) + '</span>' : '') +
    '</div>'
  );
}

function handleCallLineClick(row) {
  const id = row.dataset.id;
  if (!id) return;
  const kind = row.dataset.kind;
  if (kind === 'probe') openProbeRunDetail(id);
  else if (kind === 'call') openCallDetail(id);
  else openLogDetail(id);
}

// ---------------------------------------------------------------------------------------
// Overview
// ---------------------------------------------------------------------------------------

function dayBars(days) {
  if (!days || days.length <= 1) return '';
  const max = Math.max(1, ...days.map((d) => d.requests || 0));
  return (
    '<div class="bars">' +
    days
      .map((d) => {
        const h = Math.max(4, Math.round(((d.requests || 0) / max) * 100));
        return '<span class="bar" style="height:' + h + '%" title="' + esc(d.day + ': ' + (d.requests || 0) + ' 请求') + '"></span>';
      })
      .join('') +
    '</div>'
  );
}

async function renderOverview() {
  const sec = pageSection();
  let status, channels, stats;
  try {
    [status, channels, stats] = await Promise.all([
      api('/api/status'),
      api('/api/channels'),
      api('/api/stats').catch(() => null),
    ]);
  } catch (e) {
    setHTML(sec, errBox(e));
    return;
  }
  state.status = status;
  state.channels = (channels && channels.channels) || [];
  const list = state.channels;
  let html = '';

  const steps = [];
  if (!list.length)
    steps.push(['1', '添加渠道', '填写上游 Base URL / API Key / 模型,才能转发请求', '/channels']);
  if (!status.access_key_set)
    steps.push(['2', '设置访问 Key', '开启本机鉴权,避免其他程序随意调用(可一键生成)', '/settings']);
  if (steps.length) {
    html +=
      '<div class="card quick"><h3>快速上手<small> · 完成以下步骤即可开始使用</small></h3><div class="steps">' +
      steps
        .map(
          (s) =>
            '<a class="step" href="' + s[3] + '"><span class="step-no">' + s[0] + '</span><span class="step-body"><b>' + esc(s[1]) +
            '</b><span class="muted">' + esc(s[2]) + '</span></span><span class="step-go">前往 →</span></a>',
        )
        .join('') +
      '</div></div>';
  }

  if (status.privacy_rules_error)
    html += '<a class="card result bad block" href="/privacy"><b>隐私保护规则无法建立,所有请求都被拒绝(503)</b>:' + esc(status.privacy_rules_error) + ' · 去「安全」页修正 →</a>';
  html += '<div class="grid stats">';
  html += statCard('运行中', '服务 · v' + status.version, { cls: 'good' });
  html += statCard(status.port, '监听端口');
  html += statCard(status.channels, '渠道(启用 ' + status.channels_on + ') →', { href: '/channels', title: '前往「渠道」页管理上游' });
  html += statCard(status.models, '可路由模型');
  html += statCard(fmtNum(status.requests), '累计转发', { extra: stats ? dayBars(stats.days) : '' });
  if (stats) {
    const t = stats.today || {};
    html += statCard(fmtNum(t.requests), '今日请求' + (t.errors ? ' · ' + t.errors + ' 错误' : ''));
    html += statCard(fmtTok(t.tokens_in), '今日输入 Token');
    html += statCard(fmtTok(t.tokens_out), '今日输出 Token');
    html += statCard(fmtBytes(t.bytes), '今日流量');
  }
  html += '</div>';

  html += '<div class="grid two">';
  const access = status.access_key_set
    ? pill('访问 Key 已启用', 'on')
    : '<a class="pill warn" href="/settings" title="点击前往「设置与接入」创建访问 Key">未设置访问 Key · 去设置 →</a>';
  html +=
    '<div class="card"><div class="card-head"><h3>接入地址</h3>' + access + '</div>' +
    '<div class="snippet-line"><code class="mono">' + esc(status.base_url) + '</code>' + copyBtn(status.base_url, '接入地址') + '</div>' +
    '<p class="muted small">OpenAI <code>' + esc(status.base_url + '/v1') + '</code> · Anthropic <code>' + esc(status.base_url + '/v1/messages') + '</code></p></div>';

  html += '<div class="card"><div class="card-head"><h3>渠道一览</h3><span class="muted small">' + list.length + ' 个渠道</span></div>';
  if (!list.length) {
    html += '<p class="muted">还没有渠道 · <a href="/channels">立即添加 →</a></p>';
  } else {
    html +=
      '<div class="ch-list">' +
      list
        .map((c) => {
          const models = c.models || [];
          return (
            '<div class="ch-row"><div class="ch-main"><b>' + esc(c.name) + '</b><span class="mono small muted">' + esc(c.base_url) + '</span></div>' +
            '<div class="ch-tags">' + pill(c.kind, kindClass(c.kind)) + (c.catch_all ? pill('兜底', 'catch') : '') + '</div>' +
            '<div class="ch-models mono small">' + esc(models.slice(0, 4).join(', ') + (models.length > 4 ? '…' : '')) + '</div>' +
            (c.enabled ? pill('启用', 'on') : pill('停用', 'off')) +
            (c.cooldown ? '<div class="ch-cool">' + cooldownNote(c) + '<button class="btn sm" data-act="ch-cool-clear" data-id="' + esc(c.id) + '">清除冷却</button></div>' : '') +
            '</div>'
          );
        })
        .join('') +
      '</div>';
  }
  html += '</div></div>';
  setHTML(sec, html);
}

// ---------------------------------------------------------------------------------------
// Usage
// ---------------------------------------------------------------------------------------

// How many entries each usage table lists; the rest are summed in one row.
const USAGE_TOP = 20;

function namedStatRow(name, t, d, cls) {
  return (
    '<tr' + (cls ? ' class="' + cls + '"' : '') + '><td class="mono"><span class="cut" title="' + esc(name) + '">' + esc(name) + '</span></td><td>' +
    fmtNum(t.requests) + '</td><td class="' + (t.errors ? 'bad' : '') + '">' + fmtNum(t.errors) + '</td><td>' + fmtTok(t.tokens_in) + '</td><td>' +
    fmtTok(t.tokens_out) + '</td><td>' + fmtBytes(t.bytes) + '</td><td>' + fmtNum(d.requests) + ' / ' + fmtTok((d.tokens_in || 0) + (d.tokens_out || 0)) +
    '</td></tr>'
  );
}

function namedStatRows(list, others) {
  if ((!list || !list.length) && !others) return emptyRow(7, '暂无数据');
  let rows = (list || []).map((s) => namedStatRow(s.name, s.total || {}, s.today || {})).join('');
  if (others) rows += namedStatRow('其他(' + others.count + ' 个)', others.total || {}, others.today || {}, 'others');
  return rows;
}

function statTable(title, hint, first, rows) {
  return (
    '<div class="card"><div class="card-head"><h3>' + esc(title) + (hint ? '<small>' + esc(hint) + '</small>' : '') + '</h3></div>' +
    '<div class="table-wrap"><table class="table"><thead><tr><th>' + esc(first) +
    '</th><th>请求</th><th>错误</th><th>输入</th><th>输出</th><th>流量</th><th>今日</th></tr></thead><tbody>' + rows + '</tbody></table></div></div>'
  );
}

// Colours of the chart's series: the accent and status colours, then softer ones.
const CHART_COLOURS = ['#5b9dff', '#34d399', '#fbbf24', '#f87171', '#a78bfa', '#22d3ee', '#fb923c', '#f472b6', '#8695ab'];
let usageChart = null;
let usageDaily = null;  // the daily series of the last load

// Requests or tokens per day over the retained days, stacked by channel. Chart.js draws on
// a canvas: names are text there, never markup.
function drawUsageChart(daily, what) {
  const canvas = $('#usage-chart');
  if (!canvas || typeof Chart === 'undefined' || !daily) return;
  if (usageChart) usageChart.destroy();
  const labels = (daily.days || []).map((d) => d.slice(5));
  const datasets = (daily.channels || []).map((c, i) => ({
    label: c.others ? '其他渠道' : c.name,
    data: what === 'tokens' ? c.tokens : c.requests,
    backgroundColor: CHART_COLOURS[i % CHART_COLOURS.length],
    borderWidth: 0,
    stack: 'all',
  }));
  const grid = { color: 'rgba(134, 149, 171, 0.15)' };
  const ticks = { color: '#8695ab', font: { size: 11 } };
  usageChart = new Chart(canvas, {
    type: 'bar',
    data: { labels, datasets },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      plugins: { legend: { labels: { color: '#e7edf5', boxWidth: 12, font: { size: 11 } } } },
      scales: {
        x: { stacked: true, grid, ticks },
        y: { stacked: true, grid, ticks: Object.assign({ precision: 0, callback: (v) => (what === 'tokens' ? fmtTok(v) : fmtNum(v)) }, ticks) },
      },
    },
  });
}

function applyUsageSearch() {
  const q = filters.usage.search;
  for (const row of $$('#usage-calls .call-line')) row.style.display = !q || row.textContent.toLowerCase().includes(q) ? '' : 'none';
}

async function renderUsage() {
  const sec = pageSection();
  let stats, calls;
  try {
    [stats, calls] = await Promise.all([api('/api/stats?top=' + USAGE_TOP), api('/api/calls?n=100')]);
  } catch (e) {
    setHTML(sec, errBox(e));
    return;
  }
  const t = stats.today || {};
  const tot = stats.total || {};
  let html = '<div class="grid stats">';
  html += statCard(fmtNum(t.requests), '今日请求' + (t.errors ? '(' + t.errors + ' 错误)' : ''));
  html += statCard(fmtTok(t.tokens_in), '今日输入 Token');
  html += statCard(fmtTok(t.tokens_out), '今日输出 Token');
  html += statCard(fmtTok((tot.tokens_in || 0) + (tot.tokens_out || 0)), '30 天内累计 Token');
  html += '</div>';
  html +=
    '<div class="card"><div class="card-head"><h3>每日请求与 Token<small> · 近 30 天,按渠道</small></h3>' +
    '<div class="seg"><button class="btn sm active" data-act="usage-chart" data-what="requests">请求</button>' +
    '<button class="btn sm" data-act="usage-chart" data-what="tokens">Token</button></div></div>' +
    '<div class="chart-box"><canvas id="usage-chart" aria-label="每日请求与 Token"></canvas></div></div>';
  const count = (n, shown) => (n > shown ? ' · 共 ' + fmtNum(n) + ' 个,列出最多的 ' + shown + ' 个' : '');
  const byChannel = stats.by_channel || [];
  const byModel = stats.by_model || [];
  let modelHint = count(stats.by_model_count || 0, byModel.length);
  if (stats.models_dropped) modelHint += ' · 另有 ' + fmtNum(stats.models_dropped) + ' 个最少使用的模型名未计(每天最多记 2000 个)';
  html += '<div class="grid two">';
  html += statTable('按渠道(近 30 天)', '今日列 = 请求 / Token' + count(stats.by_channel_count || 0, byChannel.length), '渠道',
    namedStatRows(byChannel, stats.by_channel_others));
  html += statTable('按模型(近 30 天)', modelHint, '模型', namedStatRows(byModel, stats.by_model_others));
  html += '</div>';
  const days = stats.days || [];
  html +=
    '<div class="card"><div class="card-head"><h3>每日汇总(最近 14 天)</h3></div><div class="table-wrap"><table class="table"><thead><tr><th>日期</th><th>请求</th><th>错误</th><th>输入 Token</th><th>输出 Token</th></tr></thead><tbody>' +
    (days.length
      ? days
          .map(
            (d) =>
              '<tr><td class="mono">' + esc(d.day) + '</td><td>' + fmtNum(d.requests) + '</td><td class="' + (d.errors ? 'bad' : '') + '">' + fmtNum(d.errors) +
              '</td><td>' + fmtTok(d.tokens_in) + '</td><td>' + fmtTok(d.tokens_out) + '</td></tr>',
          )
          .join('')
      : emptyRow(5, '暂无数据')) +
    '</tbody></table></div></div>';
  const list = (calls && calls.calls) || [];
  html +=
    '<div class="card"><div class="card-head"><h3>调用记录<small> · 共 ' + esc(calls.total) + ' 条,点击查看详情</small></h3>' +
    '<div class="row gap"><input id="usage-search" class="input" placeholder="搜索模型/渠道…" value="' + esc(filters.usage.search) + '">' +
    '<button class="btn" data-act="usage-refresh">刷新</button></div></div>' +
    '<div id="usage-calls" class="call-list">' + (list.length ? list.map((c) => callLine(c, 'call')).join('') : '<p class="muted empty">暂无调用。</p>') + '</div>' +
    '<p class="muted small foot">保留最近 1000 条 · 正文详情仅内存保留最近 60 次</p></div>';
  setHTML(sec, html);
  usageDaily = stats.daily;
  drawUsageChart(usageDaily, 'requests');
  applyUsageSearch();
  $('#usage-search').addEventListener(
    'input',
    debounce((e) => {
      filters.usage.search = e.target.value.toLowerCase();
      applyUsageSearch();
    }, 150),
  );
}

function switchUsageChart(el) {
  for (const b of $$('[data-act="usage-chart"]')) b.classList.toggle('active', b === el);
  drawUsageChart(usageDaily, el.dataset.what);
}

// ---------------------------------------------------------------------------------------
// Logs
// ---------------------------------------------------------------------------------------

function filterLogs(logs, f) {
  const q = (f.search || '').toLowerCase();
  return (logs || []).filter((r) => {
    if (q && ![r.method, r.path, r.model, r.channel, r.err].map((x) => x || '').join(' ').toLowerCase().includes(q)) return false;
    const ok = r.status >= 200 && r.status <= 399;
    if (f.status === 'ok' && !ok) return false;
    if (f.status === 'err' && ok) return false;
    if (f.status === 'probe' && !r.probe) return false;
    return true;
  });
}

let logsCache = [];

function logListHTML() {
  const shown = filterLogs(logsCache, filters.logs);
  if (!logsCache.length) return { html: '<p class="muted empty">暂无请求。用接入地址发一次请求试试。</p>', shown: 0 };
  if (!shown.length) return { html: '<p class="muted empty">没有匹配的日志,试试调整筛选条件。</p>', shown: 0 };
  return { html: shown.map((r) => callLine(r, 'log')).join(''), shown: shown.length };
}

async function renderLogs(silent) {
  const sec = pageSection();
  let data;
  try {
    data = await api('/api/logs?n=100');
  } catch (e) {
    if (!silent) setHTML(sec, errBox(e));
    return;
  }
  logsCache = (data && data.logs) || [];
  const list = logListHTML();
  // Once the bar exists only the list and the count change, so typing and an open
  // selector are never disturbed by the automatic refresh.
  if ($('#log-search', sec)) {
    $('#log-list').innerHTML = list.html;
    $('#log-count').textContent = list.shown + '/' + logsCache.length;
    return;
  }
  const opts = [
    ['', '全部'],
    ['ok', '成功'],
    ['err', '失败'],
    ['probe', '探针'],
  ];
  const html =
    '<div class="card"><div class="toolbar"><div class="row gap">' +
    '<input id="log-search" class="input" placeholder="搜索模型/渠道/路径…" value="' + esc(filters.logs.search) + '">' +
    '<select id="log-status" class="input">' +
    opts.map((o) => '<option value="' + o[0] + '"' + (filters.logs.status === o[0] ? ' selected' : '') + '>' + o[1] + '</option>').join('') +
    '</select><span id="log-count" class="muted small">' + list.shown + '/' + logsCache.length + '</span></div>' +
    '<div class="row gap"><span class="muted small">最近 500 条 · 点击查看详情</span><button class="btn" data-act="logs-refresh">刷新</button></div></div>' +
    '<div id="log-list" class="call-list">' + list.html + '</div></div>';
  setHTML(sec, html);
  $('#log-search').addEventListener(
    'input',
    debounce((e) => {
      filters.logs.search = e.target.value;
      renderLogs(true);
    }, 200),
  );
  $('#log-status').addEventListener('change', (e) => {
    filters.logs.status = e.target.value;
    renderLogs(true);
  });
}

// ---------------------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------------------

function filterChannels(list, f) {
  const q = (f.search || '').toLowerCase();
  return (list || []).filter((c) => {
    if (q && ![c.name, c.base_url, c.note].concat(c.models || []).map((x) => x || '').join(' ').toLowerCase().includes(q)) return false;
    if (f.kind && c.kind !== f.kind) return false;
    if (f.status === 'on' && !c.enabled) return false;
    if (f.status === 'off' && c.enabled) return false;
    return true;
  });
}

// The body that sends a listed channel back unchanged; the key mask keeps the stored key.
function channelFormBody(c) {
  return {
    name: c.name,
    kind: c.kind,
    base_url: c.base_url,
    api_key: c.key_mask || '',
    auth_mode: c.auth_mode,
    models: c.models || [],
    catch_all: !!c.catch_all,
    enabled: !!c.enabled,
    priority: c.priority,
    timeout_sec: c.timeout_sec,
    first_byte_sec: c.first_byte_sec,
    stream_idle_sec: c.stream_idle_sec,
    note: c.note,
  };
}

// "冷却中 · 剩余 N 秒" (per model when only one model cools) and the last failure; '' when healthy.
function cooldownNote(c) {
  const list = c.cooldown || [];
  if (!list.length) return '';
  return list
    .map((x) => {
      const what = x.remaining_sec > 0 ? '冷却中 · 剩余 ' + x.remaining_sec + ' 秒' : '冷却结束 · 等待试用';
      return '<div class="small cooling" title="' + esc(x.last_error) + '">' + esc(what) + (x.model ? ' <span class="mono">(' + esc(x.model) + ')</span>' : '') +
        '<div class="muted cut">' + esc(x.last_error) + '</div></div>';
    })
    .join('');
}

// Fetched names first, then the existing ones; the first spelling of a name wins.
function mergeModelNames(fetched, existing) {
  const seen = new Set();
  const merged = [];
  for (const raw of (fetched || []).concat(existing || [])) {
    const name = String(raw || '').trim();
    if (!name || seen.has(name.toLowerCase())) continue;
    seen.add(name.toLowerCase());
    merged.push(name);
  }
  const before = new Set((existing || []).map((m) => String(m).trim().toLowerCase()));
  const added = merged.filter((m) => !before.has(m.toLowerCase())).length;
  return { merged, added };
}

function findChannel(id) {
  return (state.channels || []).find((c) => c.id === id);
}

async function renderChannels() {
  const sec = pageSection();
  let data;
  try {
    data = await api('/api/channels');
  } catch (e) {
    setHTML(sec, errBox(e));
    return;
  }
  state.channels = (data && data.channels) || [];
  const all = state.channels;
  const f = filters.channels;
  const shown = filterChannels(all, f);
  const sel = (id, opts, value) =>
    '<select id="' + id + '" class="input">' +
    opts.map((o) => '<option value="' + o[0] + '"' + (value === o[0] ? ' selected' : '') + '>' + o[1] + '</option>').join('') +
    '</select>';
  let html =
    '<div class="toolbar"><div class="row gap">' +
    '<input id="ch-search" class="input" placeholder="搜索名称/URL/模型…" value="' + esc(f.search) + '">' +
    sel('ch-kind-filter', [['', '全部类型'], ['openai', 'OpenAI'], ['anthropic', 'Anthropic']], f.kind) +
    sel('ch-status-filter', [['', '全部状态'], ['on', '启用'], ['off', '停用']], f.status) +
    '<span class="muted small" id="ch-count">' + shown.length + '/' + all.length + '</span></div>' +
    '<button class="btn primary" data-act="ch-add">＋ 添加渠道</button></div>';
  if (!all.length) {
    html += '<div class="card"><p class="muted">暂无渠道,点右上角添加。</p></div>';
  } else if (!shown.length) {
    html += '<div class="card"><p class="muted">没有匹配的渠道,试试调整筛选条件。</p></div>';
  } else {
    html +=
      '<div class="card"><div class="table-wrap"><table class="table channels"><thead><tr><th>名称 / Base URL</th><th>类型</th><th>鉴权</th><th>模型</th><th>状态</th><th>优先级</th><th>操作</th></tr></thead><tbody>' +
      shown
        .map((c) => {
          const id = esc(c.id);
          const key = c.key_set ? c.key_mask || '已设置' : '未设置';
          const models = c.models || [];
          return (
            '<tr data-id="' + id + '"><td><b class="cut" title="' + esc(c.name) + '">' + esc(c.name) + '</b><div class="mono small muted cut" title="' + esc(c.base_url) + '">' + esc(c.base_url) + '</div>' +
            (c.note ? '<div class="small muted cut" title="' + esc(c.note) + '">' + esc(c.note) + '</div>' : '') + '</td>' +
            '<td>' + pill(c.kind, kindClass(c.kind)) + (c.catch_all ? pill('兜底', 'catch') : '') + '</td>' +
            '<td><span class="mono small nowrap">' + esc(key) + '</span><div class="small muted">' + esc(c.auth_mode || 'auto') + '</div></td>' +
            '<td class="wrap">' + (models.length ? '<div class="tags">' + models.map((m) => '<span class="tag mono cut" title="' + esc(m) + '">' + esc(m) + '</span>').join('') + '</div>' : '—') + '</td>' +
            '<td>' + (c.enabled ? pill('启用', 'on') : pill('停用', 'off')) + cooldownNote(c) + '</td>' +
            '<td>' + esc(c.priority) + '</td>' +
            '<td class="actions">' +
            (c.cooldown ? '<button class="btn sm" data-act="ch-cool-clear" data-id="' + id + '" title="立即结束冷却,按优先级重新使用">清除冷却</button>' : '') +
            '<button class="btn sm" data-act="ch-fetch" data-id="' + id + '" title="调用上游 GET /v1/models 合并进模型列表">拉取模型</button>' +
            '<button class="btn sm" data-act="ch-toggle" data-id="' + id + '">' + (c.enabled ? '停用' : '启用') + '</button>' +
            '<button class="btn sm" data-act="ch-test" data-id="' + id + '">测试</button>' +
            '<button class="btn sm" data-act="ch-edit" data-id="' + id + '">编辑</button>' +
            '<button class="btn sm danger" data-act="ch-delete" data-id="' + id + '">删除</button>' +
            '</td></tr>'
          );
        })
        .join('') +
      '</tbody></table></div></div>';
  }
  setHTML(sec, html);
  const search = $('#ch-search');
  search.addEventListener('input', (e) => {
    f.search = e.target.value;
    renderChannels();
  });
  $('#ch-kind-filter').addEventListener('change', (e) => {
    f.kind = e.target.value;
    renderChannels();
  });
  $('#ch-status-filter').addEventListener('change', (e) => {
    f.status = e.target.value;
    renderChannels();
  });
  if (document.activeElement !== search && !$('#modal')) {
    search.focus();
    search.setSelectionRange(search.value.length, search.value.length);
  }
}

async function deleteChannel(id) {
  const c = findChannel(id);
  if (!confirm('确认删除渠道「' + ((c && c.name) || id) + '」?')) return;
  try {
    await api('/api/channels/' + encodeURIComponent(id), { method: 'DELETE' });
    toast('已删除');
    renderChannels();
  } catch (e) {
    toast(e.message, true);
  }
}

async function clearCooldown(id) {
  try {
    await api('/api/channels/' + encodeURIComponent(id) + '/cooldown', { method: 'DELETE' });
    toast('已清除冷却');
    if (document.body.dataset.page === 'overview') renderOverview();
    else renderChannels();
  } catch (e) {
    toast(e.message, true);
  }
}

async function toggleChannel(id) {
  const c = findChannel(id);
  if (!c) return;
  const body = channelFormBody(c);
  body.enabled = !c.enabled;
  try {
    await api('/api/channels/' + encodeURIComponent(id), { method: 'PUT', body });
    toast((body.enabled ? '已启用:' : '已停用:') + c.name);
    renderChannels();
  } catch (e) {
    toast(e.message, true);
  }
}

async function fetchChannelModels(id, btn) {
  const c = findChannel(id);
  if (!c) return;
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = '拉取中…';
  try {
    const got = await api('/api/channels/' + encodeURIComponent(id) + '/fetch-models', { method: 'POST', body: {} });
    const { merged, added } = mergeModelNames(got.models || [], c.models || []);
    const body = channelFormBody(c);
    body.models = merged;
    await api('/api/channels/' + encodeURIComponent(id), { method: 'PUT', body });
    toast('上游返回 ' + got.count + ' 个模型,已合并:新增 ' + added + ' 个,共 ' + merged.length + ' 个');
    renderChannels();
  } catch (e) {
    toast('拉取失败: ' + e.message, true);
  } finally {
    btn.disabled = false;
    btn.textContent = label;
  }
}

const BASE_PLACEHOLDERS = { openai: 'https://relay.example.com/v1', anthropic: 'https://api.anthropic.com' };

function field(label, control, note) {
  return '<label class="field"><span class="field-label">' + label + (note ? ' <small class="muted">' + note + '</small>' : '') + '</span>' + control + '</label>';
}

function channelModal(c) {
  const edit = !!c;
  const ch = c || { kind: 'openai', priority: 10, timeout_sec: 900, first_byte_sec: 120, stream_idle_sec: 600, enabled: true, models: [], auth_mode: '' };
  const kind = ch.kind === 'anthropic' ? 'anthropic' : 'openai';
  const opt = (v, t, cur) => '<option value="' + v + '"' + (cur === v ? ' selected' : '') + '>' + esc(t) + '</option>';
  const html =
    '<h3>' + (edit ? '编辑渠道' : '添加渠道') + '</h3><div class="form">' +
    field('渠道名称 *', '<input id="f-name" class="input" placeholder="例如: 某中转站" value="' + esc(ch.name) + '">') +
    field('协议类型 *', '<select id="f-kind" class="input">' + opt('openai', 'OpenAI 兼容(/v1)', kind) + opt('anthropic', 'Anthropic 兼容(/v1/messages)', kind) + '</select>') +
    field('Base URL *', '<input id="f-base" class="input mono" placeholder="' + esc(BASE_PLACEHOLDERS[kind]) + '" value="' + esc(ch.base_url) + '">') +
    field(
      'API Key *',
      '<input id="f-key" class="input mono" type="password" autocomplete="new-password" placeholder="' + (ch.key_set ? '已设置,留空不变' : 'sk-xxxxxxxx') + '">',
      edit ? '(留空保持不变)' : '',
    ) +
    field(
      '上游鉴权方式',
      '<select id="f-auth" class="input">' + opt('', '自动', ch.auth_mode || '') + opt('bearer', 'Authorization: Bearer', ch.auth_mode) + opt('x-api-key', 'x-api-key', ch.auth_mode) + '</select>',
    ) +
    '<div class="form-row">' +
    field('优先级(数字小优先)', '<input id="f-prio" class="input" type="number" min="0" step="1" value="' + esc(ch.priority) + '">') +
    field('超时(秒)', '<input id="f-timeout" class="input" type="number" min="0" step="1" value="' + esc(ch.timeout_sec) + '">') +
    '</div><div class="form-row">' +
    field('首字节超时(秒)', '<input id="f-firstbyte" class="input" type="number" min="0" step="1" value="' + esc(ch.first_byte_sec) + '">', '流式请求') +
    field('流空闲超时(秒)', '<input id="f-idle" class="input" type="number" min="0" step="1" value="' + esc(ch.stream_idle_sec) + '">', '流式请求') +
    '</div>' +
    field('支持的模型(每行一个,或逗号分隔)', '<textarea id="f-models" class="input mono" rows="5" placeholder="claude-sonnet-4-5&#10;deepseek-v4-flash">' + esc((ch.models || []).join('\n')) + '</textarea>') +
    '<label class="check"><input id="f-catch" type="checkbox"' + (ch.catch_all ? ' checked' : '') + '> 兜底渠道(接收未匹配模型)</label>' +
    '<label class="check"><input id="f-enabled" type="checkbox"' + (ch.enabled ? ' checked' : '') + '> 启用</label>' +
    field('备注', '<input id="f-note" class="input" value="' + esc(ch.note) + '">') +
    '</div><div class="modal-foot"><button class="btn" data-act="close-modal">取消</button>' +
    '<button class="btn primary" data-act="ch-save" data-id="' + esc(c ? c.id : '') + '">' + (edit ? '保存修改' : '添加') + '</button></div>';
  const m = openModal(html, { form: true });
  $('#f-kind', m).addEventListener('change', (e) => {
    $('#f-base', m).placeholder = BASE_PLACEHOLDERS[e.target.value] || '';
  });
  $('#f-name', m).focus();
}

function splitModels(text) {
  return String(text || '')
    .split(/[\n,]/)
    .map((s) => s.trim())
    .filter(Boolean);
}

async function saveChannel(id) {
  if (!checkRange('#f-prio', 0, 1e9, '优先级须为不小于 0 的整数(0 或留空 = 10)')) return;
  if (!checkRange('#f-timeout', 0, 1e9, '超时须为不小于 0 的整数秒(0 或留空 = 900)')) return;
  if (!checkRange('#f-firstbyte', 0, 1e9, '首字节超时须为不小于 0 的整数秒(0 或留空 = 120)')) return;
  if (!checkRange('#f-idle', 0, 1e9, '流空闲超时须为不小于 0 的整数秒(0 或留空 = 600)')) return;
  const num = (sel, def) => {
    const n = parseInt($(sel).value, 10);
    return !n ? def : n;
  };
  const body = {
    name: $('#f-name').value.trim(),
    kind: $('#f-kind').value,
    base_url: $('#f-base').value.trim(),
    api_key: $('#f-key').value.trim(),
    auth_mode: $('#f-auth').value,
    models: splitModels($('#f-models').value),
    catch_all: $('#f-catch').checked,
    enabled: $('#f-enabled').checked,
    priority: num('#f-prio', 10),
    timeout_sec: num('#f-timeout', 900),
    first_byte_sec: num('#f-firstbyte', 120),
    stream_idle_sec: num('#f-idle', 600),
    note: $('#f-note').value.trim(),
  };
  if (!body.name || !body.base_url) {
    toast('名称和 Base URL 必填', true);
    return;
  }
  try {
    if (id) await api('/api/channels/' + encodeURIComponent(id), { method: 'PUT', body });
    else await api('/api/channels', { method: 'POST', body });
    toast(id ? '已保存' : '已添加渠道');
    closeModal();
    renderChannels();
  } catch (e) {
    toast(e.message, true);
  }
}

function testModal(c) {
  const models = c.models || [];
  const options = models.length
    ? models.map((m) => '<option value="' + esc(m) + '">' + esc(m) + '</option>').join('')
    : '<option value="">(未配置模型,用默认猜测模型)</option>';
  openModal(
    '<h3>测试渠道:' + esc(c.name) + '</h3><div class="form">' +
      field('测试模型', '<select id="t-model" class="input">' + options + '</select>') +
      field('提示词', '<input id="t-prompt" class="input" value="ping">') +
      '<div id="t-result" class="result-area"></div></div>' +
      '<div class="modal-foot"><button class="btn" data-act="close-modal">关闭</button>' +
      '<button class="btn primary" id="t-run" data-act="ch-run-test" data-id="' + esc(c.id) + '">开始测试</button></div>',
  );
}

async function runChannelTest(id, btn) {
  const out = $('#t-result');
  btn.disabled = true;
  btn.textContent = '测试中…';
  out.innerHTML = '<p class="muted">正在请求上游…</p>';
  try {
    const r = await api('/api/channels/' + encodeURIComponent(id) + '/test', {
      method: 'POST',
      body: { model: $('#t-model').value, prompt: $('#t-prompt').value },
    });
    const line =
      (r.ok ? '✔ 连通成功' : '✘ 上游异常') +
      ' · HTTP ' + (r.status === undefined || r.status === null ? '-' : r.status) +
      ' · 耗时 ' + ((Number(r.dur_ms) || 0) / 1000).toFixed(2) + ' s';
    out.innerHTML =
      '<div class="result ' + (r.ok ? 'good' : 'bad') + '">' + esc(line) + '</div>' +
      (r.error ? '<p class="bad small">' + esc(r.error) + '</p>' : '') +
      (r.reply !== undefined ? '<pre class="pre">' + esc(r.reply) + '</pre>' : '');
  } catch (e) {
    out.innerHTML = '<div class="result bad">' + esc(e.message) + '</div>';
  }
  btn.disabled = false;
  btn.textContent = '再测一次';
}

// ---------------------------------------------------------------------------------------
// Model routing
// ---------------------------------------------------------------------------------------

function filterModels(models, search) {
  const q = (search || '').toLowerCase();
  if (!q) return models || [];
  return (models || []).filter(
    (m) => String(m.id || '').toLowerCase().includes(q) || (m.channels || []).some((c) => String(c.name || '').toLowerCase().includes(q)),
  );
}

function chanRef(c) {
  return '<span class="pill ' + kindClass(c.kind) + '">' + esc(c.name) + ' <small>P' + esc(c.priority) + '</small></span>';
}

async function renderModels() {
  const sec = pageSection();
  let data;
  try {
    data = await api('/api/models');
  } catch (e) {
    setHTML(sec, errBox(e));
    return;
  }
  const all = data.models || [];
  const shown = filterModels(all, filters.models.search);
  const catchAll = data.catch_all || [];
  const rows = shown.length
    ? shown
        .map(
          (m) =>
            '<tr><td class="mono"><b class="cut" title="' + esc(m.id) + '">' + esc(m.id) + '</b></td><td class="wrap">' +
            ((m.channels || []).length ? '<div class="tags">' + m.channels.map(chanRef).join('') + '</div>' : '—') + '</td></tr>',
        )
        .join('')
    : emptyRow(2, all.length ? '没有匹配的模型' : '暂无模型,请先在「渠道」中添加');
  const html =
    '<div class="toolbar"><div class="row gap"><input id="model-search" class="input" placeholder="搜索模型名/渠道名…" value="' + esc(filters.models.search) +
    '"><span class="muted small">' + shown.length + ' 个可路由模型</span></div></div>' +
    '<div class="grid two-one"><div class="card"><div class="table-wrap"><table class="table"><thead><tr><th>模型</th><th>可提供渠道(按优先级排序)</th></tr></thead><tbody>' +
    rows + '</tbody></table></div></div>' +
    '<div class="side"><div class="card"><h3>兜底渠道<small> 接收未匹配模型</small></h3>' +
    (catchAll.length ? '<div class="tags">' + catchAll.map(chanRef).join('') + '</div>' : '<p class="muted">未设置。未匹配到任何渠道的模型将返回 404。</p>') +
    '</div><div class="card"><h3>路由规则</h3><p class="muted">请求携带 <code>model</code>,精确匹配声明该模型的启用渠道,按优先级依次尝试;429/5xx 或连不上自动切到下一个渠道;都没匹配到则交给兜底渠道。</p></div></div></div>';
  setHTML(sec, html);
  $('#model-search').addEventListener(
    'input',
    debounce((e) => {
      filters.models.search = e.target.value.toLowerCase();
      renderModels();
    }, 200),
  );
}

// ---------------------------------------------------------------------------------------
// Privacy
// ---------------------------------------------------------------------------------------

const resState = { resources: [], schemas: {}, labels: {}, tab: 'server' };
const RES_KINDS = ['server', 'apikey', 'database', 'custom'];
const AUTO_KINDS = [
  ['ipv4', 'IPv4'],
  ['ipv6', 'IPv6'],
  ['email', '邮箱'],
  ['phone', '手机号'],
  ['mac', 'MAC'],
  ['key', 'Key/token'],
  ['host_port', 'host:port'],
];

function maskSecret(value) {
  const chars = Array.from(String(value || ''));
  if (chars.length <= 6) return '******';
  return chars.slice(0, 3).join('') + '****' + chars.slice(-2).join('');
}

function resLabel(kind) {
  return resState.labels[kind] || kind;
}

async function renderPrivacy() {
  const sec = pageSection();
  let p;
  try {
    p = await api('/api/privacy');
  } catch (e) {
    setHTML(sec, errBox(e));
    return;
  }
  state.privacyItems = (p && p.items) || [];
  const auto = p.auto || null;
  const autoOn = !!(auto && auto.enabled);
  const kindOn = (k) => !auto || auto[k] !== false;
  // The rules cannot be built: every request is refused until they can. Values that share
  // one replacement are all masked, but that replacement cannot be restored.
  const problems =
    (p.rules_error ? '<div class="card result bad"><b>隐私保护规则无法建立</b>' + (p.enabled ? ',所有请求都被拒绝(503)直到修正' : '') + ':' + esc(p.rules_error) + '</div>' : '') +
    (p.collisions || []).map((c) => '<div class="card amber"><p>⚠️ ' + esc(c.message) + '</p></div>').join('');
  const html =
    problems +
    '<div class="grid privacy">' +
    '<div class="main-stack"><div id="res-area"></div><div id="icpt-area"></div>' +
    '<div class="card"><h3>效果预览<small> · 粘贴含真实值的文本,看会被替换成什么样(基于已保存配置)</small></h3>' +
    '<textarea id="p-sample" class="input mono" rows="4" placeholder="例如:服务器 203.0.113.7 的 root 密码是 Passw0rd!,请帮我写个部署脚本"></textarea>' +
    '<div class="row gap top-gap"><button class="btn primary" data-act="p-preview">预览替换结果</button></div><div id="p-preview-out" class="result-area"></div></div>' +
    '</div>' +
    '<div class="side-stack"><div class="card"><h3>保护设置</h3>' +
    '<label class="check"><input id="p-enabled" type="checkbox"' + (p.enabled ? ' checked' : '') + '> <b>启用保护</b></label>' +
    '<label class="check"><input id="p-hint" type="checkbox"' + (p.hint !== false ? ' checked' : '') + '> 附带隐私占位说明 <small class="muted">(固定系统提示,引导模型原样引用占位值)</small></label>' +
    '<details class="fold" open><summary>自动识别脱敏(推荐)</summary>' +
    '<label class="check"><input id="p-auto" type="checkbox"' + (autoOn ? ' checked' : '') + '> 启用自动识别 <small class="muted">(IPv4/邮箱/密钥等形态)</small></label>' +
    '<div class="check-grid">' +
    AUTO_KINDS.map((k) => '<label class="check"><input id="p-auto-' + k[0] + '" type="checkbox"' + (kindOn(k[0]) ? ' checked' : '') + '> ' + esc(k[1]) + '</label>').join('') +
    '</div><p class="muted small">文档示例与保留范围(example.com 等文档域名、RFC 5737 地址、回环地址)自动豁免;替换值按确定性规则生成,跨轮对话稳定,可还原。</p></details>' +
    '<button class="btn primary block" id="p-save" data-act="p-save">保存保护设置</button></div>' +
    '<div class="card"><h3>替换值规则</h3><ul class="rules">' +
    '<li><b>IP / 域名</b> → <code>192.0.2.1</code>、<code>192.0.2.2</code>…(RFC 5737,全表唯一)</li>' +
    '<li><b>密码 / API Key / 账号 / 自定义值</b> → 真实值的 MD5;「其他」类资产可自定义替换值</li>' +
    '<li>端口、提供方、Base URL 默认不脱敏</li></ul></div>' +
    '<div class="card amber"><p>⚠️ 保护只作用于正文里能匹配到的真实值;模型需能把替换值原样带进工具参数(交付时还原)。真实值以明文存于本地 <code>config.json</code>。</p></div>' +
    '</div></div>';
  setHTML(sec, html);
  await Promise.all([fillIntercepts(), renderResources()]);
}

function collectPrivacy() {
  const auto = { enabled: $('#p-auto').checked };
  for (const k of AUTO_KINDS) auto[k[0]] = $('#p-auto-' + k[0]).checked;
  return { enabled: $('#p-enabled').checked, hint: $('#p-hint').checked, items: state.privacyItems || [], auto };
}

async function savePrivacy(btn) {
  const body = collectPrivacy();
  if (body.enabled && !body.auto.enabled && !resState.resources.some((r) => r.enabled)) {
    toast('启用保护前,请先添加隐私资产(服务器/密钥等),或打开自动识别', true);
    return;
  }
  btn.disabled = true;
  try {
    await api('/api/privacy', { method: 'PUT', body });
    toast('已保存' + (body.enabled ? '并启用保护' : ',保护已关闭'));
    renderPrivacy();
  } catch (e) {
    toast('保存失败: ' + e.message, true);
  } finally {
    btn.disabled = false;
  }
}

async function previewPrivacy() {
  const out = $('#p-preview-out');
  out.innerHTML = '<p class="muted">计算中…</p>';
  try {
    const r = await api('/api/privacy/preview', { method: 'POST', body: { text: $('#p-sample').value } });
    if (!r.enabled) {
      out.innerHTML = '<div class="result bad">当前未启用或没有条目,原样返回。</div>';
      return;
    }
    out.innerHTML =
      '<div class="result good">' + esc('命中 ' + r.count + ' 处' + (r.auto_count ? '(其中自动识别 ' + r.auto_count + ' 处)' : '')) + '</div>' +
      '<h4>替换结果</h4><pre class="pre">' + esc(r.masked) + '</pre>';
  } catch (e) {
    out.innerHTML = '<div class="result bad">' + esc(e.message) + '</div>';
  }
}

function fieldSummary(r) {
  const schema = resState.schemas[r.kind] || [];
  const parts = [];
  for (const f of schema) {
    const v = r.fields && r.fields[f.key];
    if (!v) continue;
    parts.push('<span class="fsum">' + esc(f.label) + ' <b class="mono">' + esc(f.secret ? maskSecret(v) : v) + '</b></span>');
  }
  return parts.length ? parts.join('') : '<span class="muted">(无字段)</span>';
}

async function renderResources() {
  const area = $('#res-area');
  if (!area) return;
  let data;
  try {
    data = await api('/api/resources');
  } catch (e) {
    area.innerHTML = '';
    return;
  }
  resState.resources = data.resources || [];
  resState.schemas = data.schemas || {};
  resState.labels = data.labels || {};
  const tab = resState.tab;
  const list = resState.resources.filter((r) => r.kind === tab);
  const count = (k) => resState.resources.filter((r) => r.kind === k).length;
  let html =
    '<div class="card"><div class="card-head"><h3>隐私资产<small> · 保存后敏感字段自动加入脱敏;原「敏感值清单」已并入这里</small></h3>' +
    '<button class="btn primary sm" data-act="res-add">＋ 新增' + esc(resLabel(tab)) + '</button></div>' +
    '<div class="tabs">' +
    RES_KINDS.map((k) => {
      const n = count(k);
      return '<button class="tab' + (k === tab ? ' active' : '') + '" data-act="res-tab" data-kind="' + k + '">' + esc(resLabel(k)) + (n ? ' (' + n + ')' : '') + '</button>';
    }).join('') +
    '</div>';
  if (!list.length) {
    html += '<p class="muted">还没有' + esc(resLabel(tab)) + '资产,点右上角新增。保存后其敏感字段自动加入脱敏(可在下方「替换记录」看到命中)。</p>';
  } else {
    html +=
      '<div class="table-wrap"><table class="table"><thead><tr><th>名称 / 备注</th><th>字段</th><th>状态</th><th>操作</th></tr></thead><tbody>' +
      list
        .map((r) => {
          const id = esc(r.id);
          return (
            '<tr><td><b class="cut" title="' + esc(r.name) + '">' + esc(r.name) + '</b>' + (r.note ? '<div class="small muted cut" title="' + esc(r.note) + '">' + esc(r.note) + '</div>' : '') + '</td>' +
            '<td class="fsums wrap">' + fieldSummary(r) + '</td>' +
            '<td>' + (r.enabled ? pill('参与脱敏', 'on') : pill('已停用', 'off')) + '</td>' +
            '<td class="actions"><button class="btn sm" data-act="res-edit" data-id="' + id + '">编辑</button>' +
            '<button class="btn sm" data-act="res-toggle" data-id="' + id + '">' + (r.enabled ? '停用' : '启用') + '</button>' +
            '<button class="btn sm danger" data-act="res-delete" data-id="' + id + '">删除</button></td></tr>'
          );
        })
        .join('') +
      '</tbody></table></div>';
  }
  area.innerHTML = html + '</div>';
}

function findResource(id) {
  return resState.resources.find((r) => r.id === id);
}

function resourceModal(r) {
  const kind = r ? r.kind : resState.tab;
  const schema = resState.schemas[kind] || [];
  const fields = (r && r.fields) || {};
  const html =
    '<h3>' + (r ? '编辑' : '新增') + esc(resLabel(kind)) + '</h3><div class="form">' +
    field('名称 *', '<input id="res-f-name" class="input" placeholder="例如: 客户A生产服务器" value="' + esc(r ? r.name : '') + '">') +
    schema
      .map((f) =>
        field(
          esc(f.label) + (f.required ? '<span class="bad"> *</span>' : ''),
          '<input id="res-f-' + esc(f.key) + '" class="input mono" placeholder="' + (f.secret ? '敏感值' : '可选') + '" value="' + esc(fields[f.key] || '') + '">',
          f.secret ? '(敏感,参与脱敏)' : '',
        ),
      )
      .join('') +
    field('备注', '<input id="res-f-note" class="input" value="' + esc(r ? r.note : '') + '">') +
    '<label class="check"><input id="res-f-enabled" type="checkbox"' + (!r || r.enabled ? ' checked' : '') + '> 参与脱敏(停用后不生成脱敏规则)</label>' +
    '<p class="muted small">IP/域名 → 替换为 <code>192.0.2.x</code>;密码 / API Key / 账号等敏感字段 → 替换为 MD5;端口、提供方、Base URL 默认不脱敏。</p>' +
    '</div><div class="modal-foot"><button class="btn" data-act="close-modal">取消</button>' +
    '<button class="btn primary" data-act="res-save" data-id="' + esc(r ? r.id : '') + '" data-kind="' + esc(kind) + '">' + (r ? '保存修改' : '添加') + '</button></div>';
  openModal(html, { form: true });
  $('#res-f-name').focus();
}

async function saveResource(id, kind) {
  const schema = resState.schemas[kind] || [];
  const fields = {};
  for (const f of schema) fields[f.key] = $('#res-f-' + CSS.escape(f.key)).value.trim();
  const body = { kind, name: $('#res-f-name').value.trim(), fields, note: $('#res-f-note').value.trim(), enabled: $('#res-f-enabled').checked };
  if (!body.name) {
    toast('名称必填', true);
    return;
  }
  try {
    if (id) await api('/api/resources/' + encodeURIComponent(id), { method: 'PUT', body });
    else await api('/api/resources', { method: 'POST', body });
    toast(id ? '已保存' : '已添加,敏感字段已加入脱敏');
    closeModal();
    await Promise.all([renderResources(), fillIntercepts()]);
  } catch (e) {
    toast(e.message, true);
  }
}

async function toggleResource(id) {
  const r = findResource(id);
  if (!r) return;
  const body = { kind: r.kind, name: r.name, fields: r.fields || {}, note: r.note || '', enabled: !r.enabled };
  try {
    await api('/api/resources/' + encodeURIComponent(id), { method: 'PUT', body });
    toast((body.enabled ? '已启用:' : '已停用:') + r.name);
    renderResources();
  } catch (e) {
    toast(e.message, true);
  }
}

async function deleteResource(id) {
  const r = findResource(id);
  if (!confirm('确认删除资产「' + ((r && r.name) || id) + '」?其脱敏规则将同时移除。')) return;
  try {
    await api('/api/resources/' + encodeURIComponent(id), { method: 'DELETE' });
    toast('已删除');
    await Promise.all([renderResources(), fillIntercepts()]);
  } catch (e) {
    toast(e.message, true);
  }
}

async function fillIntercepts() {
  const area = $('#icpt-area');
  if (!area) return;
  let data;
  try {
    data = await api('/api/privacy/intercepts');
  } catch (e) {
    area.innerHTML = '';
    return;
  }
  const items = data.items || [];
  let html =
    '<div class="card"><div class="card-head"><h3>替换记录<small> · 本次运行替换 <b>' + esc(fmtNum(data.total)) + '</b> 处(' + esc(fmtNum(data.count)) +
    ' 个值)· 仅内存,重启清零</small></h3><div class="row gap"><button class="btn sm" data-act="icpt-refresh">刷新</button>' +
    '<button class="btn sm danger" data-act="icpt-clear">清空</button></div></div>';
  if (!items.length) {
    html += '<p class="muted">暂无拦截记录。保护开启后,这里会显示被替换的真实值与次数(清单与自动识别都算)。</p>';
  } else {
    html +=
      '<div class="table-wrap"><table class="table"><thead><tr><th>被拦截的真实值</th><th>来源</th><th>次数</th><th>最近一次</th></tr></thead><tbody>' +
      items
        .map(
          (it) =>
            '<tr><td class="mono"><b class="cut" title="' + esc(it.value) + '">' + esc(it.value) + '</b></td><td>' + pill(interceptKindLabel(it.kind), it.kind === 'list' || !it.kind ? 'catch' : 'openai') +
            '</td><td>' + esc(fmtNum(it.count)) + '</td><td class="mono small nowrap">' + esc(fmtDate(it.last_at)) + '</td></tr>',
        )
        .join('') +
      '</tbody></table></div>';
  }
  area.innerHTML = html + '</div>';
}

async function clearIntercepts() {
  if (!confirm('确认清空全部替换记录?')) return;
  try {
    await api('/api/privacy/intercepts', { method: 'DELETE' });
    toast('已清空');
    fillIntercepts();
  } catch (e) {
    toast(e.message, true);
  }
}

// ---------------------------------------------------------------------------------------
// Settings and client integration
// ---------------------------------------------------------------------------------------

const KEY_CHARS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';

// "cv-" and 40 characters, each a random byte modulo 62.
function generateAccessKey(randomBytes) {
  const bytes = randomBytes(40);
  let key = 'cv-';
  for (let i = 0; i < 40; i++) key += KEY_CHARS[bytes[i] % 62];
  return key;
}

function browserRandomBytes(n) {
  const out = new Uint8Array(n);
  if (typeof crypto !== 'undefined' && crypto.getRandomValues) crypto.getRandomValues(out);
  else for (let i = 0; i < n; i++) out[i] = Math.floor(Math.random() * 256);
  return out;
}

// The ready-made snippets of the settings page for a base address and an access key.
function integrationSnippets(base, key) {
  const claude = [
    '# Claude Code(在 shell 里设置后运行 claude)',
    'export ANTHROPIC_BASE_URL=' + base,
    key ? 'export ANTHROPIC_AUTH_TOKEN=' + key : '# 未设置访问 Key,可跳过 ANTHROPIC_AUTH_TOKEN',
    'export ANTHROPIC_MODEL=claude-sonnet-4-5  # 换成你渠道里可用的模型',
    'export ANTHROPIC_SMALL_FAST_MODEL=claude-3-5-haiku-latest',
  ].join('\n');
  const codex = [
    '# Codex / OpenAI 兼容工具',
    'export OPENAI_BASE_URL=' + base + '/v1',
    key ? 'export OPENAI_API_KEY=' + key : '# 未设置访问 Key,可用任意占位字符串',
    'export OPENAI_MODEL=你的模型',
  ].join('\n');
  const python = [
    'from openai import OpenAI',
    '',
    'client = OpenAI(',
    '    base_url=' + JSON.stringify(base + '/v1') + ',',
    '    api_key=' + JSON.stringify(key || '本地未设Key可用占位') + ',',
    ')',
  ].join('\n');
  const curlOpenAI = [
    'curl ' + base + '/v1/chat/completions',
    '  -H "Content-Type: application/json"',
  ]
    .concat(key ? ['  -H "Authorization: Bearer ' + key + '"'] : [])
    .concat(["  -d '{\"model\":\"你的模型\",\"messages\":[{\"role\":\"user\",\"content\":\"你好\"}]}'"])
    .join(' \\\n');
  const curlAnthropic = [
    'curl ' + base + '/v1/messages',
    '  -H "Content-Type: application/json"',
    '  -H "anthropic-version: 2023-06-01"',
  ]
    .concat(key ? ['  -H "x-api-key: ' + key + '"'] : [])
    .concat(["  -d '{\"model\":\"claude-sonnet-4-5\",\"max_tokens\":100,\"messages\":[{\"role\":\"user\",\"content\":\"你好\"}]}'"])
    .join(' \\\n');
  return { claude, codex, python, curlOpenAI, curlAnthropic };
}

function snippetCard(title, hint, text) {
  return (
    '<div class="card"><div class="card-head"><h3>' + esc(title) + (hint ? '<small> ' + esc(hint) + '</small>' : '') + '</h3>' + copyBtn(text, '配置') + '</div>' +
    '<pre class="pre code">' + esc(text) + '</pre></div>'
  );
}

async function renderSettings() {
  const sec = pageSection();
  try {
    const [settings, status] = await Promise.all([api('/api/settings'), state.status ? Promise.resolve(state.status) : api('/api/status')]);
    state.settings = settings;
    state.status = status;
  } catch (e) {
    setHTML(sec, errBox(e));
    return;
  }
  const s = state.settings;
  const port = state.status.port;
  const base = 'http://127.0.0.1:' + port;
  const key = s.access_key || '';
  const mb = Math.round((s.max_body || 33554432) / 1048576);
  const row = (label, control, title) => '<label class="frow"' + (title ? ' title="' + esc(title) + '"' : '') + '><span>' + esc(label) + '</span>' + control + '</label>';
  const sn = integrationSnippets(base, key);
  const html =
    '<div class="card"><div class="card-head"><h3>服务设置</h3><button class="btn primary sm" id="s-save" data-act="s-save">保存设置</button></div>' +
    '<div class="form-rows">' +
    '<div class="frow-line">' +
    row('端口', '<input id="s-port" class="input" type="number" min="1" max="65535" value="' + esc(port) + '">', '监听端口(改动需重启)') +
    row('上限(MB)', '<input id="s-mb" class="input" type="number" min="1" max="4096" value="' + esc(mb) + '">', '请求体上限(MB)') +
    row('拉取间隔(分)', '<input id="s-autofetch-min" class="input" type="number" min="0" value="' + esc(s.auto_fetch_minutes || 0) + '">', '定时自动拉取间隔(分钟,0 = 仅启动时)') +
    '</div><div class="frow-line">' +
    row('访问 Key', '<input id="s-key" class="input mono wide" placeholder="留空 = 不鉴权" autocomplete="off" value="' + esc(key) + '">', '所有客户端需携带;留空 = 不鉴权') +
    '<button class="btn" id="s-key-gen" data-act="s-key-gen" title="生成随机访问 Key(自动复制到剪贴板)">🎲 生成</button>' +
    '<button class="btn" id="s-key-copy" data-act="s-key-copy" title="复制当前访问 Key">复制</button>' +
    '</div><div class="frow-line">' +
    '<label class="check"><input id="s-autofetch" type="checkbox"' + (s.auto_fetch_models ? ' checked' : '') + '> 启动时自动拉取模型</label>' +
    '<label class="check" title="把请求/返回正文写入 details.json;服务重启或升级后仍能回看历史调用。正文含脱敏前的明文,仅存本机。"><input id="s-logpersist" type="checkbox"' +
    (s.log_detail_persist ? ' checked' : '') + '> 调用详情落盘</label>' +
    row('详情保留条数', '<input id="s-logkeep" class="input" type="number" min="20" max="500" value="' + esc(s.log_detail_keep || 100) + '">', '落盘保留的详情条数(内存另保留最近 60 条)') +
    '</div><div class="frow-line">' +
    '<label class="frow grow" title="除本机页面外,允许哪些网页或桌面应用从浏览器调用接口;每行一个来源,如 https://chat.example.com、tauri://localhost、null(本地文件打开的页面)">' +
    '<span>允许的来源</span><textarea id="s-origins" class="input mono" rows="2" placeholder="https://chat.example.com&#10;tauri://localhost">' +
    esc((s.allowed_origins || []).join('\n')) + '</textarea></label>' +
    '</div></div></div>' +
    '<div class="card"><div class="card-head"><h3>接入地址</h3>' + copyBtn(base, '接入地址') + '</div>' +
    '<pre class="pre code">' + esc(base) + '</pre>' +
    '<p class="muted small">所有工具共用这一个入口:OpenAI 兼容工具填 <code>' + esc(base + '/v1') + '</code>;Anthropic(Claude Code)填 <code>' + esc(base) + '</code>。</p></div>' +
    '<div class="grid two">' +
    snippetCard('Claude Code 接入', '', sn.claude) +
    snippetCard('Codex / OpenAI 兼容工具', '', sn.codex) +
    snippetCard('Python openai SDK', '', sn.python) +
    '<div class="card"><div class="card-head"><h3>命令行冒烟测试<small> OpenAI / Anthropic</small></h3></div>' +
    '<div class="sub-head"><b>OpenAI 兼容</b>' + copyBtn(sn.curlOpenAI, '配置') + '</div><pre class="pre code">' + esc(sn.curlOpenAI) + '</pre>' +
    '<div class="sub-head"><b>Anthropic 兼容</b>' + copyBtn(sn.curlAnthropic, '配置') + '</div><pre class="pre code">' + esc(sn.curlAnthropic) + '</pre></div>' +
    '</div>';
  setHTML(sec, html);
}

async function saveSettings(btn) {
  const port = parseInt($('#s-port').value, 10);
  if (!(port >= 1 && port <= 65535)) {
    toast('端口不合法', true);
    return;
  }
  if (!checkRange('#s-mb', 1, 4096, '上限须在 1–4096 MB 之间')) return;
  if (!checkRange('#s-autofetch-min', 0, 1e9, '拉取间隔须为不小于 0 的整数分钟')) return;
  if (!checkRange('#s-logkeep', 20, 500, '详情保留条数须在 20–500 之间')) return;
  const key = $('#s-key').value.trim();
  if (!key && !confirm('留空将关闭访问鉴权(本机任意程序可调用),确认?')) return;
  const num = (sel, def) => {
    const n = parseInt($(sel).value, 10);
    return isNaN(n) ? def : n;
  };
  const body = {
    port,
    access_key: key,
    max_body_mb: num('#s-mb', 32),
    auto_fetch_models: $('#s-autofetch').checked,
    auto_fetch_minutes: num('#s-autofetch-min', 0),
    log_detail_persist: $('#s-logpersist').checked,
    log_detail_keep: num('#s-logkeep', 100),
    allowed_origins: $('#s-origins').value.split('\n').map((l) => l.trim()).filter(Boolean),
  };
  btn.disabled = true;
  try {
    const r = await api('/api/settings', { method: 'PUT', body });
    try {
      localStorage.setItem('relayKey', key);
    } catch (e) {
      /* storage refused: the next load will ask again */
    }
    [state.settings, state.status] = await Promise.all([api('/api/settings'), api('/api/status')]);
    toast(r.port_changed ? '已保存;端口变更需重启服务生效' : '已保存');
    renderSettings();
  } catch (e) {
    toast(e.message, true);
  } finally {
    btn.disabled = false;
  }
}

function generateKeyIntoField() {
  const key = generateAccessKey(browserRandomBytes);
  $('#s-key').value = key;
  copyText(key, '访问 Key').then(() => toast('已生成随机访问 Key 并复制,记得点「保存设置」生效'));
}

function copyKeyField() {
  const key = $('#s-key').value.trim();
  if (!key) {
    toast('当前没有访问 Key(留空 = 不鉴权)', true);
    return;
  }
  copyText(key, '访问 Key');
}

// ---------------------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------------------

let verifyJobPoll = null;
let verifyStatusHTML = '';
let verifyTargetChoice = '';
let verifyPairs = new Map(); // the pairs of the page shown, by key
let verifyRuns = new Map(); // the runs of the history list, by identifier

function vStatusPill(status) {
  if (status === 'suspect') return pill('⚠ 可疑', 'warn');
  if (status === 'ok') return pill('正常', 'on');
  return pill('积累中', 'pending');
}

function vStatusPillInner(n) {
  return n > 0 ? '<span class="bad">' + esc(n) + '</span>' : '<span class="good">0</span>';
}

function scoreClass(score) {
  return score >= 80 ? 'good' : score >= 50 ? 'mid' : 'bad';
}

function probeScorePill(score, pass, total, attrs) {
  if (!total) return '<span class="muted">未测</span>';
  return (
    '<span class="pill score ' + scoreClass(score) + '" title="点击查看探针详情"' + (attrs || '') + '>探针 ' + Math.round(score) + '% (' + esc(pass) + '/' + esc(total) + ')</span>'
  );
}

function upstreamCell(pair) {
  const entries = Object.entries(pair.upstream || {}).sort((a, b) => b[1] - a[1]).slice(0, 3);
  if (!entries.length) return '—';
  const model = String(pair.model || '').toLowerCase();
  return entries
    .map(([name, count]) => {
      const shown = (name || '(未回显)') + '×' + count;
      const n = name.toLowerCase();
      if (n === model) return '<span class="good" title="与请求模型一致">' + esc(shown) + '</span>';
      if (n && (n.includes(model) || model.includes(n))) return '<span class="muted" title="别名/带版本号(可视为一致)">' + esc(shown) + '</span>';
      return '<span class="bad" title="与请求模型不一致(疑似注水)">' + esc(shown) + '</span>';
    })
    .join(' ');
}

function isZeroTime(ts) {
  const d = toDate(ts);
  return !d || d.getUTCFullYear() <= 1;
}

function reasoningText(p) {
  if (p.reasoning && !p.non_reasoning) return '有';
  if (!p.reasoning && p.non_reasoning) return '无';
  if (p.reasoning && p.non_reasoning) return '混合';
  return '—';
}

// The latest probe run of a pair in a run history (newest first): the run that started at
// the pair's probe time, else the newest run of the same channel and model.
function findPairRun(runs, pair) {
  const model = String(pair.model || '').toLowerCase();
  const same = (runs || []).filter((r) => r.channel === pair.channel && String(r.model || '').toLowerCase() === model);
  const at = toDate(pair.probe_at);
  const exact = at && same.find((r) => {
    const t = toDate(r.ts);
    return t && t.getTime() === at.getTime();
  });
  return exact || same[0] || null;
}

// The probe target for a pair row: same channel name, model equal ignoring case.
function findProbeTarget(targets, channel, model) {
  const m = String(model || '').toLowerCase();
  return (targets || []).find((t) => t.channel === channel && String(t.model || '').toLowerCase() === m) || null;
}

// The pair table shows one page of pairs; a refresh updates its rows in place.
const VERIFY_PAGE = 100;
const verifyView = { offset: 0, q: '', status: '' };

const TRAIT_NAMES = {
  prompt_density: '提示词密度',
  answer_density: '回答密度',
  density: '密度',
  reasoning: '推理输出',
  fingerprint: '指纹',
  first_token: '首字延迟',
  decode_speed: '解码速度',
};

function traitName(t) {
  return TRAIT_NAMES[t] || t;
}

function changeText(e) {
  if (e.trait === 'fingerprint') return '新指纹占 ' + Math.round((e.now || 0) * 100) + '%';
  if (e.trait === 'reasoning') return '推理占比 ' + Math.round((e.ref || 0) * 100) + '% → ' + Math.round((e.now || 0) * 100) + '%';
  const pct = Math.round((e.change || 0) * 100);
  return (pct > 0 ? '+' : '') + pct + '%';
}

// The traits that changed, in a few words each; the detail opens from the row.
function evidenceCell(p) {
  const list = p.evidence || [];
  if (!list.length) return p.learning ? '<span class="muted">学习中</span>' : '—';
  const text = list.map((e) => traitName(e.trait) + ' ' + changeText(e)).join(' · ');
  const strong = list.some((e) => e.weight >= 1);
  return '<span class="cut ' + (strong ? 'warn-text' : 'muted') + '" title="' + esc(text) + '">' + esc(text) + '</span>';
}

function pairRowHTML(p, probeOn) {
  const k = esc(p.key);
  let up = upstreamCell(p);
  if (p.mismatch) up += ' <span class="bad">不匹配×' + esc(p.mismatch) + '</span>';
  if (p.dup_bad) up += ' <span class="warn-text" title="相同提示词两次上报 token 不一致">token异常×' + esc(p.dup_bad) + '</span>';
  return (
    '<td><span class="cut" title="' + esc(p.channel) + '">' + esc(p.channel) + '</span></td>' +
    '<td class="mono"><span class="cut" title="' + esc(p.model) + '">' + esc(p.model) + '</span></td>' +
    '<td>' + vStatusPill(p.status) + '</td><td>' + esc(fmtNum(p.samples)) + '</td>' +
    '<td class="mono small wrap">' + up + '</td>' +
    '<td class="nowrap">' + (p.fingerprints ? esc(p.fingerprints) + ' 种' : '—') + '</td>' +
    '<td class="nowrap">' + (p.cpt_mean ? Number(p.cpt_mean).toFixed(2) : '—') + '</td>' +
    '<td class="nowrap">' + reasoningText(p) + '</td>' +
    '<td class="small">' + evidenceCell(p) + '</td>' +
    '<td class="small mono nowrap">' + (isZeroTime(p.last_at) ? '—' : esc(fmtDate(p.last_at))) + '</td>' +
    '<td class="nowrap">' + probeScorePill(p.probe_score || 0, p.probe_pass || 0, p.probe_total || 0, ' data-act="v-pair-run" data-key="' + k + '"') + '</td>' +
    '<td class="actions nowrap">' +
    '<button class="btn sm" data-act="v-pair-evidence" data-key="' + k + '" title="各项特征的变化与近期曲线">证据</button>' +
    (probeOn ? '<button class="btn sm" data-act="v-pair-probe" data-key="' + k + '">检测</button>' : '') +
    '<button class="btn sm" data-act="v-pair-relearn" data-key="' + k + '" title="丢弃已学的基准,从之后的样本重新学习">重新学习</button>' +
    (p.status === 'suspect' ? '<button class="btn sm" data-act="v-pair-reset" data-key="' + k + '" title="清除当前判定与告警">重置判定</button>' : '') +
    '</td>'
  );
}

// Brings the table body in line with `pairs`: rows are matched by pair key and kept, only
// their content changes, so the scroll position, focus and an open detail stay.
function updatePairRows(tbody, pairs, probeOn) {
  const existing = new Map();
  for (const tr of Array.from(tbody.children)) {
    if (tr.dataset.key !== undefined) existing.set(tr.dataset.key, tr);
    else tr.remove();
  }
  const active = document.activeElement;
  let at = tbody.firstElementChild;
  for (const p of pairs) {
    let tr = existing.get(p.key);
    const html = pairRowHTML(p, probeOn);
    if (!tr) {
      tr = document.createElement('tr');
      tr.dataset.key = p.key;
    }
    existing.delete(p.key);
    if (tr.__html !== html && !(active && tr.contains(active))) {
      tr.innerHTML = html;
      tr.__html = html;
    }
    if (tr !== at) tbody.insertBefore(tr, at);
    else at = at.nextElementSibling;
  }
  for (const tr of existing.values()) tr.remove();
  if (!pairs.length) {
    const empty = verifyView.q || verifyView.status ? '没有匹配的维度,试试调整筛选条件。' : '暂无验真样本。正常使用中转服务后,这里会自动按「渠道×模型」积累。';
    tbody.innerHTML = emptyRow(12, empty);
  }
}

function verifySkeleton() {
  return (
    '<div class="grid stats" id="v-stats"></div>' +
    '<div class="card"><div class="card-head"><h3>状态判定(按「渠道 × 模型」)<small> · 被动采集基于你本来就在发的请求,零额外 token</small></h3>' +
    '<div class="row gap"><label class="check"><input id="v-passive" type="checkbox"> 被动采集</label>' +
    '<label class="check"><input id="v-probe-on" type="checkbox"> 校准探针</label>' +
    '<input id="v-probe-min" class="input num" type="number" min="0" title="0=仅手动触发;>0 表示每 N 分钟空闲时自动检测(轮流检测各维度)">' +
    '<button class="btn sm" id="v-save" data-act="v-save">保存</button></div></div>' +
    '<div class="toolbar"><div class="row gap">' +
    '<input id="v-q" class="input" placeholder="搜索渠道/模型…">' +
    '<select id="v-status-filter" class="input"><option value="">全部判定</option><option value="suspect">可疑</option><option value="ok">正常</option><option value="collecting">积累中</option></select>' +
    '<span class="muted small" id="v-count"></span></div>' +
    '<div class="row gap"><button class="btn sm" data-act="v-page" data-dir="-1" id="v-prev">上一页</button><button class="btn sm" data-act="v-page" data-dir="1" id="v-next">下一页</button></div></div>' +
    '<div class="table-wrap" id="v-table-wrap"><table class="table pairs"><thead><tr><th>渠道</th><th>模型</th><th>判定</th><th>样本</th><th>上游回显 model</th><th>指纹</th><th>密度</th><th>推理</th><th>变化</th><th>最近活动</th><th>探针</th><th></th></tr></thead>' +
    '<tbody id="v-pairs"></tbody></table></div><p class="muted small" id="v-dropped"></p></div>' +
    '<div class="grid two"><div class="card"><div class="card-head"><h3>校准探针<small> · 向渠道发少量真实请求打分,需手动开启</small></h3></div>' +
    '<div class="row gap"><select id="v-target" class="input"></select><button class="btn primary" data-act="v-run" id="v-run">▶ 立即检测</button>' +
    '<button class="btn" data-act="v-clear-status">清空</button></div>' +
    '<div id="v-status" class="status-line"></div><p class="muted small" id="v-probe-note"></p>' +
    '<h4>探针历史(点击查看逐题回答)</h4><div id="v-runs"></div></div>' +
    '<div class="card"><div class="card-head"><h3>最近告警<small> 回显不符 / 密度漂移 / token 异常 / 特征变化</small></h3></div><div id="v-alerts"></div></div></div>'
  );
}

function setIfChanged(el, html) {
  if (el && el.__html !== html) {
    el.innerHTML = html;
    el.__html = html;
  }
}

async function renderVerify(silent) {
  const sec = pageSection();
  const query = new URLSearchParams({ offset: String(verifyView.offset), limit: String(VERIFY_PAGE) });
  if (verifyView.q) query.set('q', verifyView.q);
  if (verifyView.status) query.set('status', verifyView.status);
  let st, hist;
  try {
    [st, hist] = await Promise.all([api('/api/verify/status?' + query), api('/api/verify/probes?n=10')]);
  } catch (e) {
    if (!silent) setHTML(sec, errBox(e));
    return;
  }
  let first = false;
  if (!$('#v-pairs', sec)) {
    setHTML(sec, verifySkeleton());
    first = true;
    $('#v-q').addEventListener('input', debounce((e) => {
      verifyView.q = e.target.value.trim();
      verifyView.offset = 0;
      renderVerify(true);
    }, 300));
    $('#v-status-filter').addEventListener('change', (e) => {
      verifyView.status = e.target.value;
      verifyView.offset = 0;
      renderVerify(true);
    });
    for (const id of ['#v-passive', '#v-probe-on', '#v-probe-min']) $(id).addEventListener('change', () => saveVerifySettings());
    $('#v-target').addEventListener('change', (e) => {
      verifyTargetChoice = e.target.value;
    });
  }
  state.verifyTargets = st.probe_targets || [];
  const pairs = st.keys || [];
  verifyPairs = new Map(pairs.map((p) => [p.key, p]));
  const runs = (hist && hist.runs) || [];
  verifyRuns = new Map(runs.map((r) => [r.id, r]));
  const alerts = st.recent_alerts || [];
  const probeOn = !!st.probe_on;

  setIfChanged(
    $('#v-stats'),
    '<div class="card stat"><div class="stat-value">' + vStatusPillInner(st.suspects || 0) + '</div><div class="stat-label">可疑维度</div></div>' +
      statCard(fmtNum(st.samples_total), '已采集样本') +
      statCard(alerts.length, '近期告警') +
      statCard(st.passive_on ? '开启' : '关闭', '被动采集', { cls: st.passive_on ? 'good' : 'bad' }) +
      statCard(probeOn ? '开启' : '关闭', '校准探针' + (st.probe_min > 0 ? '(每' + st.probe_min + '分钟)' : ''), { cls: probeOn ? 'good' : 'muted' }),
  );
  // The settings show the stored values, except while the user is changing them.
  const active = document.activeElement;
  if (first || active !== $('#v-passive')) $('#v-passive').checked = !!st.passive_on;
  if (first || active !== $('#v-probe-on')) $('#v-probe-on').checked = probeOn;
  if (first || active !== $('#v-probe-min')) $('#v-probe-min').value = st.probe_min || 0;

  updatePairRows($('#v-pairs'), pairs, probeOn);
  const total = st.total_keys != null ? st.total_keys : pairs.length;
  const from = total ? (st.offset || 0) + 1 : 0;
  $('#v-count').textContent = from + '–' + ((st.offset || 0) + pairs.length) + ' / ' + fmtNum(total);
  $('#v-prev').disabled = !(st.offset > 0);
  $('#v-next').disabled = (st.offset || 0) + pairs.length >= total;
  $('#v-dropped').textContent = st.pairs_dropped > 0 ? '维度数已达上限,已丢弃 ' + fmtNum(st.pairs_dropped) + ' 个最久未用的「渠道×模型」维度。' : '';

  const targets = state.verifyTargets;
  const targetValue = (t) => JSON.stringify([t.channel_id, t.model]);
  if (active !== $('#v-target'))
    setIfChanged(
      $('#v-target'),
      targets.length
        ? targets
            .map((t) => '<option value="' + esc(targetValue(t)) + '"' + (targetValue(t) === verifyTargetChoice ? ' selected' : '') + '>' + esc(t.channel + ' / ' + t.model) + '</option>')
            .join('')
        : '<option value="">(先启用渠道并打开探针)</option>',
    );
  $('#v-run').disabled = !probeOn;
  if (first) $('#v-status').innerHTML = verifyStatusHTML;
  $('#v-probe-note').textContent = probeOn ? '' : '检测前需先勾选上方「校准探针」并保存。';
  setIfChanged(
    $('#v-runs'),
    runs.length
      ? '<div class="call-list">' +
          runs
            .map(
              (r) =>
                '<div class="call-line" data-act="v-run-open" data-id="' + esc(r.id) + '"><span class="c-time mono">' + esc(fmtDate(r.ts)) + '</span><span>' + esc(r.channel) + '</span>' +
                pill(r.model, kindClass(r.kind)) + (r.upstream ? '<span class="muted small">回显 ' + esc(r.upstream) + '</span>' : '') +
                (r.inconclusive ? pill('无结论', 'pending') : probeScorePill(r.score || 0, r.passed || 0, r.total || 0)) +
                '<span class="c-dur mono">' + esc(fmtDur(r.dur_ms)) + '</span>' +
                (r.err ? '<span class="c-err bad">' + esc(r.err) + '</span>' : '') + '</div>',
            )
            .join('') +
          '</div>'
      : '<p class="muted">还没有探针记录。开启「校准探针」后点击模型旁的「检测」运行一次(会消耗少量 token)。</p>',
  );
  setIfChanged(
    $('#v-alerts'),
    alerts.length
      ? '<ul class="alerts">' + alerts.map((a) => '<li><span class="mono small muted">' + esc(fmtTime(a.ts).slice(0, 8)) + '</span> <span class="warn-text">' + esc(a.msg) + '</span></li>').join('') + '</ul>'
      : '<p class="muted">暂无告警</p>',
  );
}

function pageVerify(dir) {
  verifyView.offset = Math.max(0, verifyView.offset + dir * VERIFY_PAGE);
  renderVerify(true);
  const wrap = $('#v-table-wrap');
  if (wrap) wrap.scrollTop = 0;
}

async function changePair(key, what) {
  const p = verifyPairs.get(key);
  if (!p) return;
  const name = p.channel + ' / ' + p.model;
  const ask =
    what === 'relearn'
      ? '重新学习「' + name + '」?已学的基准会被丢弃,之后的样本重新建立基准(期间不判定可疑)。'
      : '重置「' + name + '」的判定?当前的可疑判定与告警会被清除,已学的基准保留。';
  if (!confirm(ask)) return;
  try {
    await api('/api/verify/pairs/' + what, { method: 'POST', body: { key } });
    toast(what === 'relearn' ? '已重新开始学习' : '已重置判定');
    renderVerify(true);
  } catch (e) {
    toast(e.message, true);
  }
}

let evidenceChart = null;

// One pair's evidence: what changed, by how much and since when, and the recent values of
// each trait drawn by Chart.js (names and values are text on the canvas, never markup).
async function openPairEvidence(key) {
  const p = verifyPairs.get(key);
  if (!p) return;
  const list = p.evidence || [];
  const rows = list.length
    ? '<table class="table"><thead><tr><th>特征</th><th>基准</th><th>近期</th><th>变化</th><th>起始</th><th>样本</th></tr></thead><tbody>' +
      list
        .map(
          (e) =>
            '<tr><td>' + esc(traitName(e.trait)) + (e.weight < 1 ? ' <small class="muted">(辅助)</small>' : '') + '</td><td class="num">' + esc(e.ref) + '</td><td class="num">' + esc(e.now) +
            '</td><td class="num">' + esc(changeText(e)) + '</td><td class="mono small">' + (isZeroTime(e.since) ? '—' : esc(fmtDate(e.since))) + '</td><td class="num">' + esc(e.samples) + '</td></tr>',
        )
        .join('') +
      '</tbody></table>'
    : '<p class="muted">' + (p.learning ? '正在学习基准,样本足够后开始比较。' : '各项特征与基准一致。') + '</p>';
  const m = openModal(
    '<h3>验真证据:' + esc(p.channel) + ' / <span class="mono">' + esc(p.model) + '</span></h3>' +
      '<p class="muted small">' + (isZeroTime(p.learned_from) ? '' : '基准学自 ' + esc(fmtDate(p.learned_from)) + ' 起的样本。') + '</p>' + rows +
      '<div class="chart-box"><canvas id="v-evidence-chart"></canvas></div>' +
      '<div class="modal-foot"><button class="btn" data-act="close-modal">关闭</button></div>',
  );
  let data;
  try {
    data = await api('/api/verify/pairs/series?n=60&key=' + encodeURIComponent(key));
  } catch (e) {
    return;
  }
  const canvas = $('#v-evidence-chart', m);
  if (!canvas || typeof Chart === 'undefined') return;
  if (evidenceChart) evidenceChart.destroy();
  const series = data.series || [];
  const line = (name, label, i) => ({
    label,
    data: series.map((s) => (s[name] == null ? null : s[name])),
    borderColor: CHART_COLOURS[i],
    backgroundColor: CHART_COLOURS[i],
    spanGaps: true,
    pointRadius: 2,
    borderWidth: 1.5,
  });
  const grid = { color: 'rgba(134, 149, 171, 0.15)' };
  const ticks = { color: '#8695ab', font: { size: 11 } };
  evidenceChart = new Chart(canvas, {
    type: 'line',
    data: {
      labels: series.map((s) => fmtTime(s.ts).slice(0, 8)),
      datasets: [line('prompt_density', '提示词密度', 0), line('answer_density', '回答密度', 1)],
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      plugins: { legend: { labels: { color: '#e7edf5', boxWidth: 12, font: { size: 11 } } } },
      scales: { x: { grid, ticks }, y: { grid, ticks } },
    },
  });
}

async function saveVerifySettings() {
  const btn = $('#v-save');
  if (btn) btn.disabled = true;
  const body = {
    passive: $('#v-passive').checked,
    probe_on: $('#v-probe-on').checked,
    probe_min: parseInt($('#v-probe-min').value, 10) || 0,
  };
  try {
    await api('/api/verify/settings', { method: 'PUT', body });
    toast(body.probe_on ? '已保存:校准探针已开启(检测会消耗少量 token)' : '已保存:校准探针关闭,仅保留被动采集');
    if (document.activeElement) document.activeElement.blur();
    await renderVerify(true);
  } catch (e) {
    toast('保存失败: ' + e.message, true);
  } finally {
    const again = $('#v-save');
    if (again) again.disabled = false;
  }
}

function setVerifyStatus(html) {
  verifyStatusHTML = html;
  const el = $('#v-status');
  if (el) el.innerHTML = html;
}

function runVerifyProbe() {
  const v = $('#v-target').value;
  if (!v) {
    toast('请先选择渠道与模型', true);
    return;
  }
  const [channelId, model] = JSON.parse(v);
  startVerifyProbe({ channel_id: channelId, model });
}

function probePairRow(key) {
  const p = verifyPairs.get(key);
  if (!p) return;
  const t = findProbeTarget(state.verifyTargets, p.channel, p.model);
  if (!t) {
    toast('该模型未在渠道声明列表中,请先到「渠道」页确认模型名后重试', true);
    return;
  }
  startVerifyProbe(t);
}

async function startVerifyProbe(target) {
  setVerifyStatus('<span class="muted">正在请求上游,每道题一条请求(约十几秒到几分钟)…</span>');
  try {
    const r = await api('/api/verify/probe', { method: 'POST', body: { channel_id: target.channel_id, model: target.model } });
    setVerifyStatus('<span class="muted">检测运行中…完成后自动刷新结果</span>');
    pollVerifyJob(r.run_id);
  } catch (e) {
    setVerifyStatus('<div class="result bad">' + esc(e.message) + '</div>');
  }
}

function pollVerifyJob(runId) {
  if (verifyJobPoll) clearInterval(verifyJobPoll);
  verifyJobPoll = setInterval(async () => {
    let job;
    try {
      job = await api('/api/verify/probe/' + encodeURIComponent(runId));
    } catch (e) {
      return; // a failed read is tried again at the next tick
    }
    if (!job || !job.done) return;
    clearInterval(verifyJobPoll);
    verifyJobPoll = null;
    setVerifyStatus('');
    await renderVerify(true);
    if (job.run) openProbeRunDetail(runId, job.run);
  }, 2500);
}

async function openPairRun(key) {
  const p = verifyPairs.get(key);
  if (!p || !p.probe_total) return;
  const m = openModal('<h3>探针检测结果</h3><p class="muted">加载中…</p>');
  let run = null;
  try {
    const hist = await api('/api/verify/probes?n=200');
    run = findPairRun(hist.runs, p);
  } catch (e) {
    if ($('#modal') === m) probeRunGone(m, e.message);
    return;
  }
  if ($('#modal') !== m) return;
  if (!run) probeRunGone(m, '');
  else renderProbeRun(m, run);
}

function probeRunGone(modal, message) {
  $('.modal', modal).innerHTML =
    '<h3>探针检测结果</h3><div class="result bad">' + esc(message || '未找到该探针记录(可能超出历史保留范围)') + '</div>' +
    '<div class="modal-foot"><button class="btn" data-act="close-modal">关闭</button></div>';
}

async function openProbeRunDetail(id, cachedRun) {
  const m = openModal('<h3>探针检测结果</h3><p class="muted">加载中…</p>');
  let run = cachedRun || null;
  if (!run) {
    try {
      const job = await api('/api/verify/probe/' + encodeURIComponent(id));
      run = job && job.run;
    } catch (e) {
      try {
        const hist = await api('/api/verify/probes?n=200');
        run = (hist.runs || []).find((r) => r.id === id) || null;
      } catch (e2) {
        if ($('#modal') === m) probeRunGone(m, e2.message);
        return;
      }
    }
  }
  if ($('#modal') !== m) return;
  if (!run) probeRunGone(m, '');
  else renderProbeRun(m, run);
}

function metaPill(label, value) {
  return '<span class="meta"><span class="muted">' + esc(label) + ': </span>' + esc(value) + '</span>';
}

function renderProbeRun(modal, run) {
  const items = run.items || [];
  const score = run.score || 0;
  let html =
    '<h3>探针检测结果 <span class="pill score ' + scoreClass(score) + '">' + esc(Math.round(score) + ' 分 / ' + (run.passed || 0) + '/' + (run.total || 0) + ' 通过') + '</span></h3>' +
    '<div class="metas">' + metaPill('渠道', run.channel) + metaPill('模型', run.model) + metaPill('时间', fmtDate(run.ts)) + metaPill('上游回显', run.upstream || '—') +
    metaPill('耗时', fmtDur(run.dur_ms)) + metaPill('Token', '输入 ' + (run.prompt_tokens || 0) + ' / 输出 ' + (run.completion_tokens || 0)) +
    (run.err ? metaPill('整体说明', run.err) : '') + '</div>';
  if (!items.length) html += '<p class="muted">无题目结果</p>';
  html += items
    .map(
      (it, i) =>
        '<div class="card item"><div class="item-head"><b>' + (i + 1) + '.</b> <span class="pre-line">' + esc(it.q) + '</span> ' +
        (it.pass ? pill('✔ 通过', 'on') : pill('✘ 未过', 'warn')) + (it.note ? ' <span class="muted small">' + esc(it.note) + '</span>' : '') + '</div>' +
        '<div class="small">期望:' + esc((it.expected || []).join(' / ')) + '</div>' +
        (it.err ? '<div class="small bad">' + esc(it.err) + '</div>' : '') +
        (it.reply ? '<div class="small muted">模型回答</div><pre class="pre">' + esc(it.reply) + '</pre>' : '') +
        '</div>',
    )
    .join('');
  html +=
    '<p class="muted small">判分规则:回答包含任一期望答案(忽略大小写/空格/标点),或两边数值相等即算通过。得分 <b>100</b> 表示内置题目全部答对,是最强的一致性证据;低分需结合被动信号看。</p>' +
    '<div class="modal-foot"><button class="btn" data-act="close-modal">关闭</button></div>';
  $('.modal', modal).innerHTML = html;
}

// ---------------------------------------------------------------------------------------
// Call detail view
// ---------------------------------------------------------------------------------------

// Escaped text with every occurrence of the values marked; at equal positions the longer
// value wins. The next occurrence of each value is cached, so a long text with many values
// stays linear in practice.
function highlightValues(text, values, cls) {
  if (!text) return '';
  const vals = Array.from(new Set((values || []).filter((v) => typeof v === 'string' && v !== ''))).sort((a, b) => b.length - a.length);
  if (!vals.length) return esc(text);
  const title = cls === 'hl-secret' ? '原始敏感值(本地真实)' : '发往渠道时的替换值';
  const next = vals.map(() => -2);
  let out = '';
  let pos = 0;
  for (let iter = 0; iter < 200000; iter++) {
    let best = -1;
    let bestV = '';
    for (let i = 0; i < vals.length; i++) {
      if (next[i] !== -1 && next[i] < pos) next[i] = text.indexOf(vals[i], pos);
      if (next[i] >= 0 && (best < 0 || next[i] < best)) {
        best = next[i];
        bestV = vals[i];
      }
    }
    if (best < 0) break;
    out += esc(text.slice(pos, best)) + '<mark class="' + esc(cls) + '" title="' + title + '">' + esc(bestV) + '</mark>';
    pos = best + bestV.length;
  }
  return out + esc(text.slice(pos));
}

function isObj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}
function nonEmptyStr(v) {
  return typeof v === 'string' && v !== '';
}
function prettyJSON(v) {
  return JSON.stringify(v === undefined ? {} : v, null, 2);
}

// Tool calls in the order their entries were created, addressable by their stream index.
function newToolSet() {
  return { list: [], byIndex: new Map() };
}
function toolAt(tools, index) {
  let t = tools.byIndex.get(index);
  if (!t) {
    t = { name: '', args: '' };
    tools.byIndex.set(index, t);
    tools.list.push(t);
  }
  return t;
}
function addTool(tools) {
  let i = tools.list.length;
  while (tools.byIndex.has(i)) i++;
  return toolAt(tools, i);
}

function collectRespText(ev, textParts, thinkParts, tools) {
  if (!isObj(ev)) return;
  if (Array.isArray(ev.choices)) {
    for (const choice of ev.choices) {
      if (!isObj(choice)) continue;
      const m = isObj(choice.delta) ? choice.delta : choice.message;
      if (!isObj(m)) continue;
      if (nonEmptyStr(m.content)) textParts.push(m.content);
      if (nonEmptyStr(m.reasoning_content)) thinkParts.push(m.reasoning_content);
      else if (nonEmptyStr(m.reasoning)) thinkParts.push(m.reasoning);
      if (Array.isArray(m.tool_calls)) {
        for (const tc of m.tool_calls) {
          if (!isObj(tc)) continue;
          const t = toolAt(tools, typeof tc.index === 'number' ? tc.index : 0);
          const fn = isObj(tc.function) ? tc.function : {};
          if (nonEmptyStr(fn.name)) t.name = fn.name;
          if (nonEmptyStr(fn.arguments)) t.args += fn.arguments;
        }
      }
    }
    return;
  }
  if (Array.isArray(ev.content)) {
    for (const b of ev.content) {
      if (!isObj(b)) continue;
      if (b.type === 'text' && nonEmptyStr(b.text)) textParts.push(b.text);
      else if (b.type === 'thinking' && nonEmptyStr(b.thinking)) thinkParts.push(b.thinking);
      else if (b.type === 'tool_use' && typeof b.name === 'string') {
        const t = addTool(tools);
        t.name = b.name;
        t.args = prettyJSON(b.input === undefined || b.input === null ? {} : b.input);
      }
    }
    return;
  }
  if (ev.type === 'content_block_delta' && isObj(ev.delta)) {
    const d = ev.delta;
    if (nonEmptyStr(d.text)) textParts.push(d.text);
    if (nonEmptyStr(d.thinking)) thinkParts.push(d.thinking);
    else if (nonEmptyStr(d.reasoning_content)) thinkParts.push(d.reasoning_content);
    if (typeof d.partial_json === 'string') toolAt(tools, typeof ev.index === 'number' ? ev.index : 0).args += d.partial_json;
    return;
  }
  if (ev.type === 'content_block_start' && isObj(ev.content_block)) {
    const b = ev.content_block;
    if (b.type === 'tool_use' && typeof b.name === 'string') {
      const t = typeof ev.index === 'number' ? toolAt(tools, ev.index) : addTool(tools);
      t.name = b.name;
    }
    return;
  }
  if (nonEmptyStr(ev.delta)) {
    if (typeof ev.type === 'string' && ev.type.includes('reasoning')) thinkParts.push(ev.delta);
    else textParts.push(ev.delta);
    return;
  }
  if (Array.isArray(ev.output)) {
    for (const item of ev.output) {
      if (!isObj(item)) continue;
      if (item.type === 'message' && Array.isArray(item.content)) {
        for (const part of item.content) {
          if (!isObj(part) || !nonEmptyStr(part.text)) continue;
          if (part.type === 'reasoning' || part.type === 'thinking') thinkParts.push(part.text);
          else textParts.push(part.text);
        }
      } else if ((item.type === 'function_call' || item.type === 'tool_call') && nonEmptyStr(item.name)) {
        const t = addTool(tools);
        t.name = item.name;
        t.args = typeof item.arguments === 'string' ? item.arguments : prettyJSON(item.arguments === undefined || item.arguments === null ? {} : item.arguments);
      }
    }
  }
}

// The readable answer of a raw response (an event stream or one JSON body): its text,
// thinking, number of events and tool calls; null when there is nothing to show.
function assembleStreamText(raw) {
  if (!raw) return null;
  const text = [];
  const think = [];
  const tools = newToolSet();
  let events = 0;
  const lines = String(raw).split('\n');
  const dataLine = /^\s*data:(.*)$/;
  if (lines.some((l) => /^\s*data:/.test(l))) {
    for (let line of lines) {
      if (line.endsWith('\r')) line = line.slice(0, -1);
      const m = dataLine.exec(line);
      if (!m) continue;
      const payload = m[1].trim();
      if (!payload || payload === '[DONE]') continue;
      let ev;
      try {
        ev = JSON.parse(payload);
      } catch (e) {
        continue;
      }
      events++;
      collectRespText(ev, text, think, tools);
    }
  } else {
    let ev;
    try {
      ev = JSON.parse(raw);
    } catch (e) {
      return null;
    }
    events++;
    collectRespText(ev, text, think, tools);
  }
  const joined = text.join('').trim();
  const thinking = think.join('').trim();
  if (!events || (!joined && !thinking && !tools.list.length)) return null;
  return { text: joined, thinking, events, tools: tools.list.map((t) => ({ name: t.name, args: t.args.trim() })) };
}

function assembledCopyText(a) {
  const parts = [];
  if (a.text) parts.push(a.text);
  if (a.thinking) parts.push('【推理片段】\n' + a.thinking);
  if (a.tools.length) parts.push('【工具调用】\n' + a.tools.map((t) => (t.name || 'function_call') + ':' + t.args).join('\n\n'));
  return parts.join('\n\n');
}

function detailModalShell(inner) {
  return '<h3>模型调用详情</h3>' + inner;
}

async function openDetail(url, id) {
  if (!id) {
    toast('该记录无详情', true);
    return;
  }
  const m = openModal(detailModalShell('<p class="muted">加载中…</p>'));
  let detail;
  try {
    detail = await api(url + encodeURIComponent(id));
  } catch (e) {
    if ($('#modal') === m) modalDetailGone(m, e.message);
    return;
  }
  if ($('#modal') === m) renderDetailModal(m, detail);
}

function openLogDetail(id) {
  return openDetail('/api/logs/', id);
}
function openCallDetail(id) {
  return openDetail('/api/calls/', id);
}

function modalDetailGone(modal, message) {
  $('.modal', modal).innerHTML = detailModalShell(
    '<div class="result bad">' + esc(message || '详情不存在') + '</div>' +
      '<p class="muted">请求/返回<b>正文详情只保留在内存(最近 60 次)</b>,服务重启或升级后会清空;调用记录(时间 / 模型 / 渠道 / 状态 / Token 等元数据)是落盘的,重启后仍在。</p>' +
      '<div class="modal-foot"><button class="btn" data-act="close-modal">关闭</button></div>',
  );
}

function sizeText(size, truncated) {
  return truncated ? '<span class="bad small">原 ' + esc(fmtBytes(size)) + '</span>' : '<span class="muted small">' + esc(fmtBytes(size)) + '</span>';
}

function textSection(title, note, size, copy, copyLabel, body) {
  return (
    '<div class="dsec"><div class="dsec-head"><b>' + esc(title) + '</b>' + (note ? '<span class="muted small">' + esc(note) + '</span>' : '') + (size || '') +
    copyBtn(copy, copyLabel) + '</div>' + body + '</div>'
  );
}

function renderDetailModal(modal, d) {
  const reps = d.replacements || [];
  const real = reps.map((r) => r.value);
  const masks = reps.map((r) => r.replace);
  let html = '<div class="metas">';
  html += metaPill('时间', fmtTime(d.ts)) + metaPill('接口', (d.method || '') + ' ' + (d.path || '')) + metaPill('模型', d.model || '—') + metaPill('渠道', d.channel || '—');
  html += metaPill('状态', 'HTTP ' + d.status) + metaPill('耗时', fmtDur(d.dur_ms)) + metaPill('Token', '输入 ' + (d.tokens_in || 0) + ' / 输出 ' + (d.tokens_out || 0));
  html += metaPill('字节', fmtBytes(d.bytes));
  if (d.masked) html += metaPill('替换处数', d.masked + ' 处');
  if (d.err) html += metaPill('错误', d.err);
  if (d.verify) html += metaPill('验真', vVerifyText(d.verify));
  html += '</div>';

  if (reps.length) {
    const copy = reps.map((r) => r.value + '  →  ' + (r.replace || '—')).join('\n');
    html +=
      '<div class="card dsec"><div class="dsec-head"><b>本次拦截的敏感值(' + reps.length + ' 个)</b>' +
      '<span class="small muted">下方正文中:<mark class="hl-secret">红</mark> 原始敏感值 · <mark class="hl-mask">黄</mark> 替换值</span>' +
      copyBtn(copy, '拦截对照', '复制对照') + '</div>' +
      '<div class="table-wrap"><table class="table"><thead><tr><th>原始值(本地真实)</th><th>替换值(发往渠道)</th><th>来源</th></tr></thead><tbody>' +
      reps
        .map(
          (r) =>
            '<tr><td class="mono wrap">' + esc(r.value) + '</td><td class="mono wrap"><span class="hl-mask-text">' + esc(r.replace || '—') + '</span></td><td>' +
            pill(interceptKindLabel(r.kind), r.kind === 'list' || !r.kind ? 'catch' : 'openai') + '</td></tr>',
        )
        .join('') +
      '</tbody></table></div></div>';
  }

  const reqShown = d.req_to_channel || d.request_text || '';
  const reqNote = d.req_to_channel ? '发往渠道(已按清单替换)' : d.masked ? '发往渠道(未命中清单条目,与本地一致)' : '未启用保护,与本地一致';
  html += textSection('请求内容', reqNote, sizeText(d.req_size, d.req_truncated), reqShown, '请求内容', '<pre class="pre body">' + highlightValues(reqShown, masks, 'hl-mask') + '</pre>');
  if (d.req_to_channel)
    html += textSection('本地原始(真实值)', '', '', d.request_text || '', '本地原始请求', '<pre class="pre body">' + highlightValues(d.request_text || '', real, 'hl-secret') + '</pre>');

  const raw = d.resp_from_channel || d.response_text || '';
  const a = assembleStreamText(raw);
  if (a) {
    let origin = a.events > 1 ? '由 ' + a.events + ' 个流式事件还原' : '从返回 JSON 提取';
    if (a.tools.length) origin += ' · 含 ' + a.tools.length + ' 个工具调用';
    let body = '';
    if (a.thinking)
      body += '<details class="think"><summary>推理过程(' + Array.from(a.thinking).length + ' 字,点击展开)</summary><pre class="pre">' + esc(a.thinking) + '</pre></details>';
    if (a.text) body += '<pre class="pre body answer">' + highlightValues(a.text, masks, 'hl-mask') + '</pre>';
    else if (a.tools.length) body += '<p class="muted">本次返回无正文——模型调用了工具,参数已拼好如下。</p>';
    else body += '<p class="muted">' + (a.thinking ? '(仅推理)' : '(空)') + '</p>';
    body += a.tools
      .map((t, i) => {
        let args = t.args;
        let pretty = false;
        try {
          if (args) {
            args = JSON.stringify(JSON.parse(args), null, 2);
            pretty = true;
          }
        } catch (e) {
          pretty = false;
        }
        return (
          '<div class="tool"><div class="dsec-head">' + pill('工具 ' + (i + 1) + ' · ' + (t.name || 'function_call'), 'openai') + (pretty ? copyBtn(args, '工具参数', '复制参数') : '') + '</div>' +
          '<pre class="pre">' + (args ? highlightValues(args, masks, 'hl-mask') : '(空)') + '</pre></div>'
        );
      })
      .join('');
    html += textSection('拼好的内容', origin, '', assembledCopyText(a), '拼好的内容', body);
  }

  const respNote = d.resp_from_channel ? '渠道返回原文(含替换值)→ 交付前已还原' : d.masked ? '返回未逐字出现替换值,无内容可还原' : '未启用保护';
  html += textSection('返回内容' + (a ? '(原始帧)' : ''), respNote, sizeText(d.resp_size, d.resp_truncated), raw, '返回内容', '<pre class="pre body">' + highlightValues(raw, masks, 'hl-mask') + '</pre>');
  if (d.resp_from_channel)
    html += textSection('交付本地(已还原真实值)', '', '', d.response_text || '', '交付内容', '<pre class="pre body">' + highlightValues(d.response_text || '', real, 'hl-secret') + '</pre>');

  html +=
    '<p class="muted small">还原只发生在模型逐字引用替换值的地方;请求/返回正文只在内存保留最近 60 次,调用元数据落盘保存。</p>' +
    '<div class="modal-foot"><button class="btn" data-act="close-modal">关闭</button></div>';
  $('.modal', modal).innerHTML = detailModalShell(html);
}

// ---------------------------------------------------------------------------------------
// Actions, keyboard and start-up
// ---------------------------------------------------------------------------------------

const ACTIONS = {
  reload: () => location.reload(),
  'save-local-key': () => {
    const v = ($('#local-key') || {}).value || '';
    try {
      localStorage.setItem('relayKey', v.trim());
    } catch (e) {
      /* ignore */
    }
    location.reload();
  },
  copy: (el) => copyText(el.dataset.copy, el.dataset.label),
  'close-modal': () => dismissModal(),
  'call-line': (el) => handleCallLineClick(el),
  'usage-refresh': () => renderUsage(),
  'usage-chart': (el) => switchUsageChart(el),
  'logs-refresh': () => renderLogs(true),
  'ch-add': () => channelModal(null),
  'ch-edit': (el) => channelModal(findChannel(el.dataset.id)),
  'ch-delete': (el) => deleteChannel(el.dataset.id),
  'ch-toggle': (el) => toggleChannel(el.dataset.id),
  'ch-cool-clear': (el) => clearCooldown(el.dataset.id),
  'ch-fetch': (el) => fetchChannelModels(el.dataset.id, el),
  'ch-test': (el) => {
    const c = findChannel(el.dataset.id);
    if (c) testModal(c);
  },
  'ch-save': (el) => saveChannel(el.dataset.id),
  'ch-run-test': (el) => runChannelTest(el.dataset.id, el),
  'p-preview': () => previewPrivacy(),
  'p-save': (el) => savePrivacy(el),
  'res-tab': (el) => {
    resState.tab = el.dataset.kind;
    renderResources();
  },
  'res-add': () => resourceModal(null),
  'res-edit': (el) => resourceModal(findResource(el.dataset.id)),
  'res-toggle': (el) => toggleResource(el.dataset.id),
  'res-delete': (el) => deleteResource(el.dataset.id),
  'res-save': (el) => saveResource(el.dataset.id, el.dataset.kind),
  'icpt-refresh': () => fillIntercepts(),
  'icpt-clear': () => clearIntercepts(),
  's-save': (el) => saveSettings(el),
  's-key-gen': () => generateKeyIntoField(),
  's-key-copy': () => copyKeyField(),
  'v-save': () => saveVerifySettings(),
  'v-run': () => runVerifyProbe(),
  'v-clear-status': () => setVerifyStatus(''),
  'v-pair-probe': (el) => probePairRow(el.dataset.key),
  'v-pair-run': (el) => openPairRun(el.dataset.key),
  'v-pair-evidence': (el) => openPairEvidence(el.dataset.key),
  'v-pair-relearn': (el) => changePair(el.dataset.key, 'relearn'),
  'v-pair-reset': (el) => changePair(el.dataset.key, 'reset'),
  'v-page': (el) => pageVerify(Number(el.dataset.dir)),
  'v-run-open': (el) => openProbeRunDetail(el.dataset.id, verifyRuns.get(el.dataset.id)),
};

function onClick(e) {
  const el = e.target.closest('[data-act]');
  if (!el || el.disabled) return;
  const fn = ACTIONS[el.dataset.act];
  if (fn) fn(el, e);
}

function onKey(e) {
  if (e.key === 'Escape') {
    dismissModal();
    return;
  }
  if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
  const box = $('#ch-search') || $('#log-search') || $('#model-search') || $('#usage-search');
  if (!box) return;
  e.preventDefault();
  box.focus();
  box.select();
}

const PAGE_RENDERERS = {
  overview: renderOverview,
  channels: renderChannels,
  models: renderModels,
  usage: renderUsage,
  verify: renderVerify,
  privacy: renderPrivacy,
  settings: renderSettings,
  logs: renderLogs,
};

const REFRESH = {
  overview: [8000, () => renderOverview()],
  logs: [4000, () => renderLogs(true)],
  verify: [5000, () => renderVerify(true)],
};

function boot() {
  fillIcons();
  const page = document.body.dataset.page || 'overview';
  const renderer = PAGE_RENDERERS[page] || renderOverview;
  renderer();
  document.addEventListener('click', onClick);
  document.addEventListener('keydown', onKey);
  const r = REFRESH[page];
  if (r) setInterval(r[1], r[0]);
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  let storage = null;
  try {
    storage = window.localStorage;
  } catch (e) {
    storage = null;
  }
  takeKeyFromAddress(window.location, storage, window.history);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
}

// The pure functions, for the unit tests under Node.
if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    esc,
    takeKeyFromAddress,
    authHeaders,
    api,
    fmtTime,
    fmtDate,
    fmtDur,
    fmtNum,
    fmtTok,
    fmtBytes,
    interceptKindLabel,
    vVerifyText,
    filterLogs,
    filterChannels,
    filterModels,
    channelFormBody,
    mergeModelNames,
    splitModels,
    maskSecret,
    generateAccessKey,
    integrationSnippets,
    findPairRun,
    findProbeTarget,
    highlightValues,
    collectRespText,
    assembleStreamText,
    assembledCopyText,
    errBox,
  };
}
