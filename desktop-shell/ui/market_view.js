// The market view: the apps installed here and the online catalogue.
(function () {
  'use strict';
  const F = window.QmFrame;
  const { L, $, esc, call, listeners, loaders, toast, fail } = F;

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

  loaders.market = loadMarket;
  listeners.market = (d) => {
    const stage = L.marketStage(d);
    if (!stage) return;
    if (stage.line !== null) marketLine(stage.line);
    if (stage.toast) toast(stage.toast, stage.bad);
    if (stage.reload) loadMarket().catch(stage.quiet ? () => {} : fail);
  };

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
})();
