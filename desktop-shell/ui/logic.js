// The page's pure logic: no DOM, no bridge. Node's test runner loads this file as a module.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.QmLogic = api;
})(this, function () {
  'use strict';

  const STATE_TEXT = {
    NOT_CONFIGURED: '未接入',
    CONNECTING: '连接中',
    CONNECTED: '在线',
    DISCONNECTED: '已断开',
    REJECTED: '被网关拒绝',
    STANDALONE: '单节点运行中',
  };

  function esc(v) {
    if (v === null || v === undefined) return '';
    return String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function deviceAiOn(s) {
    return !!s && (s.mode === 'HEAVY' || s.connection === 'STANDALONE');
  }

  function defaultTab(s) {
    return deviceAiOn(s) ? 'chat' : 'connect';
  }

  // Why the gateway link is down, in the page's words: the gateway's address and what the core's
  // last attempt got back. Empty unless the status is DISCONNECTED with a reason.
  const LINK_PROBLEMS = [
    [/connection refused at proxy (\S+)/, (m) => '代理 ' + m[1] + ' 拒绝连接'],
    [/timed out connecting to proxy (\S+)/, (m) => '连接代理 ' + m[1] + ' 超时'],
    [/proxy refused tunnel: HTTP (\d+)/, (m) => '代理拒绝建立隧道（HTTP ' + m[1] + '）'],
    [/connection refused at (\S+)/, (m) => '连接被拒绝，' + m[1] + ' 上没有服务在监听'],
    [/timed out connecting to (\S+)/, (m) => '连接 ' + m[1] + ' 超时'],
    [/timed out resolving (\S+)/, (m) => '解析主机名 ' + m[1] + ' 超时'],
    [/cannot resolve (\S+)/, (m) => '找不到主机 ' + m[1]],
    [/gateway refused websocket upgrade: HTTP (\d+)/, (m) => '网关拒绝了连接（HTTP ' + m[1] + '）'],
    [/TLS|certificate/i, () => 'TLS 握手失败'],
    [/^gateway connection closed/, () => '连接已中断，正在重连'],
  ];
  function linkProblem(s) {
    s = s || {};
    // Settings the core could not read whole: it opens no link on them, and says how to mend it.
    if (s.settingsProblem && s.state !== 'STANDALONE' && s.state !== 'CONNECTED') return String(s.settingsProblem);
    const raw = String(s.linkError || '');
    if (s.state !== 'DISCONNECTED' || !raw) return '';
    let why = '';
    for (const [re, say] of LINK_PROBLEMS) {
      const m = re.exec(raw);
      if (m) { why = say(m); break; }
    }
    if (!why) why = '连接失败（' + raw.replace(/^gateway connection failed: (connect failed: )?/, '') + '）';
    // The reason first: a narrow badge still shows what went wrong.
    return why + '，无法连接网关 ' + (s.gatewayUrl || '（未填写地址）');
  }

  // The status badge: look ("online-badge", "warn" or "off"), text and sub-text.
  function badgeFor(s) {
    s = s || {};
    if (s.state === 'CONNECTED') {
      return { look: 'online-badge', text: 'ONLINE', sub: s.accountEmail || s.name || '' };
    }
    if (s.state === 'STANDALONE') {
      return { look: 'online-badge', text: '单节点运行中', sub: s.modelConfigured ? (s.modelName || '') : '未配置模型' };
    }
    if (s.state === 'CONNECTING') return { look: 'warn', text: '连接中', sub: '' };
    return { look: 'off', text: STATE_TEXT[s.state] || s.state || '离线', sub: linkProblem(s) };
  }

  const DISCONNECTED_BADGE = { look: 'off', text: '核心已断开', sub: '' };

  // What the window says of the shell's "core" event: the badge, the banner's title, text and how
  // to start the core by hand, and whether its start button is offered.
  function coreBannerFor(d) {
    d = d || {};
    const path = String(d.corePath || 'qm-vodevuva');
    const how = '也可以在终端运行：' + path + ' --serve';
    if (d.state === 'starting') {
      return { badge: { look: 'warn', text: '正在启动…', sub: '' }, title: '正在启动 Vodevuva 核心…', text: path, how: '', button: false };
    }
    if (d.state === 'failed') {
      return { badge: { look: 'off', text: '核心未运行', sub: '' }, title: 'Vodevuva 核心没有启动',
               text: String(d.error || '原因未知') + '（程序：' + path + '）', how: '点「启动核心」再试一次；' + how, button: true };
    }
    return { badge: DISCONNECTED_BADGE, title: 'Vodevuva 核心已断开',
             text: '核心进程已退出或断开了本地连接；它恢复后窗口会自动连上。', how: '点「启动核心」重新启动它；' + how, button: true };
  }

  function overviewValues(s) {
    s = s || {};
    const dash = (v) => (v === undefined || v === null || v === '' ? '—' : String(v));
    let conn;
    if (s.connection === 'STANDALONE') conn = '单节点（不连网关）';
    else if (s.authMode === 'ACCOUNT') conn = 'Quenmark 账号';
    else conn = '自定义网关';
    let model;
    if (s.modelName) model = s.modelName + (s.modelConfigured ? '' : '（未就绪）');
    else model = '未配置';
    const problem = linkProblem(s);
    return {
      state: (STATE_TEXT[s.state] || s.state || '—') + (problem ? '：' + problem : ''),
      connection: conn,
      name: dash(s.name),
      agentId: dash(s.agentId),
      mode: dash(s.mode),
      version: dash(s.version),
      capabilityCount: s.capabilityCount === undefined || s.capabilityCount === null ? '—' : String(s.capabilityCount),
      model: model,
      rounds: s.maxTaskRounds ? String(s.maxTaskRounds) : '不限',
    };
  }

  // The first-start screen is for a device never set up: not for one whose settings or token the
  // core cannot read now.
  function showsOnboarding(s) {
    s = s || {};
    return s.configured === false && !s.settingsUnreadable && !s.tokenProblem;
  }
  // What the connect page says of settings not read whole, and what it offers: no save while the
  // core refuses every one; a restart where only that reads a mended file again.
  function settingsBlock(s) {
    s = s || {};
    const text = String(s.settingsUnreadable ? s.settingsProblem || s.settingsUnreadable : s.settingsProblem || '');
    return { shown: !!text, text: text, savesRefused: !!s.settingsUnreadable, restart: !s.settingsUnreadable && text.indexOf('重启核心') >= 0 };
  }
  // The API key field's hint: a key stored that does not open now is no key "not set".
  function apiKeyHint(m, note) {
    m = m || {};
    if (m.apiKeySet) return '已保存（留空则保持不变）';
    if (m.apiKeyProblem) return String(m.apiKeyProblem);
    return note || '未设置';
  }

  // The set-up reminder for a status, or null; `dismissed` is the key the user put off.
  function nudgeFor(s, dismissed) {
    s = s || {};
    let n = null;
    if (s.settingsProblem) {
      n = { key: 'settings', title: '设置没有读全，未连接网关', text: String(s.settingsProblem), button: '去接入', tab: 'connect' };
    } else if (s.tokenProblem && s.connection !== 'STANDALONE') {
      n = { key: 'token', title: '保存的网关令牌无法打开', text: String(s.tokenProblem), button: '去接入', tab: 'connect' };
    } else if (Array.isArray(s.ownFolderWarnings) && s.ownFolderWarnings.length) {
      // The key nothing is sealed under, a folder of the core's that leads elsewhere: what is saved waits on it.
      n = { key: 'ownFolders', title: '密钥或核心自己的文件夹有问题', text: s.ownFolderWarnings.map(String).join('；'), button: '去接入', tab: 'connect' };
    } else if (Array.isArray(s.keptUnowned) && s.keptUnowned.length) {
      // Copies kept aside (what a lost key sealed, files no record owns): each note names them and what to move where.
      n = { key: 'keptUnowned', title: '有另存的文件等你处理', text: s.keptUnowned.map(String).join('；'), button: '去接入', tab: 'connect' };
    } else if (s.state === 'REJECTED') {
      // The gateway's own reason first, when it gave one; the advice after it.
      const why = s.rejectReason ? '网关的原因：' + String(s.rejectReason) + '。' : '';
      n = { key: 'rejected', title: '网关拒绝了这台设备', text: why + '令牌可能已失效或被吊销。重新用账号登录，或换一个网关令牌。', button: '去接入', tab: 'connect' };
    } else if (deviceAiOn(s) && !s.modelConfigured) {
      n = {
        key: 'model', title: '端侧模型尚未配置',
        text: s.connection === 'STANDALONE' ? '单节点模式下没有网关兜底，不配模型就无法开始端侧会话。'
                                            : 'HEAVY 模式已开启，但模型还没配好，端侧会话与端侧任务都跑不起来。',
        button: '去配置模型', tab: 'connect', scrollToModel: true,
      };
    } else if (!s.workspaceCount) {
      n = { key: 'workspace', title: '还没有授权工作区', text: '文件与终端能力只能在授权目录内工作，没有工作区时它们一律拒绝执行。', button: '去添加工作区', tab: 'workspaces' };
    } else if (s.state === 'DISCONNECTED') {
      n = { key: 'offline', title: '未连接到网关', text: '核心进程会自动重试。如果一直连不上，检查网关地址或改用单节点模式。', button: '去接入', tab: 'connect' };
    }
    if (!n || n.key === dismissed) return null;
    return n;
  }


  // ---- connection and model ---------------------------------------------------------------
  function activeConnectionMode(s) {
    s = s || {};
    if (s.connection === 'STANDALONE') return 'STANDALONE';
    return s.authMode === 'ACCOUNT' ? 'ACCOUNT' : 'MANUAL';
  }
  function connectionReady(s) {
    s = s || {};
    return s.connection === 'STANDALONE' ? s.state === 'STANDALONE' : s.state === 'CONNECTED';
  }
  const CONNECTION_NAME = { ACCOUNT: 'Quenmark 账号', MANUAL: '自定义网关', STANDALONE: '单节点（离线）' };
  const SOURCE_HINT = {
    GATEWAY_ACCOUNT: '直接用你账号在网关上的主模型，不用另配端点和密钥，额度也走网关账号。',
    GATEWAY_SHARED: '仍由网关代调，但指定网关上的某个模型。填模型 ID。',
    REMOTE_API: '直连你自己的 OpenAI 兼容服务，请求不经过网关。',
  };

  function formatTokenWindow(value) {
    const n = Number(value);
    if (typeof value === 'boolean' || value === null || value === '' || !Number.isFinite(n) || n <= 0) return '';
    const scaled = (unit, suffix) => {
      const v = n / unit;
      return (Number.isInteger(v) ? String(v) : v.toFixed(1)) + suffix;
    };
    if (n >= 1000000) return scaled(1000000, 'M');
    if (n >= 1000) return scaled(1000, 'K');
    return String(n);
  }

  function modelCapabilityTags(c) {
    c = c || {};
    const tags = [];
    if (c.input && c.input.IMAGE === 'SUPPORTED') tags.push('图片输入');
    if (c.output && c.output.IMAGE === 'SUPPORTED') tags.push('图片输出');
    const window = formatTokenWindow(c.contextWindowTokens);
    if (window) tags.push('上下文 ' + window);
    if (c.reasoning === 'SUPPORTED' && Array.isArray(c.reasoningLevels) && c.reasoningLevels.length) {
      tags.push('思考 ' + c.reasoningLevels.join(' / '));
    }
    return tags;
  }

  // The "model.save" params for the form's values. `saved` is what "model.get" gave: what the
  // form does not show is sent back as it was, so a save keeps it; the capabilities describe a
  // model, so they stay only while the model and its endpoint do. The form's image-input tick
  // (`form.imageInput`, when the form shows it) is the user's word and always goes with the save.
  function modelSaveParams(source, form, saved) {
    saved = saved || {};
    const rounds = parseInt(form.rounds, 10);
    const params = { source: source, maxTaskRounds: Number.isFinite(rounds) && rounds >= 0 ? rounds : 0 };
    if (source === 'REMOTE_API') {
      params.baseUrl = String(form.baseUrl || '').trim();
      params.model = String(form.model || '').trim();
      const key = String(form.apiKey || '').trim();
      if (key) params.apiKey = key;
    } else if (source === 'GATEWAY_SHARED') {
      params.localModelId = String(form.model || '').trim();
    }
    const caps = saved.modelCapabilities;
    const sameModel = source === 'REMOTE_API' ? params.model === (saved.model || '') && params.baseUrl === (saved.baseUrl || '')
                                              : source === saved.source;
    let kept = caps && typeof caps === 'object' && !Array.isArray(caps) && Object.keys(caps).length && sameModel ? caps : null;
    if (typeof form.imageInput === 'boolean') {
      kept = Object.assign({}, kept || {});
      kept.input = Object.assign({}, kept.input && typeof kept.input === 'object' ? kept.input : {},
                                 { IMAGE: form.imageInput ? 'SUPPORTED' : 'UNSUPPORTED' });
    }
    if (kept) params.modelCapabilities = kept;
    return params;
  }

  // What the page says after "model.save" answered `r`: the toast, whether it warns, and the key
  // field's hint when the key was dropped.
  function modelSavedText(r) {
    if (r && r.apiKeyDropped) {
      return { text: '模型配置已保存；端点换了主机，原 API Key 已清除，请为新端点填写 API Key', bad: true,
               keyHint: '端点换了主机，原 API Key 已清除；本地端点可留空' };
    }
    return { text: '模型配置已保存', bad: false, keyHint: '' };
  }

  // The address the core holds before any gateway is given: the form shows it as its example,
  // not as a value the user set.
  const DEFAULT_GATEWAY_URL = 'http://127.0.0.1:9090';
  function gatewayFieldValue(settings) {
    settings = settings || {};
    const url = String(settings.gatewayUrl || '');
    return url === DEFAULT_GATEWAY_URL && !settings.tokenMasked ? '' : url;
  }

  // The "settings.save" params of the gateway form: only what the user changed against what is
  // saved (`saved` is the last "settings.get"), so an untouched field never overwrites it.
  function gatewaySaveParams(form, saved) {
    saved = saved || {};
    const params = { connection: 'GATEWAY' };
    const url = String(form.gatewayUrl || '').trim();
    if (url && url !== (saved.gatewayUrl || '')) params.gatewayUrl = url;
    const token = String(form.token || '').trim();
    if (token) params.vodevuvaToken = token;
    return params;
  }
  // The "settings.save" params of the device form, or null when nothing changed.
  function deviceSaveParams(form, saved) {
    saved = saved || {};
    const params = {};
    ['name', 'description'].forEach((k) => {
      const v = String(form[k] === undefined || form[k] === null ? '' : form[k]);
      if (v !== (saved[k] || '')) params[k] = v;
    });
    return Object.keys(params).length ? params : null;
  }

  // ---- chat -------------------------------------------------------------------------------
  const STEP_VERBS = {
    write_file: '写入', read_file: '读取', find_files: '查找', stat_path: '查看', list_directory: '列出',
    make_directory: '新建目录', run_command: '执行', command_output: '读取输出', kill_command: '结束', wait_command: '等待',
  };
  // A step's words stay one short line, whatever the model sent.
  const STEP_TEXT_CHARS = 60;
  function shorten(text, most) {
    const t = String(text).replace(/\s+/g, ' ').trim();
    if (t.length <= most) return t;
    let cut = most - 1;
    if (/[\uD800-\uDBFF]/.test(t.charAt(cut - 1))) cut -= 1;
    return t.slice(0, cut) + '…';
  }
  // The command line a run_command step ran, from the arguments the model sent: the text of a
  // live step may be cut short, so the member is read from the text when it does not parse.
  function commandOf(step) {
    const text = step && typeof step.arguments === 'string' ? step.arguments : '';
    if (!text) return '';
    let args = null;
    if (text.length <= 65536) {
      try { args = JSON.parse(text); } catch (e) { args = null; }
    }
    if (args && typeof args === 'object') {
      if (typeof args.command === 'string' && args.command.trim()) return args.command;
      if (Array.isArray(args.args)) return args.args.filter((a) => typeof a === 'string').join(' ');
      return '';
    }
    const m = /"command"\s*:\s*"((?:[^"\\]|\\.){0,400})/.exec(text.slice(0, 4096));
    if (!m) return '';
    try { return JSON.parse('"' + m[1].replace(/\\$/, '') + '"'); } catch (e) { return m[1]; }
  }
  function stepLabel(step) {
    step = step || {};
    const name = String(step.label || '').replace(/^quenmark_/, '');
    const verb = STEP_VERBS[name];
    const target = name === 'run_command' ? commandOf(step) || step.target : step.target;
    if (verb && target) return verb + ' ' + shorten(target, STEP_TEXT_CHARS);
    if (verb) return verb;
    const words = shorten(name.replace(/[_-]+/g, ' '), STEP_TEXT_CHARS);
    return '调用 ' + (words || '能力');
  }
  // A command that ran and did not end well: a non-zero exit code, its time limit, a stop or a
  // signal. The call itself succeeded.
  function exitOf(step) {
    if (!step || step.failed || typeof step.exitCode !== 'number') return null;
    return step.exitCode !== 0 || step.ending || step.signal ? step.exitCode : null;
  }
  function stepExit(step) {
    if (exitOf(step) === null) return '';
    if (step.ending === 'TIMEOUT') return '（超时）';
    if (step.ending === 'KILLED') return '（已停止）';
    if (step.signal) return '（被信号 ' + step.signal + ' 结束）';
    return '（退出码 ' + step.exitCode + '）';
  }
  function stepDelta(step) {
    if (!step || typeof step.linesAdded !== 'number') return '';
    return '  +' + step.linesAdded + ' -' + (typeof step.linesRemoved === 'number' ? step.linesRemoved : 0);
  }
  // How a step ended, from its "tool_done": only an explicit `success: false` is a failure, so a
  // step of an older store without the member reads as it always did.
  function endOf(done) {
    if (done && done.success !== false && typeof done.exitCode === 'number') {
      const end = { exitCode: done.exitCode };
      if (done.ending === 'TIMEOUT' || done.ending === 'KILLED') end.ending = done.ending;
      if (Number.isInteger(done.signal) && done.signal > 0) end.signal = done.signal;
      return end;
    }
    if (!done || done.success !== false) return {};
    return { failed: true, errorCode: typeof done.errorCode === 'string' ? done.errorCode : '',
             errorMessage: typeof done.errorMessage === 'string' ? done.errorMessage : '' };
  }
  // A stored message's steps: each "tool" step paired in order with a "tool_done" step.
  function pairSteps(steps) {
    const tools = [];
    const dones = [];
    (steps || []).forEach((st) => {
      if (st && st.phase === 'tool') tools.push(st);
      else if (st && st.phase === 'tool_done') dones.push(st);
    });
    return tools.map((t, i) => {
      const d = dones[i] || {};
      return Object.assign({ label: t.detail, target: t.target || d.target, arguments: t.arguments, linesAdded: d.linesAdded,
                             linesRemoved: d.linesRemoved, done: !!dones[i], unfinished: !dones[i] }, endOf(d));
    });
  }
  const STEP_ERRORS = {
    EXECUTION_FAILED: '执行出错', PERMISSION_DENIED: '没有权限', WORKSPACE_REQUIRED: '没有可用的工作区',
    WORKSPACE_NOT_FOUND: '找不到工作区', WORKSPACE_MISMATCH: '工作区不符', CANCELLED: '已取消', TASK_CANCELLED: '已取消',
    DEADLINE_EXCEEDED: '超时', INVALID_ARGUMENT: '参数无效', INVALID_TOOL_CALL: '调用格式无效',
    UNKNOWN_CAPABILITY: '没有这项能力', CAPABILITY_DISABLED: '能力已关闭',
  };
  // The mark in front of a step: running, done or failed.
  function stepMark(step) {
    step = step || {};
    if (step.failed) return '×';
    if (exitOf(step) !== null) return '!';
    return step.done ? '✓' : '○';
  }
  // What an expanded failed step says; '' for a step that did not fail.
  function stepError(step) {
    if (!step || !step.failed) return '';
    const code = String(step.errorCode || '');
    const words = STEP_ERRORS[code];
    if (words) return '失败：' + words + '（' + code + '）';
    return code ? '失败：' + code : '失败';
  }
  function stepSummary(steps) {
    const labels = [];
    steps.forEach((st) => {
      const l = stepLabel(st);
      if (labels.indexOf(l) < 0) labels.push(l);
    });
    let text = labels.slice(0, 2).join('、');
    if (steps.length > 2) text += ' 等 ' + steps.length + ' 项';
    const failed = steps.filter((st) => st.failed).length;
    if (failed) text += '（' + failed + ' 项失败）';
    const exited = steps.filter((st) => exitOf(st) !== null).length;
    if (exited) text += '（' + exited + ' 个命令退出码非 0）';
    return text;
  }

  // One step of a turn, live or stored: its mark and label; a failed one opens to its error and
  // what the capability said.
  // `i` numbers a live step so its open state outlasts a redraw.
  function stepHtml(st, i, open) {
    // A stored step that never ended (its reply was cut off) is not shown as running.
    const line = esc(stepMark(st) + ' ' + stepLabel(st) + stepExit(st) + stepDelta(st) + (st.unfinished ? '（未结束）' : ''));
    if (!st.failed) return exitOf(st) === null ? line : '<span class="step-exit">' + line + '</span>';
    const said = st.errorMessage ? '<span class="error-text">' + esc(st.errorMessage) + '</span>' : '';
    return '<details class="step-failed"' + (i === undefined ? '' : ' data-i="' + i + '"') + (open ? ' open' : '') + '><summary>' +
      line + '</summary><span class="error-line">' + esc(stepError(st)) + '</span>' + said + '</details>';
  }
  // A stored message as the chat view draws it; `i` is its place in the conversation. Images
  // are fetched only once in view, so they carry their id, not their data.
  // A message longer than this is shown by its beginning only: laying out megabytes (one long
  // word above all) would hold the window for minutes. The copy button still takes all of it.
  const SHOWN_BYTES = 16384;
  // Where the longest beginning of at most `limit` UTF-8 bytes ends; a pair of UTF-16 halves
  // stays whole.
  function cutAtBytes(text, limit) {
    let n = 0;
    for (let k = 0; k < text.length; k++) {
      const c = text.charCodeAt(k);
      const pair = c >= 0xD800 && c <= 0xDBFF;
      const w = c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
      if (n + w > limit) return k;
      n += w;
      if (pair) k += 1;
    }
    return text.length;
  }
  function utf8Bytes(text) {
    let n = 0;
    for (let k = 0; k < text.length; k++) {
      const c = text.charCodeAt(k);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xD800 && c <= 0xDBFF) { n += 4; k += 1; }
      else n += 3;
    }
    return n;
  }
  function sizeText(bytes) {
    if (bytes >= 1024 * 1024) return (bytes / 1024 / 1024).toFixed(1) + ' MB';
    return Math.max(1, Math.round(bytes / 1024)) + ' KB';
  }
  // A conversation read whole and at rest, as its list entry read just before stood: its time of
  // change, journal position and title; null when the two reads do not agree or it runs.
  function listEntry(list, id) {
    return list && !list.loading && Array.isArray(list.conversations) ? list.conversations.find((c) => c && c.id === id) || null : null;
  }
  function stampOf(entry) {
    return [entry.updatedAtMs, entry.lastEventSequence, entry.title].join('|');
  }
  function readStamp(list, id, history) {
    const entry = listEntry(list, id);
    const h = history || {};
    if (!entry || h.error || h.running || entry.running || typeof entry.lastEventSequence !== 'number' ||
        entry.lastEventSequence !== h.lastEventSequence || entry.title !== h.title) return null;
    return { id, stamp: stampOf(entry) };
  }
  // True only when the list shows the conversation just as it was read.
  function unchangedSince(stamp, list, id) {
    const entry = listEntry(list, id);
    return !!stamp && stamp.id === id && !!entry && !entry.running && stampOf(entry) === stamp.stamp;
  }
  // What of a message's text is drawn: { text, cut, note }.
  function shownContent(content) {
    const text = content === null || content === undefined ? '' : String(content);
    if (text.length * 3 <= SHOWN_BYTES) return { text, cut: false, note: '' };
    const at = cutAtBytes(text, SHOWN_BYTES);
    if (at >= text.length) return { text, cut: false, note: '' };
    return { text: text.slice(0, at), cut: true,
             note: '这条消息很长（共 ' + sizeText(utf8Bytes(text)) + '），这里只显示开头的 ' + sizeText(utf8Bytes(text.slice(0, at))) +
                   '。点「复制全部」可取得完整内容。' };
  }
  function messageHtml(m, i) {
    const steps = pairSteps(m.steps);
    const user = m.role === 'user';
    const shown = shownContent(m.content);
    let html = '<div class="msg ' + (user ? 'user' : 'device') + (m.failed ? ' failed' : '') + '"><div class="who">' + (user ? '你' : '设备') + '</div>';
    (m.attachments || []).forEach((a) => {
      html += '<img class="shot" data-att="' + esc(a.id) + '" alt="' + esc(a.filename) + '" title="' + esc(a.filename) + '">';
    });
    // A cut inside a code block closes it, so the block still draws as code.
    const drawn = shown.cut && !user && ((shown.text.match(/```/g) || []).length % 2) ? shown.text + '\n```' : shown.text;
    html += '<div class="body' + (shown.cut ? ' cut' : '') + '">' + (user ? esc(drawn).replace(/\n/g, '<br>') : mdToHtml(drawn)) +
            (shown.cut ? '…' : '') + '</div>';
    if (shown.cut) html += '<p class="hint cut-note">' + esc(shown.note) + '</p>';
    if (steps.length) {
      const failed = steps.some((st) => st.failed);
      html += '<details class="steps' + (failed ? ' failed' : '') + '"><summary>' + esc(stepSummary(steps)) + '</summary><ol>' +
        steps.map((st) => '<li>' + stepHtml(st) + '</li>').join('') + '</ol></details>';
    }
    if (m.content) html += '<button class="copy" data-i="' + i + '" data-label="' + (shown.cut ? '复制全部' : '复制') + '">' +
                           (shown.cut ? '复制全部' : '复制') + '</button>';
    return html + '</div>';
  }
  // How many of a conversation's last messages are drawn at once when it opens; the earlier
  // ones follow above them.
  const FIRST_DRAWN = 40;

  // What a fresh read of a conversation changes in the view: `shown` is what is drawn ({ id,
  // messages, from: the first message drawn so far }). Only the messages after the ones still
  // the same are drawn again, unless one of those is not drawn yet or another conversation is
  // shown; then all of it is. The view goes to the end of a conversation opened, and of the one
  // shown only when the reader was at its end (`atEnd`).
  function sameMessage(a, b) {
    if (a === b) return true;
    if (!a || !b || a.role !== b.role || a.content !== b.content) return false;
    return JSON.stringify(Object.assign({}, a, { content: '' })) === JSON.stringify(Object.assign({}, b, { content: '' }));
  }
  function chatRedraw(shown, id, messages, atEnd) {
    const before = (shown && shown.messages) || [];
    const same = !!shown && shown.id === id;
    const toEnd = !same || !!atEnd;
    if (!same || !before.length || !messages.length) return { whole: true, keep: 0, toEnd };
    let keep = 0;
    const most = Math.min(before.length, messages.length);
    while (keep < most && sameMessage(before[keep], messages[keep])) keep += 1;
    if (keep < before.length && keep < (shown.from || 0)) return { whole: true, keep: 0, toEnd };
    return { whole: false, keep, toEnd };
  }

  // The live timeline of a running turn after one "chat" event of its conversation.
  function newLive() {
    return { steps: [], round: 0, running: true };
  }
  // The live timeline when the send is answered: the turn's own events may have come first, and
  // then they stand; otherwise a fresh one that counts its rounds from the events alone.
  function liveOnSend(live) {
    return live && live.running && live.started ? live : newLive();
  }
  function applyChatEvent(live, data) {
    live = live || newLive();
    const steps = live.steps.map((st) => Object.assign({}, st));
    let round = live.round;
    const closeAll = () => steps.forEach((st) => { st.done = true; });
    if (data.type === 'started') return Object.assign(newLive(), { started: true });
    if (data.type === 'done' || data.type === 'error') return { steps: [], round: 0, running: false };
    if (data.type === 'step') {
      if (data.phase === 'tool') {
        closeAll();
        steps.push({ kind: 'tool', label: data.detail, target: data.target, arguments: data.arguments, done: false });
      } else if (data.phase === 'tool_done') {
        for (let i = steps.length - 1; i >= 0; i--) {
          if (!steps[i].done) {
            steps[i].done = true;
            Object.assign(steps[i], endOf(data));
            if (typeof data.linesAdded === 'number') {
              steps[i].linesAdded = data.linesAdded;
              steps[i].linesRemoved = typeof data.linesRemoved === 'number' ? data.linesRemoved : 0;
            }
            break;
          }
        }
      } else if (data.phase === 'thinking') {
        closeAll();
        round += 1;
      }
    }
    return { steps: steps, round: round, running: live.running, started: !!live.started };
  }
  // The notice of an eviction: the removed conversation by its title when the event names it,
  // and the bound that took it: the limit of conversations takes an empty one first, else the
  // one created earliest; the store's size the least recently updated.
  function evictionText(data) {
    data = data || {};
    let title = typeof data.title === 'string' ? data.title.trim() : '';
    if (!title) return data.content ? String(data.content) : '已自动删除一个会话';
    if (title.length > 40) title = title.slice(0, 40) + '…';
    if (data.reason === 'size') return '为控制会话存储的大小，已自动删除最久未更新的会话「' + title + '」。';
    if (data.reason === 'count') {
      return '本机最多保留 ' + MAX_CONVERSATIONS + ' 个会话，已自动删除' + (data.blank ? '空白会话「' : '最早创建的会话「') + title + '」。';
    }
    return '已自动删除会话「' + title + '」。';
  }
  // The store keeps this many conversations; a new one beyond it removes one (the core's rule).
  const MAX_CONVERSATIONS = 50;
  // What a new conversation would remove, from "chat.list" (newest first, as the core keeps them):
  // null while there is room. The oldest idle conversation goes, an empty one before any other;
  // `isBlank(id)` says (or promises) whether one is empty. The answer is { id, title, blank }.
  async function evictionCandidate(conversations, isBlank) {
    const list = conversations || [];
    if (list.length < MAX_CONVERSATIONS) return null;
    const idle = list.filter((c) => c && !c.running).reverse();
    for (const c of idle) {
      // Only one still untitled can be empty: the first message names a conversation.
      if (c.title === '新会话' && (await isBlank(c.id))) return { id: c.id, title: c.title, blank: true };
    }
    return idle.length ? { id: idle[0].id, title: idle[0].title, blank: false } : null;
  }
  function shortTitle(title) {
    let t = typeof title === 'string' ? title.trim() : '';
    if (t.length > 40) t = t.slice(0, 40) + '…';
    return t;
  }
  // The question before 新会话 removes a conversation that holds messages.
  function evictionQuestion(victim, messageCount) {
    const count = typeof messageCount === 'number' && messageCount > 0 ? '（' + messageCount + ' 条消息）' : '';
    return '本机最多保留 ' + MAX_CONVERSATIONS + ' 个会话。新建会话会删除最早创建的会话「' + (shortTitle(victim && victim.title) || '未命名') +
           '」' + count + '及其图片，删除后无法恢复。';
  }
  // The question before 删除 in the conversation list removes one that holds messages, or one
  // whose messages could not be read.
  function deletionQuestion(entry, messageCount) {
    const count = typeof messageCount === 'number' && messageCount > 0 ? '（' + messageCount + ' 条消息）' : '';
    return '删除会话「' + (shortTitle(entry && entry.title) || '未命名') + '」' + count + '及其图片？删除后无法恢复。';
  }
  // A removal the core announced, as the window lists it afterwards.
  function removalEntry(data, atMs) {
    data = data || {};
    return { id: String(data.conversationId || ''), title: shortTitle(data.title), at: formatDateTime(atMs).slice(5, 16),
             text: evictionText(data) };
  }
  // The removal notice lists this many of the newest removals and counts the others.
  const NOTICE_ROWS = 3;
  function noticeRows(rows, more, entry) {
    const all = [entry].concat(rows || []);
    return { rows: all.slice(0, NOTICE_ROWS), more: (more || 0) + Math.max(0, all.length - NOTICE_ROWS) };
  }
  function moreRemovalsLine(more) {
    return '另有 ' + more + ' 个会话被自动删除，见「对话记录」';
  }
  function removalLine(entry) {
    return entry.at + ' 自动删除了会话「' + (entry.title || '未命名') + '」';
  }
  // The core's refusal of a send that would remove an older conversation for the store's size:
  // the window asks, and sends again once the user agreed.
  const SIZE_EVICTION_ASK = '为控制会话存储的大小，发送这条消息会删除';
  function asksSizeEviction(error) {
    return typeof error === 'string' && error.startsWith(SIZE_EVICTION_ASK);
  }
  // Why a send does not go out: null when it may, '' when there is nothing to send (no word
  // needed), else what to tell the user.
  function sendRefusal(text, attachmentCount, running, attaching) {
    if (!String(text || '').trim() && !attachmentCount && !attaching) return '';
    if (running) return '上一轮还在进行：等它结束，或点「停止」后再发送';
    if (attaching) return '图片还在添加：添加完成后再发送';
    return null;
  }
  function thinkingLine(round) {
    return round >= 2 ? '设备正在思考…（第 ' + round + ' 轮）' : '设备正在思考…';
  }

  // The element that scrolls `el` into view: the nearest one, itself or above, whose content
  // may scroll; `styleOf` is getComputedStyle.
  function scrollerOf(el, styleOf) {
    for (let e = el; e; e = e.parentElement) {
      const o = styleOf(e).overflowY;
      if (o === 'auto' || o === 'scroll') return e;
    }
    return null;
  }

  // Markdown to HTML, safe by construction: everything is escaped before markup is added, and
  // only http and https links are made.
  function mdToHtml(raw) {
    const blocks = [];
    // The placeholders use characters the text cannot hold, so no word of the text is taken
    // for one.
    let text = (raw === null || raw === undefined ? '' : String(raw)).replace(/[\uE000\uE001]/g, '');
    text = text.replace(/```[A-Za-z0-9_+\-]*\n?([\s\S]*?)```/g, (m, code) => {
      blocks.push('<pre><code>' + esc(code.replace(/\n$/, '')) + '</code></pre>');
      return ' \uE000' + (blocks.length - 1) + '\uE001 ';
    });
    text = esc(text);
    text = text.replace(/`([^`\n]+)`/g, '<code>$1</code>');
    text = text.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
    text = text.replace(/(^|[^*])\*([^*\n]+)\*/g, '$1<em>$2</em>');
    text = text.replace(/\[([^\]\n]+)\]\((https?:\/\/[^\s)"<>]+)\)/g,
                        '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>');
    const out = [];
    let list = null;
    const closeList = () => {
      if (list) out.push('</' + list + '>');
      list = null;
    };
    text.split('\n').forEach((line) => {
      let m;
      if (/^\s*\uE000\d+\uE001\s*$/.test(line)) {
        closeList();
        out.push(line.trim());
      } else if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) {
        closeList();
        const level = m[1].length + 2;
        out.push('<h' + level + '>' + m[2] + '</h' + level + '>');
      } else if ((m = /^\s*[-*+]\s+(.*)$/.exec(line))) {
        if (list !== 'ul') { closeList(); out.push('<ul>'); list = 'ul'; }
        out.push('<li>' + m[1] + '</li>');
      } else if ((m = /^\s*\d+[.)]\s+(.*)$/.exec(line))) {
        if (list !== 'ol') { closeList(); out.push('<ol>'); list = 'ol'; }
        out.push('<li>' + m[1] + '</li>');
      } else if (line.trim() === '') {
        closeList();
      } else {
        closeList();
        out.push('<p>' + line + '</p>');
      }
    });
    closeList();
    return out.join('\n').replace(/\uE000(\d+)\uE001/g, (m, k) => blocks[Number(k)] || '');
  }

  // ---- market -----------------------------------------------------------------------------
  const APP_KIND_LABEL = { PROCESS_APP: '独立进程应用', CAPABILITY_PACK: '能力插件', EXTENSION: '扩展插件', GAME_ADAPTER: '扩展插件' };
  const MARKET_HINT = '在线包从官方 HTTPS 地址下载并校验 SHA-256；离线包使用同一套清单、路径和原子替换检查。';
  function appKindLabel(app) {
    app = app || {};
    let label = APP_KIND_LABEL[app.kind] || app.kind || '';
    if (app.kind === 'CAPABILITY_PACK' && app.execution !== undefined && app.execution !== null) {
      label += app.execution === 'hosted' ? ' · 托管' : ' · 声明式';
    }
    return label;
  }
  function sizeMb(bytes) {
    return Math.max(1, Math.round((Number(bytes) || 0) / 1024 / 1024));
  }
  function catalogButton(app, installing) {
    const current = !!(app.installed && !app.updateAvailable && app.active);
    let text;
    if (current) text = '已安装 v' + (app.installedVersion || app.version);
    else if (app.updateAvailable) text = '更新到 v' + app.version;
    else if (app.installed) text = '重新安装并启动';
    else text = '安装到本机';
    return { text: text, disabled: current || !!installing };
  }
  // What a "market" event does: the status line (null: unchanged), a toast and whether it reloads.
  function marketStage(data) {
    data = data || {};
    switch (data.installStage) {
      case 'downloading': return { line: '正在由 Vodevuva 下载并校验应用包…' };
      case 'verifying': return { line: '正在检查并安装本地应用包（离线包只做清单、路径和原子替换检查；文件校验和只说明包完整，不能证明来源）…' };
      case 'completed': return { line: '安装完成。在线包和游戏连接均由本机直接处理。', toast: '应用安装完成', reload: true };
      case 'failed':
        return { line: '安装失败：' + (data.installError || '未知错误'), toast: data.installError || '应用安装失败', bad: true, reload: true, quiet: true };
      case 'changed': return { line: null, reload: true, quiet: true };
      default: return null;
    }
  }

  // ---- device views -----------------------------------------------------------------------
  const PERMISSIONS = [
    ['READ_ONLY', 'READ_ONLY — 只读'], ['READ_WRITE', 'READ_WRITE — 可读写文件'],
    ['EXECUTE', 'EXECUTE — 可读写并执行命令'], ['FULL', 'FULL — 工作区内不受限'],
  ];
  // The largest image a conversation takes, decoded (the core's attachment store says the same).
  const MAX_ATTACHMENT_BYTES = 20 * 1024 * 1024;
  const RUNTIME_TEXT = { AVAILABLE: '可用', ENGINE_MISSING: '未安装', HOST_MISSING: 'Browser Host 缺失', INSTALLING: '安装中…', UNSUPPORTED: '当前平台暂不支持',
                         CHECKING: '检测中…' };

  // The page is Chinese: dates as year-month-day and a 24-hour clock, whatever the system locale.
  function formatCheckTime(ms) {
    return formatDateTime(ms).slice(0, 16);
  }
  function formatDateTime(ms) {
    const d = new Date(ms);
    const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' +
           p(d.getMinutes()) + ':' + p(d.getSeconds());
  }
  function updateView(info, statusVersion) {
    info = info || {};
    const checked = !!info.lastCheckMs;
    const v = {
      available: !!info.available,
      current: info.currentVersion || statusVersion || '—',
      latest: info.latestVersion || (checked ? '—' : '尚未检查'),
      lastCheck: checked ? formatCheckTime(info.lastCheckMs) : '尚未检查',
      notes: '',
      showInstall: !!(info.available && info.downloadUrl && info.sha256),
      showDownload: !!(info.available && info.downloadUrl && !info.sha256),
      installDisabled: false,
    };
    if (info.error) v.notes = '检查失败：' + info.error;
    else if (info.available) {
      v.notes = (info.mandatory ? '【建议尽快更新】' : '') + '发现新版本 ' + info.latestVersion +
                (info.publishedAt ? '（' + info.publishedAt + '）' : '') + (info.notes ? '：' + info.notes : '');
    } else if (checked) v.notes = '已是最新版本。';
    // Handed over to once and refused: it is not offered again.
    if (!info.error && info.available && info.refused) {
      v.notes = '版本 ' + info.latestVersion + ' 已于 ' + formatDateTime(info.refused.atMs) + ' 安装后被拒绝：' +
                (info.refused.reason || '未知原因') + '（当前版本未被改动）';
      v.showInstall = false;
    }
    if (info.installStage === 'downloading') {
      v.notes = '正在下载并校验 ' + info.latestVersion + '…';
      v.installDisabled = true;
    } else if (info.installStage === 'restarting') {
      v.notes = '更新包已校验通过，正在换装并重启…';
      v.installDisabled = true;
    } else if (info.installStage === 'failed') {
      v.notes = '更新失败：' + (info.installError || '未知原因') + '（当前版本未被改动）';
      v.installDisabled = false;
    }
    return v;
  }
  // A "delegatedTask" event applied to the task list of the last status: the task replaces the
  // one with its id, or comes last; the removed ids go.
  function applyTaskChange(tasks, change) {
    const removed = new Set((change && change.removed) || []);
    const task = change && change.task;
    const out = (tasks || []).filter((t) => !(t.delegated && removed.has(t.taskId)));
    if (!task || removed.has(task.taskId)) return out;
    const at = out.findIndex((t) => t.delegated && t.taskId === task.taskId);
    if (at >= 0) out[at] = task;
    else out.push(task);
    return out;
  }
  // The status lists only the newest tasks; `taskCount` counts them all. A delegated change
  // moves that count by what it added or removed.
  function taskTotal(s) {
    const listed = ((s && s.tasks) || []).length;
    return s && typeof s.taskCount === 'number' ? Math.max(s.taskCount, listed) : listed;
  }
  function applyTaskChangeToStatus(s, change) {
    const before = ((s && s.tasks) || []).length;
    const tasks = applyTaskChange(s && s.tasks, change);
    const out = { tasks };
    if (s && typeof s.taskCount === 'number') out.taskCount = Math.max(tasks.length, s.taskCount + tasks.length - before);
    return out;
  }
  function runtimeView(info) {
    info = info || {};
    return {
      state: RUNTIME_TEXT[info.code] || info.code || '未知',
      version: info.version || '—',
      host: info.browserHostPresent ? '已随 Vodevuva 安装' : '未找到',
      message: info.message || '',
      showInstall: !info.runtimeAvailable && info.code !== 'UNSUPPORTED' && info.code !== 'CHECKING',
      busy: !!info.installing,
    };
  }

  return { STATE_TEXT, esc, deviceAiOn, defaultTab, linkProblem, badgeFor, DISCONNECTED_BADGE, coreBannerFor, overviewValues, nudgeFor,
           showsOnboarding, settingsBlock, apiKeyHint, activeConnectionMode, connectionReady, CONNECTION_NAME, SOURCE_HINT, formatTokenWindow, modelCapabilityTags,
           modelSaveParams, modelSavedText, DEFAULT_GATEWAY_URL, gatewayFieldValue, gatewaySaveParams, deviceSaveParams, STEP_VERBS, stepLabel, stepDelta, stepExit, commandOf, pairSteps, stepMark, stepError, stepSummary, stepHtml, SHOWN_BYTES, shownContent, readStamp, unchangedSince, messageHtml, FIRST_DRAWN, chatRedraw, newLive, liveOnSend, applyChatEvent, evictionText, MAX_CONVERSATIONS, evictionCandidate, evictionQuestion, deletionQuestion, removalEntry, NOTICE_ROWS, noticeRows, moreRemovalsLine, removalLine, asksSizeEviction, sendRefusal, thinkingLine, scrollerOf,
           mdToHtml, APP_KIND_LABEL, MARKET_HINT, appKindLabel, sizeMb, catalogButton, marketStage, PERMISSIONS, RUNTIME_TEXT,
           MAX_ATTACHMENT_BYTES,
           formatCheckTime, formatDateTime, updateView, runtimeView, applyTaskChange, taskTotal, applyTaskChangeToStatus };
});
