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
    return { look: 'off', text: STATE_TEXT[s.state] || s.state || '离线', sub: '' };
  }

  const DISCONNECTED_BADGE = { look: 'off', text: '核心已断开', sub: '' };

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
    return {
      state: STATE_TEXT[s.state] || s.state || '—',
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

  // The set-up reminder for a status, or null; `dismissed` is the key the user put off.
  function nudgeFor(s, dismissed) {
    s = s || {};
    let n = null;
    if (s.state === 'REJECTED') {
      n = { key: 'rejected', title: '网关拒绝了这台设备', text: '令牌可能已失效或被吊销。重新用账号登录，或换一个网关令牌。', button: '去接入', tab: 'connect' };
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

  return { STATE_TEXT, esc, deviceAiOn, defaultTab, badgeFor, DISCONNECTED_BADGE, overviewValues, nudgeFor };
});
