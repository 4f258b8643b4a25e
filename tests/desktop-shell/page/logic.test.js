// The page's pure logic under Node's own test runner.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const L = require(path.join(process.env.QM_UI_DIR || path.join(__dirname, '../../../desktop-shell/ui'), 'logic.js'));

test('mdToHtml never lets content run script or leave through a script address', () => {
  const cases = [
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
    ['[x](JaVaScRiPt:alert(1))', '<p>[x](JaVaScRiPt:alert(1))</p>'],
    ['[x](data:text/html,<b>)', '<p>[x](data:text/html,&lt;b&gt;)</p>'],
    // A quote in an address stays an entity inside the attribute: it cannot end it.
    ['[x](https://a.example/p?q="onmouseover=alert(1))',
     '<p><a href="https://a.example/p?q=&quot;onmouseover=alert(1" target="_blank" rel="noopener noreferrer">x</a>)</p>'],
    ['```html\n<script>x</script>\n```', '<pre><code>&lt;script&gt;x&lt;/script&gt;</code></pre>'],
    ['`<b>`', '<p><code>&lt;b&gt;</code></p>'],
    ['[ok](https://a.example/x) and [ok2](http://b.example)',
     '<p><a href="https://a.example/x" target="_blank" rel="noopener noreferrer">ok</a> and ' +
     '<a href="http://b.example" target="_blank" rel="noopener noreferrer">ok2</a></p>'],
  ];
  for (const [input, want] of cases) assert.equal(L.mdToHtml(input), want, input);
});

test('mdToHtml structure: headings, lists, emphasis and code blocks', () => {
  assert.equal(L.mdToHtml('# A\n#### D\n##### E'), '<h3>A</h3>\n<h6>D</h6>\n<p>##### E</p>');
  assert.equal(L.mdToHtml('- a\n- b\n1. c\n\ntext'), '<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n</ol>\n<p>text</p>');
  assert.equal(L.mdToHtml('**s** and *e*'), '<p><strong>s</strong> and <em>e</em></p>');
  assert.equal(L.mdToHtml('a\n```\ncode\n```\nb'), '<p>a</p>\n<pre><code>code</code></pre>\n<p>b</p>');
  // A word of the text is never taken for a code block's place.
  assert.equal(L.mdToHtml('BLOCK0 stays'), '<p>BLOCK0 stays</p>');
  assert.equal(L.mdToHtml(null), '');
});

test('formatTokenWindow', () => {
  const cases = [[128000, '128K'], [32768, '32.8K'], [1048576, '1.0M'], [2000000, '2M'], [999, '999'], [0, ''],
                 [-5, ''], [NaN, ''], [Infinity, ''], ['abc', ''], [null, ''], [undefined, '']];
  for (const [v, want] of cases) assert.equal(L.formatTokenWindow(v), want, String(v));
});

test('status badge table', () => {
  const cases = [
    [{ state: 'CONNECTED', accountEmail: 'a@b.c', name: 'box' }, 'online-badge', 'ONLINE', 'a@b.c'],
    [{ state: 'CONNECTED', name: 'box' }, 'online-badge', 'ONLINE', 'box'],
    [{ state: 'STANDALONE', modelConfigured: true, modelName: 'qwen' }, 'online-badge', '单节点运行中', 'qwen'],
    [{ state: 'STANDALONE', modelConfigured: false, modelName: 'qwen' }, 'online-badge', '单节点运行中', '未配置模型'],
    [{ state: 'CONNECTING' }, 'warn', '连接中', ''],
    [{ state: 'NOT_CONFIGURED' }, 'off', '未接入', ''],
    [{ state: 'REJECTED' }, 'off', '被网关拒绝', ''],
    [{ state: 'SOMETHING_NEW' }, 'off', 'SOMETHING_NEW', ''],
    [{}, 'off', '离线', ''],
  ];
  for (const [s, look, text, sub] of cases) assert.deepEqual(L.badgeFor(s), { look, text, sub }, JSON.stringify(s));
  assert.deepEqual(L.DISCONNECTED_BADGE, { look: 'off', text: '核心已断开', sub: '' });
});

test('overview values and reminders', () => {
  const ov = L.overviewValues({ state: 'ODD', connection: 'GATEWAY', authMode: 'ACCOUNT', modelName: 'm', modelConfigured: false });
  assert.equal(ov.state, 'ODD');
  assert.equal(ov.connection, 'Quenmark 账号');
  assert.equal(ov.model, 'm（未就绪）');
  assert.equal(ov.rounds, '不限');
  assert.equal(ov.name, '—');
  assert.equal(L.nudgeFor({ state: 'CONNECTED', workspaceCount: 0 }, null).key, 'workspace');
  assert.equal(L.nudgeFor({ state: 'CONNECTED', workspaceCount: 0 }, 'workspace'), null);
  assert.equal(L.nudgeFor({ state: 'REJECTED', workspaceCount: 0 }, 'workspace').key, 'rejected');
  // The gateway's reason goes beside the advice.
  assert.equal(L.nudgeFor({ state: 'REJECTED', workspaceCount: 1 }, null).text, '令牌可能已失效或被吊销。重新用账号登录，或换一个网关令牌。');
  assert.equal(L.nudgeFor({ state: 'REJECTED', rejectReason: '设备位配额已满', workspaceCount: 1 }, null).text,
               '网关的原因：设备位配额已满。令牌可能已失效或被吊销。重新用账号登录，或换一个网关令牌。');
  assert.equal(L.nudgeFor({ state: 'STANDALONE', connection: 'STANDALONE', workspaceCount: 1 }, null).text,
               '单节点模式下没有网关兜底，不配模型就无法开始端侧会话。');
  assert.equal(L.defaultTab({ mode: 'LIGHT', connection: 'GATEWAY' }), 'connect');
  assert.equal(L.defaultTab({ mode: 'HEAVY' }), 'chat');
  assert.equal(L.connectionReady({ connection: 'GATEWAY', state: 'CONNECTING' }), false);
});

test('a device whose settings or token cannot be read now is no first start, and offers no save that is refused', () => {
  assert.equal(L.showsOnboarding({ configured: false }), true);
  assert.equal(L.showsOnboarding({ configured: false, settingsUnreadable: '无法读取 x' }), false);
  assert.equal(L.showsOnboarding({ configured: false, tokenProblem: '无法打开 y' }), false);
  assert.equal(L.showsOnboarding({ configured: true }), false);
  const cases = [
    [{}, { shown: false, text: '', savesRefused: false, restart: false }],
    [{ settingsUnreadable: 'r', settingsProblem: '未连接网关：无法读取 p。……无需重启' },
     { shown: true, text: '未连接网关：无法读取 p。……无需重启', savesRefused: true, restart: false }],
    [{ settingsProblem: '未连接网关：p 已损坏。请在「接入」页核对网关地址与运行方式后保存，或修好该文件后重启核心。' },
     { shown: true, text: '未连接网关：p 已损坏。请在「接入」页核对网关地址与运行方式后保存，或修好该文件后重启核心。', savesRefused: false, restart: true }],
  ];
  for (const [s, want] of cases) assert.deepEqual(L.settingsBlock(s), want, JSON.stringify(s));
});

test('a sealed API key that does not open is said as such, not as none set', () => {
  assert.equal(L.apiKeyHint({ apiKeySet: true }, ''), '已保存（留空则保持不变）');
  assert.equal(L.apiKeyHint({ apiKeySet: false, apiKeyProblem: '打不开它' }, 'dropped'), '打不开它');
  assert.equal(L.apiKeyHint({ apiKeySet: false }, 'dropped'), 'dropped');
  assert.equal(L.apiKeyHint({}, ''), '未设置');
});

test('the key and the core own folders are said; the gateway token is not on a single node', () => {
  const warned = { state: 'STANDALONE', connection: 'STANDALONE', workspaceCount: 1, modelConfigured: true,
                   tokenProblem: '无法打开令牌', ownFolderWarnings: ['the key file k cannot be opened', 'b'] };
  const n = L.nudgeFor(warned, null);
  assert.equal(n.key, 'ownFolders');
  assert.equal(n.text, 'the key file k cannot be opened；b');
  assert.equal(L.nudgeFor({ ...warned, connection: 'GATEWAY', state: 'NOT_CONFIGURED' }, null).key, 'token');
});

test('the copies kept aside are said with what to move where, after the warnings that keep a save from holding', () => {
  const kept = { state: 'STANDALONE', connection: 'STANDALONE', workspaceCount: 1, modelConfigured: true,
                 keptUnowned: ['先前的密钥封存的内容另存为 m.old-key-1 与 c.old-key-1', 'a2'] };
  const n = L.nudgeFor(kept, null);
  assert.equal(n.key, 'keptUnowned');
  assert.equal(n.text, '先前的密钥封存的内容另存为 m.old-key-1 与 c.old-key-1；a2');
  assert.equal(L.nudgeFor({ ...kept, ownFolderWarnings: ['w'] }, null).key, 'ownFolders');
  assert.equal(L.nudgeFor(kept, 'keptUnowned'), null);
  assert.equal(L.nudgeFor({ ...kept, keptUnowned: [] }, null), null);
});

test('model save sends only the source own fields', () => {
  assert.deepEqual(L.modelSaveParams('GATEWAY_ACCOUNT', { rounds: 'abc', model: 'x' }), { source: 'GATEWAY_ACCOUNT', maxTaskRounds: 0 });
  assert.deepEqual(L.modelSaveParams('GATEWAY_SHARED', { rounds: '-3', model: ' m1 ' }), { source: 'GATEWAY_SHARED', maxTaskRounds: 0, localModelId: 'm1' });
  assert.deepEqual(L.modelSaveParams('REMOTE_API', { rounds: '12', baseUrl: 'u', model: 'm', apiKey: '  ' }),
                   { source: 'REMOTE_API', maxTaskRounds: 12, baseUrl: 'u', model: 'm' });
  assert.deepEqual(L.modelCapabilityTags({ input: { IMAGE: 'SUPPORTED' }, contextWindowTokens: 131072, reasoning: 'SUPPORTED', reasoningLevels: ['low', 'high'] }),
                   ['图片输入', '上下文 131.1K', '思考 low / high']);
});

test('a model save keeps the capabilities the form does not show while the model stays', () => {
  const caps = { input: { IMAGE: 'SUPPORTED' } };
  const saved = { source: 'REMOTE_API', baseUrl: 'http://127.0.0.1:1/v1', model: 'm', modelCapabilities: caps };
  const form = { rounds: '0', baseUrl: 'http://127.0.0.1:1/v1', model: 'm', apiKey: '' };
  const cases = [
    ['unchanged', form, caps],
    ['rounds only', Object.assign({}, form, { rounds: '9' }), caps],
    ['blanks around', Object.assign({}, form, { model: ' m ' }), caps],
    ['another model', Object.assign({}, form, { model: 'm2' }), undefined],
    ['another endpoint', Object.assign({}, form, { baseUrl: 'http://127.0.0.1:2/v1' }), undefined],
  ];
  for (const [name, f, want] of cases) assert.deepEqual(L.modelSaveParams('REMOTE_API', f, saved).modelCapabilities, want, name);
  assert.equal(L.modelSaveParams('REMOTE_API', form, Object.assign({}, saved, { modelCapabilities: {} })).modelCapabilities, undefined);
  assert.deepEqual(L.modelSaveParams('GATEWAY_SHARED', { model: 'x' }, { source: 'GATEWAY_SHARED', modelCapabilities: caps }).modelCapabilities, caps);
});

test('the image-input tick is saved as the user left it, whatever else changed', () => {
  const saved = { source: 'REMOTE_API', baseUrl: 'http://127.0.0.1:1/v1', model: 'm',
                  modelCapabilities: { input: { IMAGE: 'SUPPORTED', AUDIO: 'SUPPORTED' }, contextWindowTokens: 8192 } };
  const form = { rounds: '0', baseUrl: 'http://127.0.0.1:1/v1', model: 'm', apiKey: '' };
  const cases = [
    ['ticked, model renamed', { model: 'm2', imageInput: true }, { input: { IMAGE: 'SUPPORTED' } }],
    ['ticked, nothing else', { imageInput: true }, { input: { IMAGE: 'SUPPORTED', AUDIO: 'SUPPORTED' }, contextWindowTokens: 8192 }],
    ['cleared', { imageInput: false }, { input: { IMAGE: 'UNSUPPORTED', AUDIO: 'SUPPORTED' }, contextWindowTokens: 8192 }],
    ['cleared, another endpoint', { baseUrl: 'http://127.0.0.1:2/v1', imageInput: false }, { input: { IMAGE: 'UNSUPPORTED' } }],
  ];
  for (const [name, change, want] of cases) {
    assert.deepEqual(L.modelSaveParams('REMOTE_API', Object.assign({}, form, change), saved).modelCapabilities, want, name);
  }
  assert.deepEqual(L.modelSaveParams('REMOTE_API', Object.assign({}, form, { imageInput: true }), {}).modelCapabilities,
                   { input: { IMAGE: 'SUPPORTED' } });
});

test('a model save that dropped the key says so in the toast and beside the field', () => {
  assert.deepEqual(L.modelSavedText({ ok: true, apiKeyDropped: false }), { text: '模型配置已保存', bad: false, keyHint: '' });
  const dropped = L.modelSavedText({ ok: true, apiKeyDropped: true });
  assert.equal(dropped.bad, true);
  assert.match(dropped.text, /API Key 已清除/);
  assert.match(dropped.keyHint, /API Key 已清除/);
});

test('a send during a turn says why it waits; an empty one says nothing', () => {
  assert.equal(L.sendRefusal('hi', 0, false), null);
  assert.equal(L.sendRefusal('', 1, false), null);
  assert.equal(L.sendRefusal('  ', 0, false), '');
  assert.equal(L.sendRefusal('', 0, true), '');
  assert.match(L.sendRefusal('hi', 0, true), /停止/);
});

test('a send the core refused because it would remove a conversation for the size is asked about', () => {
  assert.equal(L.asksSizeEviction('为控制会话存储的大小，发送这条消息会删除最久未更新的会话「hello」及其图片，删除后无法恢复。'), true);
  for (const other of ['为控制会话存储的大小，已自动删除一个最久未更新的会话。', '会话不存在', '', undefined, null, { error: 'x' }])
    assert.equal(L.asksSizeEviction(other), false);
});

test('the connection and device forms save only what the user changed', () => {
  const saved = { gatewayUrl: 'ws://127.0.0.1:18091', name: 'box', description: '' };
  const cases = [
    [{ gatewayUrl: 'ws://127.0.0.1:18091', token: '' }, { connection: 'GATEWAY' }],
    [{ gatewayUrl: ' ws://127.0.0.1:18091 ', token: ' t ' }, { connection: 'GATEWAY', vodevuvaToken: 't' }],
    [{ gatewayUrl: 'wss://g.example/ws', token: '' }, { connection: 'GATEWAY', gatewayUrl: 'wss://g.example/ws' }],
    [{ gatewayUrl: '', token: '' }, { connection: 'GATEWAY' }],
  ];
  for (const [form, want] of cases) assert.deepEqual(L.gatewaySaveParams(form, saved), want, JSON.stringify(form));
  assert.equal(L.deviceSaveParams({ name: 'box', description: '' }, saved), null);
  assert.deepEqual(L.deviceSaveParams({ name: 'box', description: 'desk' }, saved), { description: 'desk' });
  assert.deepEqual(L.deviceSaveParams({ name: '', description: '' }, saved), { name: '' });
});

test('the first model round is round 1 whether the send is answered before or after the turn starts', () => {
  const orders = {
    'answer first': ['send', 'started', 'thinking'],
    'started first': ['started', 'send', 'thinking'],
    'thinking first': ['started', 'thinking', 'send'],
  };
  for (const [name, order] of Object.entries(orders)) {
    let live = L.applyChatEvent(L.newLive(), { type: 'done' });  // the previous turn
    for (const what of order) {
      if (what === 'send') live = L.liveOnSend(live);
      else if (what === 'started') live = L.applyChatEvent(live, { type: 'started' });
      else live = L.applyChatEvent(live, { type: 'step', phase: 'thinking' });
    }
    assert.equal(live.round, 1, name);
    assert.equal(L.thinkingLine(live.round), '设备正在思考…', name);
    live = L.applyChatEvent(live, { type: 'step', phase: 'thinking' });
    assert.equal(L.thinkingLine(live.round), '设备正在思考…（第 2 轮）', name);
  }
});

test('the chat scrolls the nearest container that scrolls, not the message list', () => {
  const el = (overflowY, parent) => ({ overflowY, parentElement: parent || null });
  const content = el('auto');
  const view = el('visible', content);
  const messages = el('visible', view);
  assert.equal(L.scrollerOf(messages, (e) => e), content);
  assert.equal(L.scrollerOf(el('scroll', view), (e) => e).overflowY, 'scroll');
  assert.equal(L.scrollerOf(el('visible', el('hidden')), (e) => e), null);
});

test('chat timeline table', () => {
  const id = 'c1';
  const events = [
    [{ type: 'started' }, [], 0],
    [{ type: 'step', phase: 'thinking' }, [], 1],
    [{ type: 'step', phase: 'tool', detail: 'read_file', target: 'a.txt' }, [['读取 a.txt', false]], 1],
    [{ type: 'step', phase: 'tool', detail: 'quenmark_write_file', target: 'b.txt' }, [['读取 a.txt', true], ['写入 b.txt', false]], 1],
    [{ type: 'step', phase: 'tool_done', linesAdded: 3 }, [['读取 a.txt', true], ['写入 b.txt  +3 -0', true]], 1],
    [{ type: 'step', phase: 'thinking' }, [['读取 a.txt', true], ['写入 b.txt  +3 -0', true]], 2],
  ];
  let live = L.newLive();
  for (const [data, steps, round] of events) {
    live = L.applyChatEvent(live, Object.assign({ conversationId: id }, data));
    assert.deepEqual(live.steps.map((s) => [L.stepLabel(s) + L.stepDelta(s), s.done]), steps, JSON.stringify(data));
    assert.equal(live.round, round);
  }
  assert.equal(L.thinkingLine(live.round), '设备正在思考…（第 2 轮）');
  assert.equal(L.thinkingLine(1), '设备正在思考…');
  live = L.applyChatEvent(live, { type: 'done' });
  assert.deepEqual(live, { steps: [], round: 0, running: false });
});

test('step labels, deltas and summaries', () => {
  assert.equal(L.stepLabel({ label: 'run_command', target: 'ls' }), '执行 ls');
  assert.equal(L.stepLabel({ label: 'kill_command' }), '结束');
  assert.equal(L.stepLabel({ label: 'quenmark_web__search-now' }), '调用 web search now');
  assert.equal(L.stepLabel({ label: '__' }), '调用 能力');
  assert.equal(L.stepDelta({ linesAdded: 2, linesRemoved: 5 }), '  +2 -5');
  assert.equal(L.stepDelta({ linesAdded: '2' }), '');
  const steps = L.pairSteps([
    { phase: 'tool', detail: 'read_file', target: 'a' }, { phase: 'tool_done' },
    { phase: 'thinking' },
    { phase: 'tool', detail: 'write_file' }, { phase: 'tool_done', target: 'b', linesAdded: 1, linesRemoved: 0 },
    { phase: 'tool', detail: 'run_command', target: 'make' }, { phase: 'tool_done' },
  ]);
  assert.equal(steps[1].target, 'b');
  assert.equal(L.stepSummary(steps), '读取 a、写入 b 等 3 项');
  assert.equal(L.stepSummary(steps.slice(0, 2)), '读取 a、写入 b');
});

test('market button states and labels', () => {
  const cases = [
    [{ installed: true, active: true, version: '2', installedVersion: '1.5' }, false, '已安装 v1.5', true],
    [{ installed: true, active: true, version: '2' }, false, '已安装 v2', true],
    [{ installed: true, active: true, updateAvailable: true, version: '2' }, false, '更新到 v2', false],
    [{ installed: true, active: false, version: '2' }, false, '重新安装并启动', false],
    [{ version: '2' }, false, '安装到本机', false],
    [{ version: '2' }, true, '安装到本机', true],
  ];
  for (const [app, installing, text, disabled] of cases) assert.deepEqual(L.catalogButton(app, installing), { text, disabled }, JSON.stringify(app));
  assert.equal(L.sizeMb(300 * 1024), 1);
  assert.equal(L.sizeMb(2.6 * 1024 * 1024), 3);
  assert.equal(L.appKindLabel({ kind: 'CAPABILITY_PACK', execution: 'hosted' }), '能力插件 · 托管');
  assert.equal(L.appKindLabel({ kind: 'CAPABILITY_PACK', execution: 'declarative' }), '能力插件 · 声明式');
  assert.equal(L.appKindLabel({ kind: 'CAPABILITY_PACK' }), '能力插件');
  assert.equal(L.appKindLabel({ kind: 'ODD' }), 'ODD');
  assert.equal(L.marketStage({ installStage: 'failed' }).line, '安装失败：未知错误');
  assert.equal(L.marketStage({ installStage: 'changed' }).line, null);
  assert.equal(L.marketStage({ installStage: 'other' }), null);
});

test('update and runtime cards', () => {
  const pair = L.updateView({ available: true, latestVersion: '3.1', downloadUrl: 'https://d', sha256: 'ab' });
  assert.equal(pair.showInstall, true);
  assert.equal(pair.showDownload, false);
  const urlOnly = L.updateView({ available: true, latestVersion: '3.1', downloadUrl: 'https://d', mandatory: true, notes: 'n' });
  assert.deepEqual([urlOnly.showInstall, urlOnly.showDownload, urlOnly.notes], [false, true, '【建议尽快更新】发现新版本 3.1：n']);
  const failed = L.updateView({ installStage: 'failed' }, '3.0.1-native');
  assert.equal(failed.notes, '更新失败：未知原因（当前版本未被改动）');
  assert.equal(failed.installDisabled, false);
  assert.equal(failed.current, '3.0.1-native');
  assert.equal(failed.latest, '尚未检查');
  assert.equal(L.updateView({ lastCheckMs: new Date(2026, 0, 2, 3, 4).getTime() }).lastCheck, '2026-01-02 03:04');
  const refused = L.updateView({ available: true, latestVersion: '3.2.0', downloadUrl: 'https://d', sha256: 'ab',
                                 refused: { atMs: new Date(2026, 11, 15, 0, 22, 56).getTime(), reason: 'r' } });
  assert.deepEqual([refused.showInstall, refused.notes],
                   [false, '版本 3.2.0 已于 2026-12-15 00:22:56 安装后被拒绝：r（当前版本未被改动）']);
  assert.equal(L.runtimeView({ code: 'UNSUPPORTED' }).showInstall, false);
  assert.equal(L.runtimeView({ code: 'ENGINE_MISSING' }).showInstall, true);
  assert.equal(L.runtimeView({}).state, '未知');
  assert.deepEqual([L.runtimeView({ code: 'CHECKING' }).state, L.runtimeView({ code: 'CHECKING' }).showInstall], ['检测中…', false]);
});

test('esc covers the four markup characters', () => {
  assert.equal(L.esc('<a href="x">&</a>'), '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;');
  assert.equal(L.esc(undefined), '');
});

test('dates read as the Chinese page writes them, whatever locale the system has', () => {
  const at = new Date(2026, 11, 15, 0, 22, 56).getTime();
  assert.equal(L.formatDateTime(at), '2026-12-15 00:22:56');
  assert.equal(L.formatDateTime(new Date(2026, 0, 2, 13, 4, 5).getTime()), '2026-01-02 13:04:05');
  assert.equal(L.formatCheckTime(at), '2026-12-15 00:22');
});

test('applyTaskChange replaces a delegated task by id, appends a new one and drops the removed', () => {
  const local = { taskId: 'x', delegated: false, state: 'RUNNING' };
  const tasks = [local, { taskId: 'a', delegated: true, state: 'RUNNING' }, { taskId: 'b', delegated: true, state: 'RUNNING' }];
  const changed = L.applyTaskChange(tasks, { task: { taskId: 'a', delegated: true, state: 'SUCCEEDED' }, removed: ['b'] });
  assert.deepEqual(changed.map((t) => t.taskId + ':' + t.state), ['x:RUNNING', 'a:SUCCEEDED']);
  const added = L.applyTaskChange(changed, { task: { taskId: 'c', delegated: true, state: 'RUNNING' }, removed: [] });
  assert.deepEqual(added.map((t) => t.taskId), ['x', 'a', 'c']);
  // A scheduled task of the same id is not a delegated one.
  assert.deepEqual(L.applyTaskChange([local], { task: { taskId: 'x', delegated: true, state: 'FAILED' }, removed: ['x'] }), [local]);
  assert.deepEqual(L.applyTaskChange(undefined, null), []);
});

test('the task count is the status count, moved by what a delegated change adds or removes', () => {
  const listed = [{ taskId: 'a', delegated: true, state: 'RUNNING' }, { taskId: 'b', delegated: true, state: 'RUNNING' }];
  assert.equal(L.taskTotal({ tasks: listed, taskCount: 140 }), 140);
  assert.equal(L.taskTotal({ tasks: listed }), 2);
  assert.equal(L.taskTotal({}), 0);
  const added = L.applyTaskChangeToStatus({ tasks: listed, taskCount: 140 }, { task: { taskId: 'c', delegated: true, state: 'RUNNING' } });
  assert.equal(added.taskCount, 141);
  const removed = L.applyTaskChangeToStatus(added, { removed: ['a', 'b'] });
  assert.deepEqual([removed.tasks.length, removed.taskCount], [1, 139]);
  assert.equal(L.applyTaskChangeToStatus({ tasks: listed }, { removed: ['a'] }).taskCount, undefined);
});

// The installed fonts (DejaVu and Noto CJK) have these; an emoji or another symbol would show
// as a box. Numeric references are read as the characters they stand for.
test('the page uses only characters the installed fonts have', () => {
  const fs = require('node:fs');
  const dir = process.env.QM_UI_DIR || path.join(__dirname, '../../../desktop-shell/ui');
  const symbols = new Set(['—', '•', '…', '○', '✓', '◆', '×', '“', '”', '·']);
  const cjk = (c) => (c >= 0x3000 && c <= 0x9fff) || (c >= 0xff00 && c <= 0xffef);
  // Every file of the page, however its script is split.
  const names = fs.readdirSync(dir).filter((n) => /\.(html|css|js)$/.test(n));
  assert.ok(names.includes('index.html') && names.includes('app.js'));
  for (const name of names) {
    const text = fs.readFileSync(path.join(dir, name), 'utf8')
      .replace(/&#x([0-9a-f]+);/gi, (m, h) => String.fromCodePoint(parseInt(h, 16)))
      .replace(/&#(\d+);/g, (m, d) => String.fromCodePoint(Number(d)));
    const odd = new Set();
    for (const ch of text) {
      const c = ch.codePointAt(0);
      if (c >= 0x80 && c !== 0xa0 && c !== 0xb7 && c !== 0xd7 && !cjk(c) && !symbols.has(ch)) odd.add(ch + ' U+' + c.toString(16));
    }
    assert.deepEqual([...odd], [], name);
  }
});

test('a core that failed or went away is explained with its path and a way to start it', () => {
  const failed = L.coreBannerFor({ state: 'failed', error: '无法启动 Vodevuva 核心进程 /opt/x/qm-vodevuva：No such file or directory',
                                   corePath: '/opt/x/qm-vodevuva' });
  assert.equal(failed.badge.text, '核心未运行');
  assert.match(failed.text, /No such file or directory/);
  assert.match(failed.how, /\/opt\/x\/qm-vodevuva --serve/);
  assert.equal(failed.button, true);
  const gone = L.coreBannerFor({ state: 'gone', corePath: '/opt/x/qm-vodevuva' });
  assert.deepEqual(gone.badge, L.DISCONNECTED_BADGE);
  assert.match(gone.how, /\/opt\/x\/qm-vodevuva --serve/);
  assert.equal(gone.button, true);
  const starting = L.coreBannerFor({ state: 'starting', corePath: '/opt/x/qm-vodevuva' });
  assert.equal(starting.button, false);
  assert.equal(starting.badge.text, '正在启动…');
});

test('a gateway link that is down says why, with the address, in the page\'s words', () => {
  const url = 'http://127.0.0.1:18999';
  const cases = [
    ['gateway connection failed: connect failed: connection refused at 127.0.0.1:18999',
     '连接被拒绝，127.0.0.1:18999 上没有服务在监听'],
    ['gateway connection failed: connect failed: timed out connecting to 10.0.0.9:443', '连接 10.0.0.9:443 超时'],
    ['gateway connection failed: connect failed: cannot resolve gw.invalid', '找不到主机 gw.invalid'],
    ['gateway connection failed: gateway refused websocket upgrade: HTTP 404', '网关拒绝了连接（HTTP 404）'],
    ['gateway connection failed: proxy refused tunnel: HTTP 407', '代理拒绝建立隧道（HTTP 407）'],
    ['gateway connection failed: connect failed: connection refused at proxy 10.0.0.1:3128', '代理 10.0.0.1:3128 拒绝连接'],
    ['gateway connection closed', '连接已中断，正在重连'],
    ['gateway connection failed: something new', '连接失败（something new）'],
  ];
  for (const [raw, why] of cases) {
    const s = { state: 'DISCONNECTED', gatewayUrl: url, linkError: raw };
    const said = why + '，无法连接网关 ' + url;
    assert.equal(L.linkProblem(s), said, raw);
    assert.deepEqual(L.badgeFor(s), { look: 'off', text: '已断开', sub: said }, raw);
    assert.equal(L.overviewValues(s).state, '已断开：' + said, raw);
  }
  // Settings not read whole keep the link shut: that is said first, and set as the reminder.
  const unread = { state: 'NOT_CONFIGURED', gatewayUrl: '', settingsProblem: '未连接网关：/d/vodevuva.properties 已损坏' };
  assert.equal(L.linkProblem(unread), unread.settingsProblem);
  assert.deepEqual(L.badgeFor(unread), { look: 'off', text: '未接入', sub: unread.settingsProblem });
  assert.equal(L.nudgeFor(unread, null).key, 'settings');
  assert.equal(L.nudgeFor(unread, null).text, unread.settingsProblem);
  assert.equal(L.nudgeFor({ state: 'NOT_CONFIGURED', tokenProblem: '无法打开', workspaceCount: 1 }, null).key, 'token');
  assert.equal(L.linkProblem({ state: 'STANDALONE', settingsProblem: 'x' }), '');
  // Nothing is said without a reason, nor in another state.
  assert.equal(L.linkProblem({ state: 'DISCONNECTED', gatewayUrl: url }), '');
  assert.equal(L.linkProblem({ state: 'CONNECTED', gatewayUrl: url, linkError: 'gateway connection closed' }), '');
  assert.equal(L.overviewValues({ state: 'DISCONNECTED' }).state, '已断开');
});

test('the gateway field shows the built-in address only once a gateway was set up', () => {
  assert.equal(L.gatewayFieldValue({ gatewayUrl: L.DEFAULT_GATEWAY_URL, tokenMasked: '' }), '');
  assert.equal(L.gatewayFieldValue({ gatewayUrl: L.DEFAULT_GATEWAY_URL, tokenMasked: '********' }), L.DEFAULT_GATEWAY_URL);
  assert.equal(L.gatewayFieldValue({ gatewayUrl: 'wss://gw.example/gateway' }), 'wss://gw.example/gateway');
  assert.equal(L.gatewayFieldValue({}), '');
});

// The notice says which bound removed it: the limit of 50 takes an empty conversation first, else
// the one created earliest; the store's size takes the least recently updated.
test('the eviction notice names the removed conversation and the bound that took it', () => {
  const count = '本机最多保留 50 个会话，已自动删除一个最早创建的会话。';
  assert.equal(L.evictionText({ content: count, reason: 'count', blank: false, title: '你好，介绍一下你自己' }),
               '本机最多保留 50 个会话，已自动删除最早创建的会话「你好，介绍一下你自己」。');
  assert.equal(L.evictionText({ content: '本机最多保留 50 个会话，已自动删除一个空白会话。', reason: 'count', blank: true, title: '新会话' }),
               '本机最多保留 50 个会话，已自动删除空白会话「新会话」。');
  assert.equal(L.evictionText({ content: '…', reason: 'size', blank: false, title: 'hello' }),
               '为控制会话存储的大小，已自动删除最久未更新的会话「hello」。');
  assert.equal(L.evictionText({ content: count, title: 'old core' }), '已自动删除会话「old core」。');
  assert.equal(L.evictionText({ content: count }), count);
  assert.equal(L.evictionText({ content: count, title: '  ' }), count);
  assert.equal(L.evictionText({}), '已自动删除一个会话');
  assert.equal(L.evictionText({ reason: 'count', title: 'x'.repeat(60) }),
               '本机最多保留 50 个会话，已自动删除最早创建的会话「' + 'x'.repeat(40) + '…」。');
});

// A capability call that failed reads as failed, live and once stored, and opens to its error;
// a step of an older store, which never said how it ended, still reads as done.
test('a failed step is marked failed, live and stored, with its error', () => {
  let live = L.applyChatEvent(L.newLive(), { type: 'started' });
  const events = [
    { type: 'step', phase: 'tool', detail: 'list_directory', target: '.' },
    { type: 'step', phase: 'tool_done', detail: 'list_directory', target: '.', success: false, errorCode: 'EXECUTION_FAILED',
      errorMessage: '没有可用的工作区 <b>' },
    { type: 'step', phase: 'tool', detail: 'read_file', target: 'a' },
    { type: 'step', phase: 'tool_done', detail: 'read_file', target: 'a', success: true },
    { type: 'step', phase: 'tool', detail: 'run_command', target: 'make' },
    { type: 'step', phase: 'tool_done', detail: 'run_command', success: false, errorCode: 'PERMISSION_DENIED' },
  ];
  for (const e of events) live = L.applyChatEvent(live, e);
  const shown = (steps) => steps.map((st) => [L.stepMark(st) + ' ' + L.stepLabel(st), L.stepError(st), st.errorMessage || '']);
  const want = [
    ['× 列出 .', '失败：执行出错（EXECUTION_FAILED）', '没有可用的工作区 <b>'],
    ['✓ 读取 a', '', ''],
    ['× 执行 make', '失败：没有权限（PERMISSION_DENIED）', ''],
  ];
  assert.deepEqual(shown(live.steps), want);

  // The stored message carries the same steps the events did.
  const stored = L.pairSteps(events.map((e) => ({ phase: e.phase, detail: e.detail, target: e.target, success: e.success,
                                                   errorCode: e.errorCode, errorMessage: e.errorMessage })));
  assert.deepEqual(shown(stored), want);
  // Expanded, a failed step says its code in words and then, escaped, what the capability said.
  assert.equal(L.stepHtml(stored[0]), '<details class="step-failed"><summary>× 列出 .</summary><span class="error-line">失败：执行出错' +
                                      '（EXECUTION_FAILED）</span><span class="error-text">没有可用的工作区 &lt;b&gt;</span></details>');
  assert.equal(L.stepHtml(stored[1]), '✓ 读取 a');
  assert.equal(L.stepSummary(stored), '列出 .、读取 a 等 3 项（2 项失败）');

  const older = L.pairSteps([{ phase: 'tool', detail: 'read_file', target: 'a' }, { phase: 'tool_done' },
                             { phase: 'tool', detail: 'run_command', target: 'x' }]);
  assert.deepEqual(shown(older), [['✓ 读取 a', '', ''], ['○ 执行 x', '', '']]);
  // A stored step that never ended, in a reply a restart cut off, says so.
  assert.equal(L.stepHtml(older[1]), '○ 执行 x（未结束）');
  assert.equal(L.stepSummary(older), '读取 a、执行 x');
  assert.equal(L.stepError({ failed: true, errorCode: 'SOMETHING_NEW' }), '失败：SOMETHING_NEW');
  assert.equal(L.stepError({ failed: true }), '失败');
});

// 新会话 in a full store: the window knows which conversation the core would remove, asks only
// when it holds messages, and lists every removal the core announces.
test('a full store names the conversation a new one would remove, and removals are listed', async () => {
  const list = [];
  for (let i = 0; i < 50; i++) list.push({ id: 'c' + i, title: 'talk ' + i, running: false });
  // Newest first, as "chat.list" gives them: the last is the oldest.
  const blank = new Set();
  const isBlank = async (id) => blank.has(id);
  assert.equal(await L.evictionCandidate(list.slice(0, 49), isBlank), null);
  assert.deepEqual(await L.evictionCandidate(list, isBlank), { id: 'c49', title: 'talk 49', blank: false });
  list[49].running = true;
  assert.equal((await L.evictionCandidate(list, isBlank)).id, 'c48');
  // An empty conversation goes first, wherever it lies; an untitled one that holds messages does not count.
  list[10].title = '新会话';
  list[20].title = '新会话';
  blank.add('c10');
  assert.deepEqual(await L.evictionCandidate(list, isBlank), { id: 'c10', title: '新会话', blank: true });
  blank.clear();
  assert.deepEqual(await L.evictionCandidate(list, isBlank), { id: 'c48', title: 'talk 48', blank: false });
  assert.equal(await L.evictionCandidate(list.map((c) => Object.assign({}, c, { running: true })), isBlank), null);

  assert.equal(L.evictionQuestion({ title: 'hello' }, 64),
               '本机最多保留 50 个会话。新建会话会删除最早创建的会话「hello」（64 条消息）及其图片，删除后无法恢复。');
  assert.equal(L.evictionQuestion({ title: ' ' }), '本机最多保留 50 个会话。新建会话会删除最早创建的会话「未命名」及其图片，删除后无法恢复。');
  // 删除 in the list asks the same way, the count left out when it could not be read.
  assert.equal(L.deletionQuestion({ title: 'hello' }, 64), '删除会话「hello」（64 条消息）及其图片？删除后无法恢复。');
  assert.equal(L.deletionQuestion({ title: '' }, undefined), '删除会话「未命名」及其图片？删除后无法恢复。');

  const at = new Date(2026, 11, 17, 2, 10, 5).getTime();
  const entry = L.removalEntry({ conversationId: 'c7', type: 'evicted', title: 'hello', reason: 'count', blank: false,
                                 content: '本机最多保留 50 个会话，已自动删除一个最早创建的会话。' }, at);
  assert.deepEqual(entry, { id: 'c7', title: 'hello', at: '12-17 02:10',
                            text: '本机最多保留 50 个会话，已自动删除最早创建的会话「hello」。' });
  assert.equal(L.removalLine(entry), '12-17 02:10 自动删除了会话「hello」');
  assert.equal(L.removalLine(L.removalEntry({}, at)), '12-17 02:10 自动删除了会话「未命名」');
});

test('a send while an image is still being added waits for it and says so', () => {
  assert.equal(L.sendRefusal('', 0, false, 1), '图片还在添加：添加完成后再发送');
  assert.equal(L.sendRefusal('hi', 1, false, 1), '图片还在添加：添加完成后再发送');
  assert.match(L.sendRefusal('hi', 0, true, 1), /停止/);
  assert.equal(L.sendRefusal('hi', 0, false, 0), null);
});

// The page's share of opening a 300-message conversation of 4.8 MB: the core's answer as the
// relay hands it over, read, and the messages in view turned into markup, then all the rest.
// The first view is held to the window's promise of 2 s with a wide margin (it takes about a
// tenth of it); the figures are printed. The window's whole draw is timed in the GUI suite.
test('a 300-message conversation of 4.8 MB is ready to draw its end well within 2 s, timed', (t) => {
  let para = '';
  for (let k = 0; k < 20; k++) para += '这一段是长对话里的一行文字，用来撑起消息的长度。line ' + k + ' of **filler** `text`.\n\n';
  const messages = [];
  for (let i = 0; i < 300; i++) {
    let text = '## 第 ' + i + ' 条\n\n';
    // Each just under the 16 KB a message draws whole.
    while (Buffer.byteLength(text + para) < 16300) text += para;
    text += 'x'.repeat(16300 - Buffer.byteLength(text)) + '\n\n';
    messages.push({ role: i % 2 ? 'assistant' : 'user', content: text + '（第 ' + i + ' 条完）',
                    steps: [{ phase: 'tool', detail: 'read_file', target: 'a' }, { phase: 'tool_done', success: i % 7 !== 0 }] });
  }
  const line = JSON.stringify({ id: '7', ok: true, result: { title: '长对话', running: false, messages: messages } });
  const bytes = Buffer.byteLength(line);
  const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
  const t0 = process.hrtime.bigint();
  const got = JSON.parse(line).result.messages;
  const from = Math.max(0, got.length - L.FIRST_DRAWN);
  const first = got.slice(from).map((m, k) => L.messageHtml(m, from + k)).join('');
  const firstMs = ms(t0);
  const t1 = process.hrtime.bigint();
  const rest = got.slice(0, from).map((m, k) => L.messageHtml(m, k)).join('');
  const restMs = ms(t1);
  t.diagnostic('300 messages, ' + (bytes / 1e6).toFixed(1) + ' MB: the end ready in ' + firstMs.toFixed(0) + ' ms, the ' + from +
               ' earlier ones in ' + restMs.toFixed(0) + ' ms more');
  assert.ok(bytes > 4.5e6);
  assert.match(first, /（第 299 条完）<\/p>\n?[^]*<\/div>$/);
  assert.equal((first.match(/class="msg /g) || []).length, L.FIRST_DRAWN);
  assert.equal((rest.match(/class="msg /g) || []).length, 300 - L.FIRST_DRAWN);
  assert.ok(firstMs < 2000, 'the end took ' + firstMs.toFixed(0) + ' ms');
});

test('a conversation read again is drawn again only from what changed, and follows to the end only a reader there', () => {
  const a = { role: 'user', content: 'hi' };
  const b = { role: 'assistant', content: 'hello', steps: [{ phase: 'tool', detail: 'read_file' }] };
  const c = { role: 'user', content: 'more' };
  const d = { role: 'assistant', content: 'done' };
  const shown = (id, messages, from) => ({ id, messages, from: from || 0 });
  const cases = [
    // what is shown, the conversation read, its messages, reader at the end → whole, keep, toEnd
    ['nothing shown yet', null, '1', [a, b], false, true, 0, true],
    ['another conversation', shown('2', [a, b]), '1', [a, b], false, true, 0, true],
    ['an empty one that got its first', shown('1', []), '1', [a], false, true, 0, false],
    ['a send, reader up', shown('1', [a, b]), '1', [a, b, c], false, false, 2, false],
    ['a send, reader at the end', shown('1', [a, b]), '1', [a, b, c], true, false, 2, true],
    ['a turn ended, nothing new', shown('1', [a, b, c]), '1', [{ ...a }, { ...b }, { ...c }], false, false, 3, false],
    ['the last message changed', shown('1', [a, b, c]), '1', [a, b, { ...c, failed: true }, d], false, false, 2, false],
    ['a step of a drawn message changed', shown('1', [a, b, c]), '1', [a, { ...b, steps: [] }, c], false, false, 1, false],
    ['a message not drawn yet changed', shown('1', [a, b, c], 2), '1', [a, { ...b, content: 'x' }, c], false, true, 0, false],
    ['cleared by the core', shown('1', [a, b]), '1', [], true, true, 0, true],
  ];
  for (const [name, before, id, messages, atEnd, whole, keep, toEnd] of cases)
    assert.deepEqual(L.chatRedraw(before, id, messages, atEnd), { whole, keep, toEnd }, name);
});

// A command step names the command line it ran, shortened, and a non-zero exit is marked with
// its code: the call itself did not fail.
test('command steps name their command line and mark a non-zero exit', () => {
  const long = 'find . -name "*.log" -newer stamp -exec grep -l "error in the nightly build" {} + | sort | uniq -c | head';
  const events = [
    { type: 'step', phase: 'tool', detail: 'run_command', target: 'echo', arguments: JSON.stringify({ workspace: 'w', command: 'echo one' }) },
    { type: 'step', phase: 'tool_done', detail: 'run_command', success: true, exitCode: 0 },
    { type: 'step', phase: 'tool', detail: 'run_command', target: 'echo', arguments: JSON.stringify({ workspace: 'w', command: 'echo two; exit 1' }) },
    { type: 'step', phase: 'tool_done', detail: 'run_command', success: true, exitCode: 1 },
    // A live step's arguments are cut short past some size: the command is still read from them.
    { type: 'step', phase: 'tool', detail: 'run_command', target: 'find', arguments: JSON.stringify({ command: long, env: { A: 'x'.repeat(5000) } }).slice(0, 300) + '…' },
    { type: 'step', phase: 'tool_done', detail: 'run_command', success: false, errorCode: 'TASK_CANCELLED' },
    { type: 'step', phase: 'tool', detail: 'run_command', target: 'ls', arguments: JSON.stringify({ args: ['ls', '-la'] }) },
    { type: 'step', phase: 'tool_done', detail: 'run_command', success: true, exitCode: 2 },
  ];
  let live = L.applyChatEvent(L.newLive(), { type: 'started' });
  for (const e of events) live = L.applyChatEvent(live, e);
  const stored = L.pairSteps(events.map((e) => { const s = Object.assign({}, e); delete s.type; return s; }));
  const shortened = 'find . -name "*.log" -newer stamp -exec grep -l "error in t…';
  const want = [
    '✓ 执行 echo one',
    '! 执行 echo two; exit 1（退出码 1）',
    '× 执行 ' + shortened,
    '! 执行 ls -la（退出码 2）',
  ];
  for (const steps of [live.steps, stored]) {
    assert.deepEqual(steps.map((st) => L.stepMark(st) + ' ' + L.stepLabel(st) + L.stepExit(st)), want);
    assert.equal(L.stepSummary(steps), '执行 echo one、执行 echo two; exit 1 等 4 项（1 项失败）（2 个命令退出码非 0）');
  }
  assert.equal(L.stepHtml(stored[1]), '<span class="step-exit">! 执行 echo two; exit 1（退出码 1）</span>');
  // Without arguments (an older store), the first word as before; a huge path stays one short line.
  assert.equal(L.stepLabel({ label: 'run_command', target: 'make' }), '执行 make');
  assert.equal(L.stepLabel({ label: 'read_file', target: 'a'.repeat(100000) }), '读取 ' + 'a'.repeat(59) + '…');
});

// A command ended by its time limit, by a stop or by a signal says so, live and stored alike; a
// stored step of an older store without these members reads its exit code as before.
test('command steps say a time limit, a stop and a signal', () => {
  const cases = [
    [{ exitCode: 1, ending: 'TIMEOUT' }, '! 执行 sleep 100（超时）'],
    [{ exitCode: 1, ending: 'KILLED' }, '! 执行 sleep 100（已停止）'],
    [{ exitCode: 137, signal: 9 }, '! 执行 sleep 100（被信号 9 结束）'],
    [{ exitCode: 137 }, '! 执行 sleep 100（退出码 137）'],
    [{ exitCode: 0, signal: 'x', ending: 'ELSE' }, '✓ 执行 sleep 100'],
  ];
  for (const [end, want] of cases) {
    const events = [
      { type: 'step', phase: 'tool', detail: 'run_command', target: 'sleep', arguments: JSON.stringify({ command: 'sleep 100' }) },
      Object.assign({ type: 'step', phase: 'tool_done', detail: 'run_command', success: true }, end),
    ];
    let live = L.applyChatEvent(L.newLive(), { type: 'started' });
    for (const e of events) live = L.applyChatEvent(live, e);
    const stored = L.pairSteps(events.map((e) => { const s = Object.assign({}, e); delete s.type; return s; }));
    for (const steps of [live.steps, stored]) assert.equal(L.stepMark(steps[0]) + ' ' + L.stepLabel(steps[0]) + L.stepExit(steps[0]), want);
  }

});

// A message of any size and shape draws only its beginning; the copy button takes all of it.
test('a very long message shows its beginning with its size and copies whole', () => {
  const word = 'QUJD'.repeat(1024 * 1024);  // 4 MiB of one unbroken word
  for (const role of ['user', 'assistant']) {
    const html = L.messageHtml({ role, content: word }, 3);
    assert.ok(html.length < 40000, role + ' ' + html.length);
    assert.ok(html.includes('<div class="body cut">'), role);
    assert.ok(html.includes('这条消息很长（共 4.0 MB），这里只显示开头的 16 KB。点「复制全部」可取得完整内容。'), role);
    assert.ok(html.includes('<button class="copy" data-i="3" data-label="复制全部">复制全部</button>'), role);
  }
  // A pair of UTF-16 halves is never split at the cut; a short message is not touched.
  const emoji = 'a' + '😀'.repeat(L.SHOWN_BYTES);
  const shown = L.shownContent(emoji);
  assert.equal(shown.cut, true);
  assert.ok(!/[\uD800-\uDBFF]$/.test(shown.text));
  assert.equal(Buffer.byteLength(shown.text), 1 + 4 * 4095);
  // The cut counts bytes, not UTF-16 units: a Chinese reply draws 16 KB and says so.
  const chinese = L.shownContent('中文回答。'.repeat(20000));
  assert.ok(Buffer.byteLength(chinese.text) <= L.SHOWN_BYTES && Buffer.byteLength(chinese.text) > L.SHOWN_BYTES - 3);
  assert.ok(chinese.note.includes('（共 293 KB），这里只显示开头的 16 KB。'), chinese.note);
  const exact = 'x'.repeat(L.SHOWN_BYTES);
  assert.deepEqual(L.shownContent(exact), { text: exact, cut: false, note: '' });
  assert.equal(L.shownContent(exact + 'y').text, exact);
  assert.equal(L.shownContent('é'.repeat(L.SHOWN_BYTES / 2) + 'z').text.length, L.SHOWN_BYTES / 2);
  assert.deepEqual(L.shownContent('短'), { text: '短', cut: false, note: '' });
  assert.ok(L.messageHtml({ role: 'assistant', content: '**好**' }, 0).includes('<strong>好</strong>'));
  assert.ok(L.messageHtml({ role: 'assistant', content: '好' }, 0).includes('data-label="复制">复制</button>'));
});

// A cut inside a code block still draws as code; a cut after a closed block adds no fence, and
// the text a user wrote is never given one.
test('a cut inside a code block keeps it a code block', () => {
  const code = '看这段：\n```python\n' + 'print("hello")\n'.repeat(3000) + '```\n完。';
  const html = L.messageHtml({ role: 'assistant', content: code }, 0);
  assert.ok(html.includes('<pre><code>print(&quot;hello&quot;)'), html.slice(0, 300));
  assert.ok(!html.includes('```'));
  const closed = '```\nx\n```\n' + '段落。'.repeat(10000);
  const closedHtml = L.messageHtml({ role: 'assistant', content: closed }, 0);
  assert.equal((closedHtml.match(/<pre>/g) || []).length, 1);
  assert.ok(!closedHtml.includes('```'));
  const user = L.messageHtml({ role: 'user', content: code }, 0);
  assert.ok(user.includes('```python'));
  assert.ok(!user.includes('<pre>'));
});

// A conversation shown again is read again only when its list entry says it changed since.
test('a conversation unchanged since it was read is not read again', () => {
  const entry = { id: 'c', updatedAtMs: 5, lastEventSequence: 9, title: 't', running: false };
  const list = { conversations: [{ id: 'other' }, entry] };
  const history = { lastEventSequence: 9, title: 't', running: false, messages: [] };
  const stamp = L.readStamp(list, 'c', history);
  assert.ok(stamp);
  assert.equal(L.unchangedSince(stamp, { conversations: [Object.assign({}, entry)] }, 'c'), true);
  for (const [change, why] of [[{ updatedAtMs: 6 }, 'changed'], [{ lastEventSequence: 10 }, 'a run'], [{ title: 'u' }, 'renamed'],
                               [{ running: true }, 'running']]) {
    assert.equal(L.unchangedSince(stamp, { conversations: [Object.assign({}, entry, change)] }, 'c'), false, why);
  }
  assert.equal(L.unchangedSince(stamp, { conversations: [] }, 'c'), false, 'gone');
  assert.equal(L.unchangedSince(stamp, { loading: true, conversations: [entry] }, 'c'), false, 'the store still read');
  assert.equal(L.unchangedSince(stamp, list, 'other'), false, 'another one');
  assert.equal(L.unchangedSince(null, list, 'c'), false);
  // No stamp where the two reads disagree, the history failed, or a turn runs.
  assert.equal(L.readStamp(list, 'c', Object.assign({}, history, { lastEventSequence: 10 })), null);
  assert.equal(L.readStamp(list, 'c', Object.assign({}, history, { title: 'u' })), null);
  assert.equal(L.readStamp(list, 'c', Object.assign({}, history, { error: 'x' })), null);
  assert.equal(L.readStamp(list, 'c', Object.assign({}, history, { running: true })), null);
  assert.equal(L.readStamp(null, 'c', history), null);
  assert.equal(L.readStamp({ loading: true, conversations: [entry] }, 'c', history), null);
});

test('the removal notice names the newest few and counts the rest', () => {
  let rows = [];
  let more = 0;
  for (let k = 1; k <= 30; k++) ({ rows, more } = L.noticeRows(rows, more, { title: 't' + k }));
  assert.deepEqual(rows.map((r) => r.title), ['t30', 't29', 't28']);
  assert.equal(more, 27);
  assert.equal(L.moreRemovalsLine(more), '另有 27 个会话被自动删除，见「对话记录」');
  assert.deepEqual(L.noticeRows([], 0, { title: 'a' }), { rows: [{ title: 'a' }], more: 0 });
});
