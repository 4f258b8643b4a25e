// The connection views: onboarding, the way in (account, own gateway or single node), the
// model and the tasks.
(function () {
  'use strict';
  const F = window.QmFrame;
  const { L, $, esc, call, listeners, loaders, statusHooks, toast, fail, busy, selectTab, refreshStatus, show } = F;

  let settingsState = {};
  let changingConnection = false;
  let selectedConnectionMode = null;
  const acctState = {};

  function accountPanelHtml(p) {
    return '<div class="tabs"><button class="tab active" id="' + p + 'TabLogin">账号密码登录</button>' +
      '<button class="tab" id="' + p + 'TabRegister">注册新账号</button></div>' +
      '<div id="' + p + 'Login">' +
      '<label>邮箱<input id="' + p + 'Email" type="email" placeholder="you@example.com"></label>' +
      '<label>密码<input id="' + p + 'Password" type="password" placeholder="账号密码"></label>' +
      '<button class="primary" id="' + p + 'LoginBtn">登录并接入</button><p class="hint" id="' + p + 'LoginHint"></p>' +
      '<div class="divider"><span>或</span></div><button class="link" id="' + p + 'BrowserBtn">用浏览器登录</button></div>' +
      '<div id="' + p + 'Register" class="hidden">' +
      '<label>邮箱<input id="' + p + 'RegEmail" type="email" placeholder="you@example.com"></label>' +
      '<label>邮箱验证码<span class="row"><input id="' + p + 'RegCode" placeholder="6 位验证码"><button id="' + p + 'CodeBtn">获取验证码</button></span></label>' +
      '<label>昵称（可留空）<input id="' + p + 'RegName" placeholder="显示名称"></label>' +
      '<label>密码<input id="' + p + 'RegPassword" type="password" placeholder="设置密码"></label>' +
      '<button class="primary" id="' + p + 'RegisterBtn">注册并接入</button><p class="hint" id="' + p + 'RegHint"></p></div>';
  }
  function afterSignIn() {
    changingConnection = false;
    selectedConnectionMode = null;
    refreshStatus();
    reloadForms();
  }
  function wireAccountPanel(p) {
    $(p === 'ob' ? 'obAccount' : 'cnAccount').innerHTML = accountPanelHtml(p);
    acctState[p] = { verificationId: '', timer: null };
    const tab = (login) => {
      $(p + 'TabLogin').classList.toggle('active', login);
      $(p + 'TabRegister').classList.toggle('active', !login);
      show(p + 'Login', login);
      show(p + 'Register', !login);
    };
    $(p + 'TabLogin').addEventListener('click', () => tab(true));
    $(p + 'TabRegister').addEventListener('click', () => tab(false));
    $(p + 'LoginBtn').addEventListener('click', () => {
      const email = $(p + 'Email').value.trim();
      const password = $(p + 'Password').value;
      const hint = $(p + 'LoginHint');
      if (!email || !password) { hint.textContent = '请输入邮箱和密码'; return; }
      hint.textContent = '登录中…';
      busy($(p + 'LoginBtn'), call('login.password', { email, password }).then((r) => {
        $(p + 'Password').value = '';
        hint.textContent = '';
        toast('登录成功：' + ((r && r.email) || email));
        afterSignIn();
      }, (e) => { hint.textContent = String(e); }));
    });
    $(p + 'BrowserBtn').addEventListener('click', () => doLogin($(p + 'BrowserBtn'), $(p + 'LoginHint')));
    const codeBtn = $(p + 'CodeBtn');
    codeBtn.addEventListener('click', () => {
      const email = $(p + 'RegEmail').value.trim();
      const hint = $(p + 'RegHint');
      if (!email) { hint.textContent = '请先填写邮箱'; return; }
      codeBtn.textContent = '发送中…';
      codeBtn.disabled = true;
      call('account.requestCode', { email }).then((r) => {
        acctState[p].verificationId = (r && r.verificationId) || '';
        hint.textContent = '验证码已发送，请查收邮件。';
        let left = r && typeof r.resendAfterSeconds === 'number' ? r.resendAfterSeconds : 60;
        const tick = () => {
          if (left > 0 && acctState[p].verificationId) {
            codeBtn.textContent = left + 's';
            codeBtn.disabled = true;
            left -= 1;
            acctState[p].timer = setTimeout(tick, 1000);
          } else {
            codeBtn.textContent = '获取验证码';
            codeBtn.disabled = false;
          }
        };
        tick();
      }, (e) => {
        hint.textContent = String(e);
        codeBtn.textContent = '获取验证码';
        codeBtn.disabled = false;
      });
    });
    $(p + 'RegisterBtn').addEventListener('click', () => {
      const email = $(p + 'RegEmail').value.trim();
      const code = $(p + 'RegCode').value.trim();
      const password = $(p + 'RegPassword').value;
      const hint = $(p + 'RegHint');
      const verificationId = acctState[p].verificationId;
      if (!verificationId) { hint.textContent = '请先获取邮箱验证码'; return; }
      if (!email || !password || !code) { hint.textContent = '请填写邮箱、验证码和密码'; return; }
      hint.textContent = '注册中…';
      busy($(p + 'RegisterBtn'), call('account.register', { email, password, code, displayName: $(p + 'RegName').value.trim(), verificationId })
        .then(() => {
          hint.textContent = '注册成功，正在登录…';
          return call('login.password', { email, password });
        })
        .then((r) => {
          $(p + 'RegPassword').value = '';
          acctState[p].verificationId = '';
          toast('注册并登录成功：' + ((r && r.email) || email));
          afterSignIn();
        }, (e) => { hint.textContent = String(e); }));
    });
  }
  // The hint of the browser sign-in under way; the core says whether the browser opened.
  let loginHint = null;
  function doLogin(button, hint) {
    loginHint = hint;
    hint.textContent = '正在打开浏览器…';
    busy(button, call('login').then((r) => {
      toast('登录成功：' + ((r && r.email) || '账号'));
      hint.textContent = '';
      afterSignIn();
    }, (e) => {
      fail(e);
      hint.textContent = '登录未完成：' + e;
    }).finally(() => { if (loginHint === hint) loginHint = null; }));
  }
  listeners.login = (d) => {
    if (!loginHint) return;
    if (d.opened) {
      loginHint.textContent = '已打开浏览器，请在网页中完成授权…';
    } else {
      loginHint.textContent = '无法打开浏览器，请在浏览器中手动打开以下地址完成授权：' + String(d.url || '');
      loginHint.style.wordBreak = 'break-all';
      loginHint.style.userSelect = 'text';
    }
  };

  function renderConnectionView(s) {
    if (!s || s.connection === undefined) return;
    const active = L.activeConnectionMode(s);
    const tab = changingConnection && selectedConnectionMode ? selectedConnectionMode : active;
    const ready = L.connectionReady(s);
    show('connCurrent', ready && !changingConnection);
    show('connChooser', !(ready && !changingConnection));
    show('connCancel', ready);
    $('connName').textContent = L.CONNECTION_NAME[active];
    // A single node connects to nothing: it runs here.
    $('connMark').textContent = active === 'STANDALONE' ? '本机运行中' : '已连接';
    let detail;
    if (active === 'ACCOUNT') detail = s.accountEmail || settingsState.accountEmail || '账号凭据由核心自动管理';
    else if (active === 'MANUAL') detail = s.gatewayUrl || settingsState.gatewayUrl || '';
    else detail = '不连接网关，只使用本机模型与能力';
    $('connDetail').textContent = detail;
    document.querySelectorAll('#connTabs .tab').forEach((b) => b.classList.toggle('active', b.dataset.mode === tab));
    ['ACCOUNT', 'MANUAL', 'STANDALONE'].forEach((m) => show('connBody' + m, m === tab));
    $('cnAccountEmail').textContent = s.accountEmail || settingsState.accountEmail || '—';
  }
  // Every save, from whichever view, is followed by this: the forms show what is saved now.
  function reloadForms() {
    loadSettings();
    loadModel();
  }
  function loadSettings() {
    return call('settings.get').then((st) => {
      settingsState = st || {};
      $('cnGatewayUrl').value = L.gatewayFieldValue(settingsState);
      $('stName').value = settingsState.name || '';
      $('stDescription').value = settingsState.description || '';
      $('modeSelect').value = settingsState.mode || 'LIGHT';
      $('cnTokenMasked').textContent = settingsState.tokenMasked || '未配置';
      $('stToken').textContent = settingsState.tokenMasked || '未配置';
      $('stDataDir').textContent = settingsState.dataDir || '—';
      $('stAccount').textContent = settingsState.accountEmail || '未绑定账号';
      show('modeCard', settingsState.connection !== 'STANDALONE');
      renderConnectionView(F.state);
    }, fail);
  }

  let modelSaved = {};
  // Why the key field is empty, when a save dropped the key.
  let keyNote = '';
  function applySourceView() {
    const standalone = F.state.connection === 'STANDALONE';
    const source = $('modelSource').value;
    show('sourceField', !standalone);
    show('modelManaged', !standalone);
    show('baseUrlField', standalone);
    show('apiKeyField', standalone);
    show('imageField', standalone);
    show('modelNameField', source !== 'GATEWAY_ACCOUNT');
    $('modelNameLabel').textContent = source === 'GATEWAY_SHARED' ? '网关模型 ID' : '模型名称';
    $('sourceHint').textContent = standalone ? '' : L.SOURCE_HINT[source] || '';
  }
  function renderModelCapabilities(c) {
    const tags = L.modelCapabilityTags(c);
    $('modelTags').innerHTML = tags.map((t) => '<span class="tag">' + esc(t) + '</span>').join('');
    show('modelTags', tags.length > 0);
  }
  function loadModel() {
    return call('model.get').then((m) => {
      m = m || {};
      modelSaved = m;
      const standalone = F.state.connection === 'STANDALONE';
      Array.from($('modelSource').options).forEach((o) => {
        const offered = standalone ? o.value === 'REMOTE_API' : o.value !== 'REMOTE_API';
        o.disabled = !offered;
        o.hidden = !offered;
      });
      $('modelSource').value = standalone ? 'REMOTE_API' : (m.source === 'GATEWAY_SHARED' ? 'GATEWAY_SHARED' : 'GATEWAY_ACCOUNT');
      $('modelBaseUrl').value = m.baseUrl || '';
      $('modelName').value = m.model || '';
      $('modelRounds').value = m.maxTaskRounds || 0;
      $('modelImage').checked = !!m.imageSupported;
      $('modelApiKey').placeholder = m.apiKeySet ? '••••••••••••　（已保存，留空则不修改）'
                                                 : m.apiKeyProblem ? '已保存，但现在无法打开' : '尚未设置';
      if (m.apiKeySet) keyNote = '';
      $('apiKeyHint').textContent = L.apiKeyHint(m, keyNote);
      $('modelSub').textContent = standalone ? '单节点模式固定使用你自己的 OpenAI 兼容端点，不依赖任何网关模型。'
                                             : '当前通过网关接入；Vodevuva 不展示模型端点或 API Key。';
      if (m.imageSupported !== undefined) F.chat.applyImageSupport(!!m.imageSupported);
      renderModelCapabilities(m.modelCapabilities || F.state.modelCapabilities);
      applySourceView();
    }, fail);
  }

  function renderTasks(s) {
    const tasks = (s && s.tasks) || [];
    $('taskCount').textContent = String(L.taskTotal(s));
    const box = $('taskList');
    if (!tasks.length) { box.innerHTML = '<p class="muted">当前没有端侧任务。</p>'; return; }
    const style = { RUNNING: 'running', SUCCEEDED: 'good', FAILED: 'bad', CANCELLED: 'bad' };
    box.innerHTML = tasks.slice().reverse().map((t) => {
      let line = esc(t.taskId);
      if (!t.delegated) line += ' · 深度 ' + esc(t.depth) + ' · ' + esc(t.rounds) + ' 轮';
      if (t.elapsedMs !== undefined && t.elapsedMs !== null) line += ' · ' + esc(t.elapsedMs) + 'ms';
      return '<div class="task"><div>' + esc(t.task || '(网关委派任务)') + ' <span class="tag ' + (style[t.state] || '') + '">' +
        esc(t.state) + '</span>' + (t.delegated ? '<span class="tag">网关委派</span>' : '') + '</div><div class="muted">' + line + '</div>' +
        (t.result ? '<div>' + esc(t.result) + '</div>' : '') + (t.error ? '<div class="error-line">' + esc(t.error) + '</div>' : '') +
        (t.state === 'RUNNING' && !t.delegated ? '<button data-cancel="' + esc(t.taskId) + '">取消</button>' : '') + '</div>';
    }).join('');
    box.querySelectorAll('[data-cancel]').forEach((b) => b.addEventListener('click', () => {
      call('task.cancel', { taskId: b.dataset.cancel }).then(() => toast('已请求取消'), fail);
    }));
  }

  loaders.connect = () => { loadSettings(); loadModel(); };

  // Settings the core cannot read: said with the one thing to do, and no save offered that it refuses.
  const SETTINGS_SAVES = ['cnConnect', 'cnStandalone', 'modeSave', 'obConnect', 'obStart'];
  function renderSettingsBlock(s) {
    const b = L.settingsBlock(s);
    show('settingsBlocked', b.shown);
    $('settingsBlockedTitle').textContent = b.savesRefused ? '设置文件无法读取，在能读取之前不保存任何更改' : '设置没有读全';
    $('settingsBlockedText').textContent = b.text;
    show('coreRestart', b.restart);
    SETTINGS_SAVES.forEach((id) => {
      $(id).disabled = b.savesRefused;
      $(id).title = b.savesRefused ? b.text : '';
    });
  }
  $('coreRestart').addEventListener('click', () => busy($('coreRestart'), F.restartCore()));

  statusHooks.push((s) => {
    renderModelCapabilities(s.modelCapabilities);
    show('modelCard', L.deviceAiOn(s));
    show('taskFold', s.connection !== 'STANDALONE');
    renderTasks(s);
    renderConnectionView(s);
    renderSettingsBlock(s);
  });
  listeners.delegatedTask = (d) => {
    Object.assign(F.state, L.applyTaskChangeToStatus(F.state, d));
    renderTasks(F.state);
  };

  wireAccountPanel('ob');
  wireAccountPanel('cn');
  document.querySelectorAll('#obTabs .tab').forEach((b) => b.addEventListener('click', () => {
    document.querySelectorAll('#obTabs .tab').forEach((x) => x.classList.toggle('active', x === b));
    show('obGateway', b.dataset.ob === 'gateway');
    show('obStandalone', b.dataset.ob === 'standalone');
  }));
  $('obGoStandalone').addEventListener('click', () => {
    document.querySelector('#obTabs [data-ob="standalone"]').click();
    $('obStandalone').scrollIntoView({ block: 'start' });
    $('obBaseUrl').focus({ preventScroll: true });
  });
  $('obConnect').addEventListener('click', () => {
    busy($('obConnect'), call('settings.save', { connection: 'GATEWAY', gatewayUrl: $('obGatewayUrl').value, vodevuvaToken: $('obToken').value,
                                                   name: $('obName').value })
      .then(() => { toast('已保存，正在连接'); refreshStatus(); reloadForms(); }, fail));
  });
  $('obStart').addEventListener('click', () => {
    // Both saves or neither: settings the core cannot read refuse the second, so none is begun.
    busy($('obStart'), call('settings.get')
      .then((st) => (st && st.unreadable ? Promise.reject(String(st.unreadable)) : null))
      .then(() => call('model.save', { source: 'REMOTE_API', baseUrl: $('obBaseUrl').value, model: $('obModel').value, apiKey: $('obApiKey').value }))
      .then(() => call('settings.save', { connection: 'STANDALONE' }))
      .then(() => { toast('已进入单节点模式'); refreshStatus().then(() => selectTab('chat')); reloadForms(); }, fail));
  });
  $('connSwitch').addEventListener('click', () => { changingConnection = true; selectedConnectionMode = null; renderConnectionView(F.state); });
  $('connCancel').addEventListener('click', () => { changingConnection = false; selectedConnectionMode = null; renderConnectionView(F.state); });
  document.querySelectorAll('#connTabs .tab').forEach((b) => b.addEventListener('click', () => {
    changingConnection = true;
    selectedConnectionMode = b.dataset.mode;
    renderConnectionView(F.state);
  }));
  const afterConnectionChange = (text) => {
    changingConnection = false;
    selectedConnectionMode = null;
    toast(text);
    refreshStatus();
    reloadForms();
  };
  $('cnConnect').addEventListener('click', () => {
    const params = L.gatewaySaveParams({ gatewayUrl: $('cnGatewayUrl').value, token: $('cnToken').value }, settingsState);
    busy($('cnConnect'), call('settings.save', params).then(() => { $('cnToken').value = ''; afterConnectionChange('已切换到自定义网关'); }, fail));
  });
  $('cnStandalone').addEventListener('click', () => {
    busy($('cnStandalone'), call('settings.save', { connection: 'STANDALONE' }).then(() => afterConnectionChange('已切换到单节点模式'), fail));
  });
  $('modeSave').addEventListener('click', () => {
    busy($('modeSave'), call('settings.save', { mode: $('modeSelect').value }).then(() => {
      toast('运行模式已保存，正在重连');
      reloadForms();
      refreshStatus();
    }, fail));
  });
  $('modelSource').addEventListener('change', applySourceView);
  $('modelSave').addEventListener('click', () => {
    const source = F.state.connection === 'STANDALONE' ? 'REMOTE_API' : $('modelSource').value;
    const form = { rounds: $('modelRounds').value, baseUrl: $('modelBaseUrl').value, model: $('modelName').value,
                   apiKey: $('modelApiKey').value };
    if (source === 'REMOTE_API') form.imageInput = $('modelImage').checked;
    const params = L.modelSaveParams(source, form, modelSaved);
    busy($('modelSave'), call('model.save', params).then((r) => {
      $('modelApiKey').value = '';
      const said = L.modelSavedText(r);
      toast(said.text, said.bad);
      keyNote = said.keyHint;
      reloadForms();
      refreshStatus();
    }, fail));
  });

  F.connect = { loadSettings, reloadForms, get settingsState() { return settingsState; } };
})();
