// The device views: workspaces, capabilities, settings, updates, the isolated browser's runtime
// and the logs.
(function () {
  'use strict';
  const F = window.QmFrame;
  const { L, $, esc, call, listeners, loaders, toast, fail, busy, show, refreshStatus } = F;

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

  loaders.settings = () => { F.connect.loadSettings(); loadBrowserRuntime(); };
  loaders.caps = loadCaps;
  loaders.workspaces = loadWorkspaces;
  loaders.logs = () => loadLogs(false);
  loaders.logsPoll = () => loadLogs(true);
  listeners.update = renderUpdate;
  listeners.browserRuntime = (d) => {
    renderBrowserRuntime(d);
    if (d.code === 'AVAILABLE') toast('隔离浏览器运行时已就绪');
  };

  $('stSave').addEventListener('click', () => {
    const params = L.deviceSaveParams({ name: $('stName').value, description: $('stDescription').value }, F.connect.settingsState);
    if (!params) { toast('没有改动'); return; }
    busy($('stSave'), call('settings.save', params).then(() => {
      toast('已保存，正在重连');
      F.connect.reloadForms();
      refreshStatus();
    }, fail));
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

  F.device = { renderUpdate };
})();
