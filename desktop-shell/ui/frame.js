// The page's frame: the relay to the shell, the status, the badge, the tabs and the core banner.
// The views (chat_view.js, app.js) hang themselves on it through window.QmFrame.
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
    const onboarding = L.showsOnboarding(state);
    $('onboarding').classList.toggle('hidden', !onboarding);
    $('workspace').classList.toggle('hidden', onboarding);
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
  // What a view does when the core goes away and when it is back.
  const awayHooks = [];
  const backHooks = [];
  function coreAway() {
    coreLost = true;
    awayHooks.forEach((h) => h());
  }
  function coreBack() {
    if (!coreLost) return;
    coreLost = false;
    backHooks.forEach((h) => h());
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
    if (restartWanted && d && d.state === 'gone') {
      restartWanted = false;
      call('shell.startCore').catch(fail);
    }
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
  // A restart the page asked for: the core's own stop, then the same start as the button's once it is gone.
  let restartWanted = false;
  function restartCore() {
    restartWanted = true;
    return call('shutdown').catch((e) => { restartWanted = false; fail(e); });
  }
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

  window.QmFrame = { L, $, esc, call, listeners, loaders, statusHooks, awayHooks, backHooks, toast, fail, busy, show, selectTab,
                     renderStatus, refreshStatus, restartCore, get state() { return state; }, get currentTab() { return currentTab; } };
})();
