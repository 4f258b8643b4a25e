// The page's DOM side: the relay to the shell, the frame and every view.
(function () {
  'use strict';
  const L = window.QmLogic;
  const $ = (id) => document.getElementById(id);

  // ---- relay ------------------------------------------------------------------------------
  const pending = new Map();
  let seq = 0;
  function call(method, params) {
    seq += 1;
    const id = String(seq);
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      const text = JSON.stringify({ id, method, params: params || {} });
      try {
        window.webkit.messageHandlers.qm.postMessage(text);
      } catch (e) {
        pending.delete(id);
        reject('与 Vodevuva 核心的连接已断开');
      }
    });
  }
  const listeners = {};
  function onMessage(msg) {
    if (!msg || typeof msg !== 'object') return;
    const handler = msg.event !== undefined ? listeners[msg.event] : undefined;
    if (handler) {
      handler(msg.data || {});
      return;
    }
    const entry = pending.get(msg.id);
    if (!entry) return;
    pending.delete(msg.id);
    if (msg.ok === true) entry.resolve(msg.result);
    else entry.reject(msg.error || '请求失败');
  }
  window.qmShell = {
    receive(text) {
      let msg;
      try { msg = JSON.parse(text); } catch (e) { return; }
      onMessage(msg);
    },
  };

  // ---- frame ------------------------------------------------------------------------------
  let currentTab = 'chat';
  let state = {};
  let nudgeDismissed = null;
  let toastTimer = null;
  function toast(message, bad) {
    const t = $('toast');
    t.textContent = String(message);
    t.className = 'toast show' + (bad ? ' bad' : '');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.className = 'toast'; }, 2800);
  }
  const fail = (e) => toast(e, true);

  function setBadge(b) {
    $('badge').className = 'badge ' + b.look;
    $('badgeText').textContent = b.text;
    $('badgeSub').textContent = b.sub;
    $('badge').title = b.sub;
  }

  const loaders = {};
  function selectTab(tab) {
    if (tab === 'model') tab = 'connect';
    currentTab = tab;
    document.querySelectorAll('nav .nav').forEach((b) => b.classList.toggle('active', b.dataset.tab === tab));
    document.querySelectorAll('.view').forEach((v) => v.classList.toggle('active', v.id === tab));
    const load = loaders[tab];
    if (load) load();
  }

  function renderNudge(s) {
    const n = L.nudgeFor(s, nudgeDismissed);
    const bar = $('nudge');
    if (!n) {
      bar.classList.add('hidden');
      return;
    }
    $('nudgeTitle').textContent = n.title;
    $('nudgeText').textContent = n.text;
    $('nudgeGo').textContent = n.button;
    bar.dataset.key = n.key;
    bar.dataset.tab = n.tab;
    bar.dataset.scroll = n.scrollToModel ? '1' : '';
    bar.classList.remove('hidden');
  }

  const statusHooks = [];
  // The status as last drawn: the same status again (the poll's usual answer) leaves the page
  // untouched, so an idle window does no layout or painting.
  let drawnStatus = '';
  function renderStatus(s) {
    const text = JSON.stringify(s || {});
    if (text === drawnStatus) return;
    drawnStatus = text;
    const wasConfigured = state.configured;
    state = s || {};
    statusHooks.forEach((h) => h(state));
    setBadge(L.badgeFor(state));
    $('onboarding').classList.toggle('hidden', state.configured !== false);
    $('workspace').classList.toggle('hidden', state.configured === false);
    const ai = L.deviceAiOn(state);
    $('navChat').classList.toggle('hidden', !ai);
    if (!ai && currentTab === 'chat') selectTab('connect');
    // The forms were filled before onboarding saved; they show what is saved now.
    else if (wasConfigured === false && state.configured === true && loaders[currentTab]) loaders[currentTab]();
    const ov = L.overviewValues(state);
    $('ovState').textContent = ov.state;
    $('ovConn').textContent = ov.connection;
    $('ovName').textContent = ov.name;
    $('ovAgent').textContent = ov.agentId;
    $('ovMode').textContent = ov.mode;
    $('ovVersion').textContent = ov.version;
    $('ovCaps').textContent = ov.capabilityCount;
    $('ovModel').textContent = ov.model;
    $('ovRounds').textContent = ov.rounds;
    renderNudge(state);
  }
  function refreshStatus() {
    return call('status').then((s) => {
      show('coreBanner', false);
      renderStatus(s);
      coreBack();
    }, () => {});
  }
  // Set while the core is away: the first status after it is a reconnect, and what the window
  // showed of a conversation may be gone with the core that ran it.
  let coreLost = false;
  function coreAway() {
    coreLost = true;
    // No core runs a turn for this window now; a reconnect says whether one still runs.
    if (running) {
      running = false;
      show('chatStopBtn', false);
      renderLive();
    }
  }
  function coreBack() {
    if (!coreLost) return;
    coreLost = false;
    if (conversationId || currentTab === 'chat') loadChat();
    if (!$('chatHistory').classList.contains('hidden')) loadHistory();
  }

  function showCoreBanner(d) {
    drawnStatus = '';
    const b = L.coreBannerFor(d);
    setBadge(b.badge);
    $('coreTitle').textContent = b.title;
    $('coreText').textContent = b.text;
    $('coreHow').textContent = b.how;
    show('coreStart', b.button);
    show('coreBanner', true);
  }
  listeners.status = (s) => {
    show('coreBanner', false);
    renderStatus(s);
    coreBack();
  };
  listeners.disconnected = () => {
    drawnStatus = '';
    setBadge(L.DISCONNECTED_BADGE);
    coreAway();
  };
  listeners.core = (d) => {
    showCoreBanner(d);
    coreAway();
  };

  // ---- wiring -----------------------------------------------------------------------------
  document.querySelectorAll('nav .nav').forEach((b) => b.addEventListener('click', () => selectTab(b.dataset.tab)));
  $('nudgeGo').addEventListener('click', () => {
    const bar = $('nudge');
    bar.classList.add('hidden');
    selectTab(bar.dataset.tab);
    if (bar.dataset.scroll) {
      requestAnimationFrame(() => {
        const card = $('modelCard');
        if (card) card.scrollIntoView({ behavior: 'smooth', block: 'start' });
      });
    }
  });
  $('nudgeLater').addEventListener('click', () => {
    nudgeDismissed = $('nudge').dataset.key;
    $('nudge').classList.add('hidden');
  });
  $('coreStart').addEventListener('click', () => {
    $('coreStart').disabled = true;
    call('shell.startCore').catch(fail).finally(() => { $('coreStart').disabled = false; });
  });
  $('reconnectBtn').addEventListener('click', () => {
    call('reconnect').then(() => toast('正在重连'), fail);
  });


  // ---- helpers ----------------------------------------------------------------------------
  const esc = L.esc;
  // Runs a request with the button disabled meanwhile.
  function busy(button, promise) {
    if (button) button.disabled = true;
    return promise.finally(() => { if (button) button.disabled = false; });
  }
  function show(id, on) { $(id).classList.toggle('hidden', !on); }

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
      renderConnectionView(state);
    }, fail);
  }

  let imageSupported = false;
  let modelSaved = {};
  // Why the key field is empty, when a save dropped the key.
  let keyNote = '';
  function applySourceView() {
    const standalone = state.connection === 'STANDALONE';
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
      const standalone = state.connection === 'STANDALONE';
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
      if (m.imageSupported !== undefined) applyImageSupport(!!m.imageSupported);
      renderModelCapabilities(m.modelCapabilities || state.modelCapabilities);
      applySourceView();
    }, fail);
  }

  // ---- chat view --------------------------------------------------------------------------
  let conversationId = null;
  let running = false;
  let live = L.newLive();
  let pendingAttachments = [];

  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  let historyPoll = null;
  // One search at a time: the tab and a reconnect both ask at start, and two searches that
  // each found nothing would each make a conversation.
  let ensuring = null;
  function findOrMakeConversation() {
    return call('chat.list').then((r) => {
      // Until the store is read whole, neither the newest nor "none" is known.
      if (r && r.loading) return later(500).then(findOrMakeConversation);
      const list = (r && r.conversations) || [];
      if (list.length) return (conversationId = list[0].id);
      // A store that cannot be read is not empty: say why, and make nothing over it.
      if (r && r.unreadable) { toast(r.unreadable, true); return Promise.reject(new Error(r.unreadable)); }
      return call('chat.new').then((n) => (conversationId = n.conversationId));
    });
  }
  function ensureConversation() {
    if (conversationId) return Promise.resolve(conversationId);
    if (!ensuring) {
      const search = findOrMakeConversation();
      ensuring = search;
      const done = () => { if (ensuring === search) ensuring = null; };
      search.then(done, done);
    }
    return ensuring;
  }
  function loadChat() {
    return ensureConversation().then((id) => call('chat.history', { conversationId: id })).then((h) => {
      h = h || {};
      running = !!h.running;
      renderMessages(h.messages || []);
      $('chatTitle').textContent = h.title && h.title !== '新会话' ? h.title : '端侧会话';
      show('chatStopBtn', running);
      if (!running) live = L.newLive();
      renderLive();
    }, () => {});
  }
  function isBlank(id) {
    return call('chat.history', { conversationId: id })
      .then((h) => !!h && !h.error && !h.running && !(h.messages || []).length, () => false);
  }
  function makeConversation() {
    return call('chat.new').then((n) => {
      conversationId = n.conversationId;
      show('chatHistory', false);
      loadChat();
    });
  }
  // Removals the core announced while this page runs, newest first; the one the user agreed to
  // before 新会话 is not announced again.
  const removals = [];
  let agreedRemoval = null;
  const unseenRemovals = [];
  function renderRemoved(entry) {
    if (!$('removedNote').classList.contains('hidden')) unseenRemovals.unshift(entry);
    else unseenRemovals.splice(0, unseenRemovals.length, entry);
    $('removedList').innerHTML = unseenRemovals.map((e) => '<li>' + esc(L.removalLine(e)) + '</li>').join('');
    show('removedNote', true);
    show('chatDot', true);
  }
  function removalsHtml() {
    if (!removals.length) return '';
    return '<div class="removed-past"><p class="muted">最近自动删除的会话：</p><ul>' +
      removals.map((e) => '<li>' + esc(L.removalLine(e)) + '</li>').join('') + '</ul></div>';
  }
  function loadHistory() {
    return call('chat.list').then((r) => {
      const list = (r && r.conversations) || [];
      const box = $('chatHistory');
      const loading = !!(r && r.loading);
      // The rest is shown as it is read, while the panel stays open; one poll at a time.
      clearTimeout(historyPoll);
      if (loading) historyPoll = setTimeout(() => { if (!box.classList.contains('hidden')) loadHistory(); }, 500);
      const unreadable = r && r.unreadable ? '<p class="muted">' + esc(r.unreadable) + '</p>' : '';
      if (!list.length) {
        box.innerHTML = (unreadable || '<p class="muted">' + (loading ? '正在读取本地对话记录…' : '还没有本地对话记录。') + '</p>') + removalsHtml();
        return;
      }
      box.innerHTML = unreadable + (loading ? '<p class="muted">正在读取本地对话记录…</p>' : '') + list.map((c) => '<div class="hrow" data-id="' + esc(c.id) + '"><span>' + esc(c.title) + '</span>' +
        (c.running ? '<span class="tag running">进行中</span>' : '') + (c.saved === false ? '<span class="tag">未保存</span>' : '') + (c.id === conversationId ? '<span class="tag">当前</span>' : '') +
        '<span class="muted">' + esc(c.updatedAtMs ? L.formatDateTime(c.updatedAtMs) : '') + '</span>' +
        '<button class="danger" data-del="' + esc(c.id) + '">删除</button></div>').join('') + removalsHtml();
      box.querySelectorAll('.hrow').forEach((row) => row.addEventListener('click', (ev) => {
        if (ev.target.dataset.del) return;
        conversationId = row.dataset.id;
        show('chatHistory', false);
        loadChat();
      }));
      box.querySelectorAll('[data-del]').forEach((b) => b.addEventListener('click', () => {
        const id = b.dataset.del;
        call('chat.delete', { conversationId: id }).then(() => {
          if (id === conversationId) { conversationId = null; loadChat(); }
          loadHistory();
          toast('已删除');
        }, fail);
      }));
    }, fail);
  }
  // A long conversation shows its end at once: the last messages are drawn first and the earlier
  // ones go in above them a batch at a time, while the reader stays where they are. Messages out
  // of view are laid out only when scrolled to (content-visibility in the style), and an image is
  // fetched from the core only as it comes near the view.
  const FIRST_DRAWN = L.FIRST_DRAWN;
  const BATCH = 60;
  let shownMessages = [];
  let imageWatch = null;
  let drawing = 0;  // the draw under way; an older one's batches stop
  function watchShots(box) {
    box.querySelectorAll('img.shot:not([data-watched])').forEach((img) => {
      img.dataset.watched = '1';
      imageWatch.observe(img);
    });
  }
  function renderMessages(messages) {
    const box = $('messages');
    const draw = ++drawing;
    shownMessages = messages;
    if (imageWatch) imageWatch.disconnect();
    if (!messages.length) {
      box.innerHTML = '<p class="muted empty">在下面输入，让本机模型使用这台设备的能力干活。</p>';
      return;
    }
    const s = scroller();
    imageWatch = new IntersectionObserver((seen, watch) => seen.forEach((e) => {
      if (!e.isIntersecting) return;
      watch.unobserve(e.target);
      loadShot(e.target);
    }), { root: s === document.scrollingElement ? null : s, rootMargin: '800px 0px' });
    let from = Math.max(0, messages.length - FIRST_DRAWN);
    box.innerHTML = messages.slice(from).map((m, k) => L.messageHtml(m, from + k)).join('');
    watchShots(box);
    pinned = true;
    scrollToEnd();
    const earlier = () => {
      if (draw !== drawing || from <= 0) return;
      const to = from;
      from = Math.max(0, to - BATCH);
      const fromBottom = s ? s.scrollHeight - s.scrollTop : 0;
      box.insertAdjacentHTML('afterbegin', messages.slice(from, to).map((m, k) => L.messageHtml(m, from + k)).join(''));
      watchShots(box);
      if (s) s.scrollTop = s.scrollHeight - fromBottom;
      setTimeout(earlier, 0);
    };
    setTimeout(earlier, 0);
  }
  function loadShot(img) {
    call('chat.attachment', { attachmentId: img.dataset.att }).then((r) => {
      const url = String((r && r.dataUrl) || '');
      if (!/^data:image\/(png|jpeg|gif|webp);base64,/.test(url)) throw new Error('bad');
      // An image that grows the conversation keeps its end in view while the reader is there.
      img.addEventListener('load', () => { if (pinned) scrollToEnd(); }, { once: true });
      img.src = url;
      img.addEventListener('click', () => openShot(url));
    }).catch(() => {
      const t = document.createElement('span');
      t.className = 'muted';
      t.textContent = '图片已不在本机';
      img.replaceWith(t);
    });
  }
  $('messages').addEventListener('click', (ev) => {
    const copy = ev.target && ev.target.closest ? ev.target.closest('button.copy') : null;
    if (!copy) return;
    const m = shownMessages[Number(copy.dataset.i)];
    if (!m) return;
    navigator.clipboard.writeText(m.content).then(() => {
      copy.textContent = '已复制';
      setTimeout(() => { copy.textContent = '复制'; }, 1500);
    }, (e) => toast('复制失败：' + e, true));
  });
  // The list itself does not scroll: the view's container does. Messages drawn only once in view
  // may change the height as the end comes into view, so the end is sought again next frame.
  let pinned = true;
  function scroller() {
    return L.scrollerOf($('messages'), (e) => getComputedStyle(e)) || document.scrollingElement;
  }
  // The reader's own scrolling (wheel, keys, a press on the bar, touch) ends a seek under way.
  let seeking = 0;
  function scrollToEnd() {
    const s = scroller();
    if (!s) return;
    const seek = ++seeking;
    s.scrollTop = s.scrollHeight;
    const again = (left) => requestAnimationFrame(() => {
      if (seek !== seeking) return;
      if (s.scrollTop + s.clientHeight < s.scrollHeight - 2) s.scrollTop = s.scrollHeight;
      pinned = true;
      if (left > 1) again(left - 1);
    });
    again(3);
  }
  // Whether the reader is at the end, where new content keeps them.
  const content = document.querySelector('.content');
  content.addEventListener('scroll', (ev) => {
    const s = ev.currentTarget;
    pinned = s.scrollTop + s.clientHeight >= s.scrollHeight - 48;
  }, { passive: true });
  ['wheel', 'mousedown', 'touchstart'].forEach((type) => content.addEventListener(type, () => { seeking += 1; }, { passive: true }));
  content.addEventListener('keydown', (ev) => {
    const typing = ev.target && /^(INPUT|TEXTAREA|SELECT)$/.test(ev.target.tagName);
    if (!typing && /^(PageUp|PageDown|ArrowUp|ArrowDown|Home|End| )$/.test(ev.key)) seeking += 1;
  }, { passive: true });
  function openShot(url) {
    $('shotImg').src = url;
    show('shotViewer', true);
  }
  // The thinking line's pulse: a class turned a few times a second on that line alone; a hidden
  // window skips its steps.
  let pulseTimer = null;
  function pulse(on) {
    if (!on) {
      clearInterval(pulseTimer);
      pulseTimer = null;
      return;
    }
    if (pulseTimer) return;
    pulseTimer = setInterval(() => {
      if (document.hidden) return;
      const line = $('live').querySelector('.pulse');
      if (line) line.classList.toggle('dim');
    }, 400);
  }
  function renderLive() {
    const box = $('live');
    pulse(running);
    if (!running) {
      box.innerHTML = '';
      show('live', false);
      return;
    }
    // A failed step opened to read its error stays open while the timeline is drawn again.
    const open = new Set(Array.from(box.querySelectorAll('details[open]')).map((d) => d.dataset.i));
    box.innerHTML = live.steps.map((st, i) => '<div class="step">' + L.stepHtml(st, i, open.has(String(i))) + '</div>').join('') +
      '<div class="pulse">' + esc(L.thinkingLine(live.round)) + '</div>';
    show('live', true);
    // A reader who scrolled up to read stays where they are while the turn goes on.
    if (pinned) scrollToEnd();
  }
  function applyImageSupport(supported) {
    imageSupported = supported;
    show('attachBtn', supported);
    if (!supported && pendingAttachments.length) {
      pendingAttachments = [];
      renderAttachTray();
    }
  }
  function readAsBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result).split(',').slice(1).join(','));
      reader.onerror = () => reject('读取文件失败');
      reader.readAsDataURL(file);
    });
  }
  // Images on their way in: each shows as a chip that says so from the moment it was chosen or
  // pasted, and ＋图片 waits until they are in, so one image is never added twice.
  let attaching = 0;
  function attachingBy(n) {
    attaching = Math.max(0, attaching + n);
    $('attachBtn').disabled = attaching > 0;
    renderAttachTray();
  }
  async function addAttachments(files) {
    if (!imageSupported) { toast('当前模型不支持读取图片', true); return; }
    const room = Math.max(0, 8 - pendingAttachments.length - attaching);
    if (files.length > room) toast('一条消息最多 8 张图片', true);
    // The store's own limit and words, before a file too large for one request is read.
    const taken = files.slice(0, room).filter((f) => {
      if (f.size <= L.MAX_ATTACHMENT_BYTES) return true;
      toast('附件超过 20 MB 上限', true);
      return false;
    });
    if (!taken.length) return;
    attachingBy(taken.length);
    for (const file of taken) {
      try {
        await attachData(file.name || 'image.png', await readAsBase64(file));
      } catch (e) {
        toast(e, true);
      } finally {
        attachingBy(-1);
      }
    }
  }
  function attachData(filename, b64) {
    return call('chat.attach', { filename, dataBase64: b64 }).then((r) => {
      pendingAttachments.push({ id: r.id, filename: r.filename, preview: 'data:' + r.mimeType + ';base64,' + b64 });
      renderAttachTray();
    });
  }
  function pasteFromShell() {
    if (attaching) { toast('上一张图片还在添加，请稍候', true); return; }
    const shown = imageSupported;
    if (shown) attachingBy(1);
    call('shell.clipboardImage').then((r) => {
      if (!r || !r.image) return null;
      if (!imageSupported) { toast('当前模型不支持读取图片', true); return null; }
      if (pendingAttachments.length >= 8) { toast('一条消息最多 8 张图片', true); return null; }
      return attachData(String(r.filename || 'image.png'), String(r.dataBase64 || ''));
    }).catch((e) => toast(e, true)).finally(() => { if (shown) attachingBy(-1); });
  }
  function renderAttachTray() {
    const tray = $('attachTray');
    tray.innerHTML = '';
    pendingAttachments.forEach((a) => {
      const chip = document.createElement('span');
      chip.className = 'chip';
      const img = document.createElement('img');
      if (/^data:image\/(png|jpeg|gif|webp);base64,/.test(a.preview)) img.src = a.preview;
      img.alt = a.filename;
      const x = document.createElement('button');
      x.innerHTML = '&times;';
      x.title = '移除';
      x.addEventListener('click', () => {
        pendingAttachments = pendingAttachments.filter((p) => p !== a);
        renderAttachTray();
        call('chat.detach', { attachmentId: a.id }).catch(() => {});
      });
      chip.appendChild(img);
      chip.appendChild(x);
      tray.appendChild(chip);
    });
    for (let i = 0; i < attaching; i++) {
      const chip = document.createElement('span');
      chip.className = 'chip pending';
      chip.textContent = '正在添加图片…';
      tray.appendChild(chip);
    }
  }
  function sendChat() {
    const text = $('chatInput').value.trim();
    const refusal = L.sendRefusal(text, pendingAttachments.length, running, attaching);
    if (refusal !== null) {
      if (refusal) toast(refusal, true);
      return;
    }
    const images = pendingAttachments;
    ensureConversation().then((id) => {
      $('chatInput').value = '';
      pendingAttachments = [];
      renderAttachTray();
      return call('chat.send', { conversationId: id, message: text, attachmentIds: images.map((a) => a.id) });
    }).then(() => {
      running = true;
      live = L.liveOnSend(live);
      show('chatStopBtn', true);
      renderLive();
      loadChat();
    }, (e) => {
      toast(e, true);
      $('chatInput').value = text;
      pendingAttachments = images;
      renderAttachTray();
    });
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
    const v = L.updateView(updateInfo, state.version);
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

  loaders.chat = loadChat;
  loaders.connect = () => { loadSettings(); loadModel(); };
  loaders.settings = () => { loadSettings(); loadBrowserRuntime(); };
  loaders.caps = loadCaps;
  loaders.market = loadMarket;
  loaders.workspaces = loadWorkspaces;
  loaders.logs = () => loadLogs(false);
  loaders.logsPoll = () => loadLogs(true);

  statusHooks.push((s) => {
    if (s.imageSupported !== undefined) applyImageSupport(!!s.imageSupported);
    renderModelCapabilities(s.modelCapabilities);
    show('modelCard', L.deviceAiOn(s));
    show('taskFold', s.connection !== 'STANDALONE');
    renderTasks(s);
    renderConnectionView(s);
  });
  listeners.delegatedTask = (d) => {
    Object.assign(state, L.applyTaskChangeToStatus(state, d));
    renderTasks(state);
  };
  listeners.chat = (d) => {
    if (d && d.type === 'evicted') {
      const entry = L.removalEntry(d, Date.now());
      removals.unshift(entry);
      removals.length = Math.min(removals.length, 20);
      toast(entry.text, true);
      // What the user agreed to just now needs no notice that stays; any other removal is listed
      // where it is seen later, whether or not the window was shown when it happened.
      if (entry.id && entry.id === agreedRemoval) agreedRemoval = null;
      else renderRemoved(entry);
      if (d.conversationId === conversationId) { conversationId = null; loadChat(); }
      if (!$('chatHistory').classList.contains('hidden')) loadHistory();
      return;
    }
    if (!d || d.conversationId !== conversationId) return;
    live = L.applyChatEvent(live, d);
    if (d.type === 'done' || d.type === 'error') {
      running = false;
      show('chatStopBtn', false);
      renderLive();
      loadChat();
      return;
    }
    renderLive();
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
  $('connSwitch').addEventListener('click', () => { changingConnection = true; selectedConnectionMode = null; renderConnectionView(state); });
  $('connCancel').addEventListener('click', () => { changingConnection = false; selectedConnectionMode = null; renderConnectionView(state); });
  document.querySelectorAll('#connTabs .tab').forEach((b) => b.addEventListener('click', () => {
    changingConnection = true;
    selectedConnectionMode = b.dataset.mode;
    renderConnectionView(state);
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
    const source = state.connection === 'STANDALONE' ? 'REMOTE_API' : $('modelSource').value;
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
  $('chatHistoryBtn').addEventListener('click', () => {
    const open = $('chatHistory').classList.contains('hidden');
    show('chatHistory', open);
    if (open) loadHistory();
  });
  $('chatNewBtn').addEventListener('click', () => {
    const button = $('chatNewBtn');
    const id = conversationId;
    show('newAsk', false);
    // An empty conversation is already a new one: another would only be stored beside it.
    busy(button, (id ? call('chat.history', { conversationId: id }).catch(() => null) : Promise.resolve(null)).then((h) => {
      if (h && h.conversationId === id && !h.error && !h.running && !(h.messages || []).length && id === conversationId) {
        show('chatHistory', false);
        $('chatInput').focus();
        return null;
      }
      // A full store gives up one conversation for the new one: one that holds messages only
      // once the user said so.
      return call('chat.list').then((r) => L.evictionCandidate((r && r.conversations) || [], isBlank)).then((victim) => {
        if (!victim || victim.blank) return makeConversation();
        return call('chat.history', { conversationId: victim.id }).catch(() => null).then((vh) => {
          $('newAskText').textContent = L.evictionQuestion(victim, vh && Array.isArray(vh.messages) ? vh.messages.length : undefined);
          $('newAskGo').dataset.victim = victim.id;
          show('newAsk', true);
        });
      });
    }).catch(fail));
  });
  $('newAskGo').addEventListener('click', () => {
    agreedRemoval = $('newAskGo').dataset.victim || null;
    show('newAsk', false);
    busy($('chatNewBtn'), makeConversation().catch(fail));
  });
  $('newAskStop').addEventListener('click', () => show('newAsk', false));
  $('removedOk').addEventListener('click', () => {
    show('removedNote', false);
    show('chatDot', false);
  });
  $('chatStopBtn').addEventListener('click', () => {
    call('chat.cancel', { conversationId }).then(() => toast('已请求停止'), fail);
  });
  $('sendBtn').addEventListener('click', sendChat);
  $('chatInput').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      sendChat();
    }
  });
  $('chatInput').addEventListener('paste', (ev) => {
    const data = ev.clipboardData;
    const files = Array.from((data && data.files) || []).filter((f) => /^image\//.test(f.type));
    if (files.length) {
      ev.preventDefault();
      if (attaching) toast('上一张图片还在添加，请稍候', true);
      else addAttachments(files);
      return;
    }
    // The web view hands a pasted image over as nothing at all (text comes with its type): the
    // shell reads the image from the clipboard.
    if (data && data.types && data.types.length) return;
    ev.preventDefault();
    pasteFromShell();
  });
  $('attachBtn').addEventListener('click', () => { if (!attaching) $('fileInput').click(); });
  $('fileInput').addEventListener('change', () => {
    const files = Array.from($('fileInput').files || []);
    $('fileInput').value = '';
    addAttachments(files);
  });
  // Links in replies leave only through the core's openExternal, never as a navigation.
  document.addEventListener('click', (ev) => {
    const a = ev.target && ev.target.closest ? ev.target.closest('a[href]') : null;
    if (!a) return;
    ev.preventDefault();
    const url = a.getAttribute('href');
    if (/^https?:\/\//i.test(url)) call('openExternal', { url }).catch(fail);
  });
  $('shotViewer').addEventListener('click', () => show('shotViewer', false));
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

  window.qmPage = { call, selectTab, loadChat, sendChat, toast, fail, refreshStatus, renderStatus, listeners, loaders, statusHooks,
                    get state() { return state; }, get currentTab() { return currentTab; },
                    get conversationId() { return conversationId; } };

  // ---- start ------------------------------------------------------------------------------
  function start() {
    call('ui.hello', { client: 'webkitgtk-shell' }).catch(() => {});
    refreshStatus().then(() => {
      if (state.configured) selectTab(L.defaultTab(state));
    });
    call('updates.get').then((u) => renderUpdate(u || {}), () => {});
    setInterval(() => {
      // A hidden window rests; it catches up when shown again.
      if (document.hidden) return;
      refreshStatus();
      if (currentTab === 'logs' && loaders.logsPoll) loaders.logsPoll();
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
