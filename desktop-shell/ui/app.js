// The page's start: the hooks a test drives the page by, the first status and the rest of a
// hidden window.
(function () {
  'use strict';
  const F = window.QmFrame;
  const { L, call, listeners, loaders, statusHooks, toast, fail, selectTab, refreshStatus, renderStatus } = F;

  window.qmPage = { call, selectTab, loadChat: F.chat.loadChat, sendChat: F.chat.sendChat, toast, fail, refreshStatus, renderStatus,
                    listeners, loaders, statusHooks, get state() { return F.state; }, get currentTab() { return F.currentTab; },
                    get conversationId() { return F.chat.conversationId; } };

  // ---- start ------------------------------------------------------------------------------
  function start() {
    call('ui.hello', { client: 'webkitgtk-shell' }).catch(() => {});
    refreshStatus().then(() => {
      if (F.state.configured) selectTab(L.defaultTab(F.state));
    });
    call('updates.get').then((u) => F.device.renderUpdate(u || {}), () => {});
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
