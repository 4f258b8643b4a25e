// The page's other views: connection and model, tasks, market, workspaces, capabilities,
// settings, updates and logs; then the page's start.
(function () {
  'use strict';
  const F = window.QmFrame;
  const { L, $, esc, call, listeners, loaders, statusHooks, toast, fail, busy, show, selectTab, refreshStatus, renderStatus } = F;

  // ---- connection views -------------------------------------------------------------------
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
      $('modelApiKey').placeholder = m.apiKeySet ? '••••••••••••　（已保存，留空则不修改）' : '尚未设置';
      if (m.apiKeySet) keyNote = '';
      $('apiKeyHint').textContent = m.apiKeySet ? '已保存（留空则保持不变）' : keyNote || '未设置';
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

  // ---- market view ------------------------------------------------------------------------
  function marketLine(text) { $('mkStatus').textContent = text; }
  function marketLifecycle(method, params, busyText, doneText) {
    marketLine(busyText);
    return call(method, params).then(() => { loadMarket(); toast(doneText); }, fail)
      .finally(() => marketLine(L.MARKET_HINT));
  }
  function loadInstalledApps() {
    return call('market.installed').then((r) => {
      if (r && r.notice) marketLine(r.notice);
      const apps = (r && r.apps) || [];
      const box = $('mkInstalled');
      if (!apps.length) { box.innerHTML = '<p class="muted">尚未安装任何应用。</p>'; return; }
      box.innerHTML = '';
      apps.forEach((a) => {
        const name = a.displayName || a.id;
        const row = document.createElement('div');
        row.className = 'app';
        row.innerHTML = '<div><b>' + esc(name) + '</b> ' +
          (a.disabled ? '<span class="tag">已禁用</span>' : a.active ? '<span class="tag good">RUNNING</span>' : '<span class="tag bad">STOPPED</span>') +
          ' <span class="tag">v' + esc(a.version || '—') + '</span></div><div class="muted">' + esc(a.id) + ' · ' + esc(L.appKindLabel(a)) +
          (a.host ? ' · 宿主 ' + esc(a.host) : '') + '</div>' +
          (a.canRollback ? '<div class="muted">可回滚到 v' + esc(a.previousVersion) + '</div>' : '') + '<div class="row"></div>';
        const buttons = row.querySelector('.row');
        const add = (text, fn, cls) => {
          const b = document.createElement('button');
          b.textContent = text;
          if (cls) b.className = cls;
          b.addEventListener('click', () => fn(b));
          buttons.appendChild(b);
          return b;
        };
        if (a.disabled) add('启用', () => marketLifecycle('market.setEnabled', { appId: a.id, enabled: true }, '正在启用应用…', '已启用'));
        else add('禁用', () => marketLifecycle('market.setEnabled', { appId: a.id, enabled: false }, '正在停止并禁用应用…', '已禁用'));
        if (a.canRollback) {
          add('回滚到 v' + a.previousVersion, () => marketLifecycle('market.rollback', { appId: a.id }, '正在切换到上一版本…', '已回滚到 v' + a.previousVersion));
        }
        let armed = null;
        add('卸载', (b) => {
          if (armed) {
            clearTimeout(armed);
            armed = null;
            marketLifecycle('market.uninstall', { appId: a.id }, '正在停止并卸载应用…', '已卸载');
            return;
          }
          b.textContent = '确认卸载';
          b.classList.add('danger');
          marketLine('再次点击将删除「' + name + '」及其保留的上一版本。');
          armed = setTimeout(() => {
            armed = null;
            b.textContent = '卸载';
            b.classList.remove('danger');
            marketLine(L.MARKET_HINT);
          }, 5000);
        });
        box.appendChild(row);
      });
    }, (e) => { $('mkInstalled').textContent = '读取本机应用失败：' + e; });
  }
  function loadCatalog() {
    return call('market.catalog').then((r) => {
      r = r || {};
      const apps = r.apps || [];
      const box = $('mkCatalog');
      if (!apps.length) { box.innerHTML = '<p class="muted">在线目录暂时没有应用。</p>'; return; }
      box.innerHTML = '';
      apps.forEach((a) => {
        const row = document.createElement('div');
        row.className = 'app';
        const deps = Array.isArray(a.dependencies) && a.dependencies.length ? ' · 依赖 ' + a.dependencies.join(', ') : '';
        row.innerHTML = '<div><b>' + esc(a.displayName || a.id) + '</b> ' + (a.official ? '<span class="tag good">OFFICIAL</span> ' : '') +
          '<span class="tag">v' + esc(a.version) + '</span></div><p>' + esc(a.description || a.summary) + '</p><div class="muted">' +
          esc(L.appKindLabel(a)) + ' · ' + L.sizeMb(a.size) + ' MB' + esc(deps) + '</div>';
        const state = L.catalogButton(a, r.installing);
        const b = document.createElement('button');
        b.className = 'primary';
        b.textContent = state.text;
        b.disabled = state.disabled;
        b.addEventListener('click', () => {
          b.disabled = true;
          marketLine('正在由 Vodevuva 下载并校验应用包…');
          call('market.install', { appId: a.id }).then(() => toast('本机安装已开始'), (e) => { b.disabled = false; fail(e); });
        });
        row.appendChild(b);
        box.appendChild(row);
      });
    }, (e) => {
      const box = $('mkCatalog');
      box.textContent = '在线目录读取失败：' + e;
      box.appendChild(document.createElement('br'));
      box.appendChild(document.createTextNode('仍可使用本地 ZIP 离线安装。'));
    });
  }
  function loadMarket() {
    return loadInstalledApps().then(loadCatalog);
  }

  // ---- device views -----------------------------------------------------------------------
  function permissionOptions(selected) {
    return L.PERMISSIONS.map(([v, t]) => '<option value="' + v + '"' + (v === selected ? ' selected' : '') + '>' + esc(t) + '</option>').join('');
  }
  function loadWorkspaces() {
    return call('workspaces.list').then((r) => {
      const list = (r && r.workspaces) || [];
      const box = $('wsList');
      if (!list.length) { box.innerHTML = '<p class="muted">还没有工作区，文件与命令能力当前全部拒绝执行。</p>'; return; }
      box.innerHTML = list.map((w) => '<div class="ws"><div><b>' + esc(w.label) + '</b> <span class="tag">' + esc(w.id) + '</span></div>' +
        '<div class="muted mono">' + esc(w.hostPath) + '</div><div class="row"><select data-ws="' + esc(w.id) + '">' +
        permissionOptions(w.permission) + '</select><button data-rm="' + esc(w.id) + '">移除</button></div></div>').join('');
      box.querySelectorAll('select[data-ws]').forEach((sel) => sel.addEventListener('change', () => {
        call('workspaces.setPermission', { id: sel.dataset.ws, permission: sel.value }).then(() => toast('权限已更新'), (e) => {
          fail(e);
          loadWorkspaces();
        });
      }));
      box.querySelectorAll('[data-rm]').forEach((b) => b.addEventListener('click', () => {
        call('workspaces.remove', { id: b.dataset.rm }).then(() => { loadWorkspaces(); toast('已移除'); }, fail);
      }));
    }, fail);
  }
  function loadCaps() {
    return call('capabilities.list').then((r) => {
      const list = (r && r.capabilities) || [];
      const box = $('capsList');
      if (!list.length) { box.innerHTML = '<p class="muted">此设备还没有注册任何能力。</p>'; return; }
      box.innerHTML = list.map((c, i) => '<div class="cap"><div><b>' + esc(c.displayName || c.name) + '</b> <span class="tag">' + esc(c.scope) +
        '</span><p class="muted">' + esc(c.description || c.name) + '</p></div><input type="checkbox" class="switch" data-i="' + i + '"' +
        (c.enabled ? ' checked' : '') + '></div>').join('');
      box.querySelectorAll('input.switch').forEach((sw) => sw.addEventListener('change', () => {
        const c = list[Number(sw.dataset.i)];
        const enabled = sw.checked;
        call('capability.setEnabled', { capabilityId: c.capabilityId, enabled }).then(() => toast(enabled ? '能力已启用' : '能力已关闭'), (e) => {
          sw.checked = !enabled;
          fail(e);
        });
      }));
    }, fail);
  }
  let updateInfo = {};
  function renderUpdate(info) {
    updateInfo = info || {};
    const v = L.updateView(updateInfo, F.state.version);
    show('settingsDot', v.available);
    $('upCurrent').textContent = v.current;
    $('upLatest').textContent = v.latest;
    $('upLast').textContent = v.lastCheck;
    $('upNotes').textContent = v.notes;
    show('upInstall', v.showInstall);
    show('upDownload', v.showDownload);
    $('upInstall').disabled = v.installDisabled;
  }
  function loadUpdate() { return call('updates.get').then(renderUpdate, fail); }
  let browserRuntimeInfo = {};
  function renderBrowserRuntime(info) {
    browserRuntimeInfo = info || {};
    const v = L.runtimeView(browserRuntimeInfo);
    $('rtState').textContent = v.state;
    $('rtVersion').textContent = v.version;
    $('rtHost').textContent = v.host;
    $('rtMessage').textContent = v.message;
    show('rtInstall', v.showInstall);
    $('rtInstall').disabled = v.busy;
    $('rtRecheck').disabled = v.busy;
  }
  function loadBrowserRuntime() { return call('browser.runtime.get').then(renderBrowserRuntime, fail); }
  function loadLogs(quiet) {
    return call('logs.tail', { count: 200 }).then((r) => {
      const lines = (r && r.lines) || [];
      const box = $('logBox');
      box.textContent = lines.length ? lines.join('\n') : '（暂无日志）';
      box.scrollTop = box.scrollHeight;
    }, quiet ? () => {} : fail);
  }

  loaders.connect = () => { loadSettings(); loadModel(); };
  loaders.settings = () => { loadSettings(); loadBrowserRuntime(); };
  loaders.caps = loadCaps;
  loaders.market = loadMarket;
  loaders.workspaces = loadWorkspaces;
  loaders.logs = () => loadLogs(false);
  loaders.logsPoll = () => loadLogs(true);

  statusHooks.push((s) => {
    renderModelCapabilities(s.modelCapabilities);
    show('modelCard', L.deviceAiOn(s));
    show('taskFold', s.connection !== 'STANDALONE');
    renderTasks(s);
    renderConnectionView(s);
  });
  listeners.delegatedTask = (d) => {
    Object.assign(F.state, L.applyTaskChangeToStatus(F.state, d));
    renderTasks(F.state);
  };
  listeners.update = renderUpdate;
  listeners.browserRuntime = (d) => {
    renderBrowserRuntime(d);
    if (d.code === 'AVAILABLE') toast('隔离浏览器运行时已就绪');
  };
  listeners.market = (d) => {
    const stage = L.marketStage(d);
    if (!stage) return;
    if (stage.line !== null) marketLine(stage.line);
    if (stage.toast) toast(stage.toast, stage.bad);
    if (stage.reload) loadMarket().catch(stage.quiet ? () => {} : fail);
  };

  // ---- wiring of the views ----------------------------------------------------------------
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
    busy($('obStart'), call('model.save', { source: 'REMOTE_API', baseUrl: $('obBaseUrl').value, model: $('obModel').value, apiKey: $('obApiKey').value })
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
  $('stSave').addEventListener('click', () => {
    const params = L.deviceSaveParams({ name: $('stName').value, description: $('stDescription').value }, settingsState);
    if (!params) { toast('没有改动'); return; }
    busy($('stSave'), call('settings.save', params).then(() => {
      toast('已保存，正在重连');
      reloadForms();
      refreshStatus();
    }, fail));
  });
  $('mkStatus').textContent = L.MARKET_HINT;
  $('mkRefresh').addEventListener('click', () => {
    call('plugins.rescan').then(loadMarket).then(() => toast('在线目录与本机应用已刷新'), fail);
  });
  $('mkOffline').addEventListener('click', () => {
    call('market.selectOffline').then((r) => {
      if (r && r.canceled) return;
      marketLine('正在检查并安装本地应用包（离线包只做清单、路径和原子替换检查；文件校验和只说明包完整，不能证明来源）…');
      toast('离线包安装已开始');
    }, fail);
  });
  $('mkIntro').addEventListener('click', () => {
    call('openExternal', { url: 'https://www.quenmark.com/game?view=market' }).catch(fail);
  });
  $('wsPermission').innerHTML = permissionOptions('READ_WRITE');
  $('wsAdd').addEventListener('click', () => {
    busy($('wsAdd'), call('workspaces.add', { path: $('wsPath').value, label: $('wsLabel').value, permission: $('wsPermission').value })
      .then(() => {
        $('wsPath').value = '';
        $('wsLabel').value = '';
        toast('工作区已添加');
        loadWorkspaces();
      }, fail));
  });
  $('upCheck').addEventListener('click', () => {
    const b = $('upCheck');
    b.disabled = true;
    b.textContent = '检查中…';
    call('updates.check').then((u) => {
      renderUpdate(u);
      if (u && u.error) toast('检查失败：' + u.error, true);
      else if (u && u.available) toast('发现新版本 ' + u.latestVersion);
      else toast('已是最新版本');
    }, fail).finally(() => {
      b.disabled = false;
      b.textContent = '检查更新';
    });
  });
  $('upInstall').addEventListener('click', () => {
    if (!updateInfo.available) return;
    const b = $('upInstall');
    b.disabled = true;
    call('updates.install').then(() => toast('正在下载更新…'), (e) => { b.disabled = false; fail(e); });
  });
  $('upDownload').addEventListener('click', () => {
    call('openExternal', { url: updateInfo.downloadUrl }).catch(fail);
  });
  $('rtInstall').addEventListener('click', () => {
    const b = $('rtInstall');
    b.disabled = true;
    call('browser.runtime.install').then(() => {
      renderBrowserRuntime(Object.assign({}, browserRuntimeInfo, { code: 'INSTALLING', installing: true,
                                                                   message: '正在安装发行版的 chromium 软件包…' }));
      toast('浏览器运行时安装已开始');
    }, (e) => { b.disabled = false; fail(e); });
  });
  $('rtRecheck').addEventListener('click', loadBrowserRuntime);
  // No installer is downloaded here: the distribution's package is installed by hand.
  $('rtOffline').addEventListener('click', () => show('rtManual', true));

  window.qmPage = { call, selectTab, loadChat: F.chat.loadChat, sendChat: F.chat.sendChat, toast, fail, refreshStatus, renderStatus,
                    listeners, loaders, statusHooks, get state() { return F.state; }, get currentTab() { return F.currentTab; },
                    get conversationId() { return F.chat.conversationId; } };

  // ---- start ------------------------------------------------------------------------------
  function start() {
    call('ui.hello', { client: 'webkitgtk-shell' }).catch(() => {});
    refreshStatus().then(() => {
      if (F.state.configured) selectTab(L.defaultTab(F.state));
    });
    call('updates.get').then((u) => renderUpdate(u || {}), () => {});
    setInterval(() => {
      // A hidden window rests; it catches up when shown again.
      if (document.hidden) return;
      refreshStatus();
      if (F.currentTab === 'logs' && loaders.logsPoll) loaders.logsPoll();
    }, 2000);
  }
  function rest() {
    document.body.classList.toggle('resting', document.hidden);
    if (!document.hidden) refreshStatus();
  }
  document.addEventListener('visibilitychange', rest);
  window.addEventListener('DOMContentLoaded', start);
  if (document.readyState !== 'loading') start();
})();
