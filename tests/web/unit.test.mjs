// The console script's pure functions, run under Node without a browser.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const app = require('../../src/webui/web/app.js');

describe('formatters', () => {
  // A moment given in local time, so the expectations hold in every time zone.
  const ts = new Date(2024, 4, 31, 9, 5, 7, 45).toISOString();
  const cases = [
    ['fmtTime', ts, '09:05:07.045'],
    ['fmtTime', '', ''],
    ['fmtTime', undefined, ''],
    ['fmtDate', ts, '2024/5/31 09:05:07'],
    ['fmtDate', null, ''],
    ['fmtDur', undefined, ''],
    ['fmtDur', 0, '0 ms'],
    ['fmtDur', 999, '999 ms'],
    ['fmtDur', 1000, '1.00 s'],
    ['fmtDur', 1505, '1.50 s'],
    ['fmtNum', undefined, '0'],
    ['fmtNum', 9999, '9,999'],
    ['fmtNum', 10000, '1.0 万'],
    ['fmtNum', 123456, '12.3 万'],
    ['fmtNum', 250000000, '2.5 亿'],
    ['fmtTok', null, '0'],
    ['fmtTok', 999, '999'],
    ['fmtTok', 1000, '1.0K'],
    ['fmtTok', 1234567, '1.23M'],
    ['fmtBytes', undefined, '0 B'],
    ['fmtBytes', 1023, '1023 B'],
    ['fmtBytes', 1536, '1.5 KB'],
    ['fmtBytes', 3 * 1048576, '3.0 MB'],
    ['fmtBytes', 1073741824 * 1.5, '1.50 GB'],
  ];
  for (const [fn, input, want] of cases) test(`${fn}(${JSON.stringify(input)})`, () => assert.equal(app[fn](input), want));

  test('esc replaces the five HTML-sensitive characters', () => {
    assert.equal(app.esc(`<script>alert("x")</script> & 'y'`), '&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;y&#39;');
    assert.equal(app.esc(null), '');
    assert.equal(app.esc(0), '0');
  });

  test('interceptKindLabel', () => {
    const cases = [['list', '清单'], ['', '清单'], [undefined, '清单'], ['key', '密钥/token'], ['host_port', 'host:port'], ['phone', '手机号'], ['iban', 'iban']];
    for (const [kind, want] of cases) assert.equal(app.interceptKindLabel(kind), want, String(kind));
  });

  test('vVerifyText', () => {
    assert.equal(app.vVerifyText({ status: 'suspect', upstream: 'beta-3', prompt_cpt: 3.5, reasoning: true, flags: ['upstream_mismatch', 'suspect'] }),
      '可疑 · 回显 beta-3 · 密度 3.5 · 含推理 · upstream_mismatch/suspect');
    assert.equal(app.vVerifyText({ status: 'ok' }), '正常');
    assert.equal(app.vVerifyText({ status: 'collecting', prompt_cpt: 0, flags: [] }), '积累中');
  });

  test('maskSecret', () => {
    assert.equal(app.maskSecret('abcdef'), '******');
    assert.equal(app.maskSecret('abcdefg'), 'abc****fg');
    assert.equal(app.maskSecret('密码一二三四五六'), '密码一****五六');
  });

  test('errBox explains a missing key only for 401 answers, and escapes the message', () => {
    const auth = app.errBox(new Error('未授权:访问 Key 缺失或不正确'));
    assert.match(auth, /加载失败/);
    assert.match(auth, /访问 Key 不对或未填写/);
    const other = app.errBox(new Error('请求失败 HTTP 500 <b>'));
    assert.doesNotMatch(other, /访问 Key 不对/);
    assert.match(other, /请求失败 HTTP 500 &lt;b&gt;/);
  });
});

describe('filters', () => {
  const logs = [
    { method: 'POST', path: '/v1/chat/completions', model: 'GPT-4o', channel: 'main', status: 200 },
    { method: 'POST', path: '/v1/messages', model: 'claude', channel: 'ant', status: 502, err: 'upstream Timeout' },
    { method: 'POST', path: '/verify/probe', model: 'gpt-4o', channel: 'main', status: 200, probe: true },
    { method: 'POST', path: '/v1/embeddings', model: '', channel: '', status: 404 },
  ];
  const cases = [
    [{ search: '', status: '' }, [0, 1, 2, 3]],
    [{ search: 'gpt-4O', status: '' }, [0, 2]],
    [{ search: 'timeout', status: '' }, [1]],
    [{ search: 'messages', status: '' }, [1]],
    [{ search: '', status: 'ok' }, [0, 2]],
    [{ search: '', status: 'err' }, [1, 3]],
    [{ search: '', status: 'probe' }, [2]],
    [{ search: 'main', status: 'err' }, []],
  ];
  for (const [f, want] of cases)
    test(`filterLogs ${JSON.stringify(f)}`, () => assert.deepEqual(app.filterLogs(logs, f), want.map((i) => logs[i])));

  const channels = [
    { name: 'Relay A', base_url: 'https://a.example/v1', note: 'cheap', kind: 'openai', enabled: true, models: ['gpt-4o', 'Claude-X'] },
    { name: 'Anth', base_url: 'https://api.anthropic.example', note: '', kind: 'anthropic', enabled: false, models: ['claude-x'] },
    { name: 'Spare', base_url: 'https://b.example', kind: 'openai', enabled: false, models: [] },
  ];
  const chCases = [
    [{ search: 'claude-x' }, [0, 1]],
    [{ search: 'CHEAP' }, [0]],
    [{ search: 'anthropic.example' }, [1]],
    [{ kind: 'openai' }, [0, 2]],
    [{ status: 'on' }, [0]],
    [{ status: 'off', kind: 'anthropic' }, [1]],
    [{ search: 'nothing' }, []],
  ];
  for (const [f, want] of chCases)
    test(`filterChannels ${JSON.stringify(f)}`, () => assert.deepEqual(app.filterChannels(channels, f), want.map((i) => channels[i])));

  test('filterModels matches model names and channel names', () => {
    const models = [
      { id: 'gpt-4o', channels: [{ name: 'Main' }] },
      { id: 'claude', channels: [{ name: 'Backup' }] },
    ];
    assert.deepEqual(app.filterModels(models, 'gpt').map((m) => m.id), ['gpt-4o']);
    assert.deepEqual(app.filterModels(models, 'backup').map((m) => m.id), ['claude']);
    assert.deepEqual(app.filterModels(models, '').length, 2);
  });
});

describe('channel helpers', () => {
  test('mergeModelNames puts the upstream names first and counts the new ones', () => {
    assert.deepEqual(app.mergeModelNames(['gpt-4o', 'gpt-4o-mini'], ['GPT-4o']), { merged: ['gpt-4o', 'gpt-4o-mini'], added: 1 });
    assert.deepEqual(app.mergeModelNames([' b ', 'c', 'C'], ['a', 'b']), { merged: ['b', 'c', 'a'], added: 1 });
    assert.deepEqual(app.mergeModelNames([], []), { merged: [], added: 0 });
  });

  test('channelFormBody sends the key mask back so the stored key stays', () => {
    const body = app.channelFormBody({
      id: 'x', name: 'n', kind: 'openai', base_url: 'u', auth_mode: '', models: ['m'], catch_all: false, enabled: true,
      priority: 3, timeout_sec: 60, first_byte_sec: 30, stream_idle_sec: 90, note: 'hi', key_mask: 'sk-abc****wxyz', key_set: true, created_at: 't',
    });
    assert.deepEqual(body, {
      name: 'n', kind: 'openai', base_url: 'u', api_key: 'sk-abc****wxyz', auth_mode: '', models: ['m'], catch_all: false, enabled: true,
      priority: 3, timeout_sec: 60, first_byte_sec: 30, stream_idle_sec: 90, note: 'hi',
    });
  });

  test('splitModels splits at line feeds and commas', () => {
    assert.deepEqual(app.splitModels(' a, b\n\nc ,\n'), ['a', 'b', 'c']);
  });
});

describe('settings helpers', () => {
  test('generateAccessKey maps each random byte modulo 62', () => {
    const bytes = [0, 25, 26, 51, 52, 61, 62, 255];
    const key = app.generateAccessKey((n) => Uint8Array.from({ length: n }, (_, i) => bytes[i % bytes.length]));
    assert.equal(key.length, 43);
    assert.match(key, /^cv-[a-zA-Z0-9]{40}$/);
    assert.equal(key.slice(0, 11), 'cv-azAZ09ah');
  });

  test('snippets carry the key, or placeholder comments without one', () => {
    const withKey = app.integrationSnippets('http://127.0.0.1:8787', 'cv-k');
    assert.match(withKey.claude, /^export ANTHROPIC_AUTH_TOKEN=cv-k$/m);
    assert.match(withKey.codex, /^export OPENAI_BASE_URL=http:\/\/127\.0\.0\.1:8787\/v1$/m);
    assert.match(withKey.curlOpenAI, /Authorization: Bearer cv-k/);
    assert.match(withKey.curlAnthropic, /x-api-key: cv-k/);
    assert.match(withKey.python, /api_key="cv-k"/);
    const without = app.integrationSnippets('http://127.0.0.1:8787', '');
    assert.match(without.claude, /^# 未设置访问 Key,可跳过 ANTHROPIC_AUTH_TOKEN$/m);
    assert.match(without.codex, /^# 未设置访问 Key,可用任意占位字符串$/m);
    assert.doesNotMatch(without.curlOpenAI, /Authorization/);
    assert.match(without.python, /api_key="本地未设Key可用占位"/);
    // Each curl line but the last ends with a backslash.
    assert.ok(without.curlAnthropic.split('\n').slice(0, -1).every((l) => l.endsWith(' \\')));
  });
});

describe('verification helpers', () => {
  const runs = [
    { id: 'p3', channel: 'main', model: 'Alpha', ts: '2024-05-31T10:00:00+08:00' },
    { id: 'p2', channel: 'main', model: 'alpha', ts: '2024-05-31T09:00:00+08:00' },
    { id: 'p1', channel: 'other', model: 'alpha', ts: '2024-05-31T08:00:00+08:00' },
  ];
  test('findPairRun prefers the run that started at the pair probe time', () => {
    assert.equal(app.findPairRun(runs, { channel: 'main', model: 'alpha', probe_at: '2024-05-31T01:00:00Z' }).id, 'p2');
    assert.equal(app.findPairRun(runs, { channel: 'main', model: 'alpha', probe_at: '0001-01-01T00:00:00Z' }).id, 'p3');
    assert.equal(app.findPairRun(runs, { channel: 'gone', model: 'alpha' }), null);
  });
  test('findProbeTarget ignores the letter case of the model and keeps the channel spelling', () => {
    const targets = [{ channel_id: 'c1', channel: 'main', model: 'GPT-4o' }];
    assert.equal(app.findProbeTarget(targets, 'main', 'gpt-4o').model, 'GPT-4o');
    assert.equal(app.findProbeTarget(targets, 'Main', 'gpt-4o'), null);
  });
});

describe('highlightValues', () => {
  test('marks every occurrence and escapes everything', () => {
    assert.equal(
      app.highlightValues('a <b> 10.0.0.1 & 10.0.0.1', ['10.0.0.1'], 'hl-secret'),
      'a &lt;b&gt; <mark class="hl-secret" title="原始敏感值(本地真实)">10.0.0.1</mark> &amp; <mark class="hl-secret" title="原始敏感值(本地真实)">10.0.0.1</mark>',
    );
  });
  test('the longer value wins where two start at the same place', () => {
    const out = app.highlightValues('key=abc123 abc', ['abc', 'abc123'], 'hl-mask');
    assert.equal(out, 'key=<mark class="hl-mask" title="发往渠道时的替换值">abc123</mark> <mark class="hl-mask" title="发往渠道时的替换值">abc</mark>');
  });
  test('values holding markup are escaped inside the mark', () => {
    assert.equal(app.highlightValues(`x"<i>'y`, [`"<i>'`], 'hl-mask'), 'x<mark class="hl-mask" title="发往渠道时的替换值">&quot;&lt;i&gt;&#39;</mark>y');
  });
  test('empty inputs', () => {
    assert.equal(app.highlightValues('', ['a'], 'hl-mask'), '');
    assert.equal(app.highlightValues('<a>', [], 'hl-mask'), '&lt;a&gt;');
    assert.equal(app.highlightValues('<a>', ['', null], 'hl-mask'), '&lt;a&gt;');
  });
  test('a long text with many values stays fast', () => {
    const text = 'x'.repeat(200000) + ' secret ' + 'y'.repeat(60000);
    const values = Array.from({ length: 50 }, (_, i) => 'absent-' + i).concat(['secret']);
    const t0 = performance.now();
    const out = app.highlightValues(text, values, 'hl-mask');
    assert.ok(out.includes('>secret</mark>'));
    assert.ok(performance.now() - t0 < 5000);
  });
});

describe('assembleStreamText', () => {
  const sse = (...events) => events.map((e) => 'data: ' + (typeof e === 'string' ? e : JSON.stringify(e))).join('\n\n') + '\n\n';

  test('an OpenAI chat stream: text, reasoning and tool calls assembled by index', () => {
    const raw = sse(
      { choices: [{ delta: { role: 'assistant', reasoning_content: 'think ' } }] },
      { choices: [{ delta: { reasoning_content: 'hard' } }] },
      { choices: [{ delta: { content: 'Hello' } }] },
      { choices: [{ delta: { content: ' world' } }] },
      { choices: [{ delta: { tool_calls: [{ index: 1, function: { name: 'search', arguments: '{"q":' } }] } }] },
      { choices: [{ delta: { tool_calls: [{ index: 0, function: { name: 'read', arguments: '' } }] } }] },
      { choices: [{ delta: { tool_calls: [{ index: 1, function: { arguments: '"x"}' } }] } }] },
      '[DONE]',
    );
    assert.deepEqual(app.assembleStreamText(raw.replace(/\n/g, '\r\n')), {
      text: 'Hello world',
      thinking: 'think hard',
      events: 7,
      tools: [{ name: 'search', args: '{"q":"x"}' }, { name: 'read', args: '' }],
    });
  });

  test('an Anthropic stream with a text block has no tool; one with a tool_use block has its JSON', () => {
    const text = sse(
      { type: 'message_start', message: { content: [] } },
      { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } },
      { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Hi' } },
      { type: 'message_stop' },
    );
    assert.deepEqual(app.assembleStreamText(text), { text: 'Hi', thinking: '', events: 4, tools: [] });
    const tool = sse(
      { type: 'content_block_start', index: 0, content_block: { type: 'thinking', thinking: '' } },
      { type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: 'plan' } },
      { type: 'content_block_start', index: 1, content_block: { type: 'tool_use', name: 'get_weather', input: {} } },
      { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"city":' } },
      { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '"Paris"}' } },
    );
    const a = app.assembleStreamText(tool);
    assert.equal(a.text, '');
    assert.equal(a.thinking, 'plan');
    assert.deepEqual(a.tools, [{ name: 'get_weather', args: '{"city":"Paris"}' }]);
  });

  test('whole JSON answers of the three API shapes', () => {
    const chat = { choices: [{ message: { content: ' Answer ', reasoning: 'why' } }] };
    assert.deepEqual(app.assembleStreamText(JSON.stringify(chat)), { text: 'Answer', thinking: 'why', events: 1, tools: [] });
    const anthropic = { content: [{ type: 'text', text: 'A' }, { type: 'tool_use', name: 'f', input: { a: 1 } }, { type: 'tool_use', name: 'g' }] };
    assert.deepEqual(app.assembleStreamText(JSON.stringify(anthropic)).tools, [{ name: 'f', args: '{\n  "a": 1\n}' }, { name: 'g', args: '{}' }]);
    const responses = {
      output: [
        { type: 'reasoning', summary: [] },
        { type: 'message', content: [{ type: 'output_text', text: 'R' }, { type: 'reasoning', text: 'T' }] },
        { type: 'function_call', name: 'h', arguments: '{"b":2}' },
        { type: 'tool_call', name: 'k', arguments: { c: 3 } },
      ],
    };
    assert.deepEqual(app.assembleStreamText(JSON.stringify(responses)), {
      text: 'R', thinking: 'T', events: 1, tools: [{ name: 'h', args: '{"b":2}' }, { name: 'k', args: '{\n  "c": 3\n}' }],
    });
  });

  test('a responses-style stream', () => {
    const raw = 'event: response.output_text.delta\n' + sse(
      { type: 'response.reasoning_summary_text.delta', delta: 'r' },
      { type: 'response.output_text.delta', delta: 'o' },
      { type: 'response.output_text.delta', delta: 'k' },
      { type: 'response.completed', response: { output: [{ type: 'message', content: [{ type: 'output_text', text: 'ok' }] }] } },
    );
    assert.deepEqual(app.assembleStreamText(raw), { text: 'ok', thinking: 'r', events: 4, tools: [] });
  });

  test('nothing for empty, unparseable or contentless answers', () => {
    for (const raw of ['', null, 'plain text', '<html>', sse('[DONE]'), sse('{bad'), '{"error":{"message":"x"}}', sse({ choices: [] })])
      assert.equal(app.assembleStreamText(raw), null, String(raw));
  });

  test('the copy text joins answer, thinking and tool calls', () => {
    assert.equal(
      app.assembledCopyText({ text: 'A', thinking: 'T', tools: [{ name: 'f', args: '{}' }, { name: '', args: 'x' }] }),
      'A\n\n【推理片段】\nT\n\n【工具调用】\nf:{}\n\nfunction_call:x',
    );
  });
});

describe('api', () => {
  test('sends the stored key and turns error bodies into messages', async () => {
    const store = new Map([['relayKey', 'k1']]);
    globalThis.localStorage = { getItem: (k) => store.get(k) ?? null };
    const seen = [];
    const answers = [
      { status: 200, body: '{"ok":true}' },
      { status: 401, body: '{"error":{"message":"未授权:访问 Key 缺失或不正确","type":"authentication_error"}}' },
      { status: 502, body: 'Bad Gateway' },
    ];
    globalThis.fetch = async (url, init) => {
      seen.push({ url, init });
      const a = answers.shift();
      return new Response(a.body, { status: a.status });
    };
    try {
      assert.deepEqual(await app.api('/api/x', { method: 'PUT', body: { a: 1 } }), { ok: true });
      assert.equal(seen[0].init.headers.Authorization, 'Bearer k1');
      assert.equal(seen[0].init.headers['Content-Type'], 'application/json');
      assert.equal(seen[0].init.body, '{"a":1}');
      await assert.rejects(app.api('/api/y'), { message: '未授权:访问 Key 缺失或不正确' });
      assert.equal(seen[1].init.headers['Content-Type'], undefined);
      await assert.rejects(app.api('/api/z'), { message: '请求失败 HTTP 502' });
      store.clear();
      assert.deepEqual(app.authHeaders({ X: '1' }), { X: '1' });
    } finally {
      delete globalThis.localStorage;
      delete globalThis.fetch;
    }
  });
});

describe('takeKeyFromAddress', () => {
  // A location with the fragment given, a storage and a history that record what they get.
  function fixture(hash, storageWorks = true) {
    const stored = new Map();
    const storage = {
      setItem: (k, v) => {
        if (!storageWorks) throw new Error('QuotaExceededError');
        stored.set(k, v);
      },
    };
    const replaced = [];
    const hist = { state: null, replaceState: (state, title, url) => replaced.push(url) };
    const loc = { hash, pathname: '/channels', search: '?x=1' };
    return { stored, storage, replaced, hist, loc };
  }

  const cases = [
    // [what, fragment, key stored (undefined: none), fragment removed]
    ['a plain key', '#relayKey=sk-abc123', 'sk-abc123', true],
    ['escaped characters and non-ASCII', '#relayKey=a%22b%5Cc%23d%26e%20f%E5%AF%86', 'a"b\\c#d&e f密', true],
    ['a malformed escape is dropped', '#relayKey=%E5%AF', undefined, true],
    ['an empty key', '#relayKey=', undefined, true],
    ['no fragment', '', undefined, false],
    ['another fragment stays', '#section-2', undefined, false],
    ['a second member is not ours', '#relayKey=k&x=1', undefined, false],
  ];
  for (const [what, hash, key, removed] of cases) {
    test(what, () => {
      const f = fixture(hash);
      assert.equal(app.takeKeyFromAddress(f.loc, f.storage, f.hist), removed);
      assert.equal(f.stored.get('relayKey'), key);
      assert.deepEqual(f.replaced, removed ? ['/channels?x=1'] : []);
    });
  }

  test('the fragment leaves the address even when storage refuses the key', () => {
    const f = fixture('#relayKey=sk-1', false);
    assert.equal(app.takeKeyFromAddress(f.loc, f.storage, f.hist), true);
    assert.deepEqual(f.replaced, ['/channels?x=1']);
  });
});
