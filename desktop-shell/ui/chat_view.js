// The chat view: the conversation, its history and removals, the live timeline of a turn and
// the images attached to a message.
(function () {
  'use strict';
  const F = window.QmFrame;
  const { L, $, esc, call, listeners, loaders, statusHooks, awayHooks, backHooks, toast, fail, busy, show } = F;
  let conversationId = null;
  let running = false;
  let live = L.newLive();
  let pendingAttachments = [];
  let imageSupported = false;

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
  // The conversation as last read whole and at rest: its list entry's time of change, journal
  // position and title. Shown again unchanged, it is not fetched and parsed again.
  let readStamp = null;
  // The tab shown again: the short list says whether anything changed since the last read.
  function showChat() {
    if (!readStamp || running || readStamp.id !== conversationId) return loadChat();
    const id = conversationId;
    return call('chat.list').then((r) => {
      if (id !== conversationId || !L.unchangedSince(readStamp, r, id)) return loadChat();
      return null;
    }, () => loadChat());
  }
  function loadChat() {
    readStamp = null;
    // The list is read first, so a change between the two reads is read again next time.
    return ensureConversation().then((id) => call('chat.list').catch(() => null).then((list) =>
      call('chat.history', { conversationId: id }).then((h) => [list, h])).then(([list, h]) => {
      h = h || {};
      running = !!h.running;
      readStamp = L.readStamp(list, id, h);
      renderMessages(id, h.messages || []);
      $('chatTitle').textContent = h.title && h.title !== '新会话' ? h.title : '端侧会话';
      show('chatStopBtn', running);
      if (!running) live = L.newLive();
      renderLive();
    })).catch(() => {});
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
  // The notice names the newest few; it counts the rest, which 对话记录 lists.
  let unseenRemovals = [];
  let unseenMore = 0;
  function renderRemoved(entry) {
    if ($('removedNote').classList.contains('hidden')) {
      unseenRemovals = [];
      unseenMore = 0;
    }
    const shown = L.noticeRows(unseenRemovals, unseenMore, entry);
    unseenRemovals = shown.rows;
    unseenMore = shown.more;
    $('removedList').innerHTML = unseenRemovals.map((e) => '<li>' + esc(L.removalLine(e)) + '</li>').join('') +
      (unseenMore ? '<li class="muted">' + esc(L.moreRemovalsLine(unseenMore)) + '</li>' : '');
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
        const entry = list.find((c) => c.id === id) || { title: '' };
        show('delAsk', false);
        // Only one read whole, at rest and empty goes without a question.
        call('chat.history', { conversationId: id }).catch(() => null).then((h) => {
          const count = h && !h.error && Array.isArray(h.messages) ? h.messages.length : undefined;
          if (h && !h.running && count === 0) return removeConversation(id);
          $('delAskText').textContent = L.deletionQuestion(entry, count);
          $('delAskGo').dataset.id = id;
          show('delAsk', true);
        });
      }));
    }, fail);
  }
  function removeConversation(id) {
    return call('chat.delete', { conversationId: id }).then((r) => {
      if (id === conversationId) { conversationId = null; loadChat(); }
      loadHistory();
      // A conversation whose file could not be read names the copy it keeps.
      toast((r && r.note) || '已删除');
    }, fail);
  }
  // A long conversation shows its end at once: the last messages are drawn first and the earlier
  // ones go in above them a batch at a time, while the reader stays where they are. Messages out
  // of view are laid out only when scrolled to (content-visibility in the style), and an image is
  // fetched from the core only as it comes near the view. Read again after a send or a turn, the
  // conversation shown is drawn again only from its first message that changed, and the view
  // follows to the end only when the reader was there.
  const FIRST_DRAWN = L.FIRST_DRAWN;
  const BATCH = 60;
  let shownMessages = [];
  let shown = null;  // { id, messages, from: the first message drawn so far }
  let imageWatch = null;
  let drawing = 0;  // the draw under way; an older one's batches stop
  function watchShots(box) {
    box.querySelectorAll('img.shot:not([data-watched])').forEach((img) => {
      img.dataset.watched = '1';
      imageWatch.observe(img);
    });
  }
  function renderMessages(id, messages) {
    const box = $('messages');
    const s = scroller();
    const change = L.chatRedraw(shown, id, messages, pinned);
    shownMessages = messages;
    if (!change.whole) {
      for (let k = shown.messages.length; k > change.keep; k--) box.lastElementChild.remove();
      box.insertAdjacentHTML('beforeend', messages.slice(change.keep).map((m, k) => L.messageHtml(m, change.keep + k)).join(''));
      shown.messages = messages;
      watchShots(box);
      if (change.toEnd) scrollToEnd();
      return;
    }
    const draw = ++drawing;
    const view = { id, messages, from: 0 };
    shown = view;
    if (imageWatch) imageWatch.disconnect();
    if (!messages.length) {
      box.innerHTML = '<p class="muted empty">在下面输入，让本机模型使用这台设备的能力干活。</p>';
      return;
    }
    imageWatch = new IntersectionObserver((seen, watch) => seen.forEach((e) => {
      if (!e.isIntersecting) return;
      watch.unobserve(e.target);
      loadShot(e.target);
    }), { root: s === document.scrollingElement ? null : s, rootMargin: '800px 0px' });
    const keptFromBottom = s ? s.scrollHeight - s.scrollTop : 0;
    view.from = Math.max(0, messages.length - FIRST_DRAWN);
    box.innerHTML = messages.slice(view.from).map((m, k) => L.messageHtml(m, view.from + k)).join('');
    watchShots(box);
    if (change.toEnd) {
      pinned = true;
      scrollToEnd();
    } else if (s) {
      s.scrollTop = s.scrollHeight - keptFromBottom;
    }
    const earlier = () => {
      if (draw !== drawing || view.from <= 0) return;
      const to = view.from;
      const from = Math.max(0, to - BATCH);
      const fromBottom = s ? s.scrollHeight - s.scrollTop : 0;
      box.insertAdjacentHTML('afterbegin', view.messages.slice(from, to).map((m, k) => L.messageHtml(m, from + k)).join(''));
      view.from = from;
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
      setTimeout(() => { copy.textContent = copy.dataset.label || '复制'; }, 1500);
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
  // One paste through the shell at a time, so one image is never added twice.
  let pasting = false;
  function pasteFromShell() {
    if (attaching) { toast('上一张图片还在添加，请稍候', true); return; }
    if (pasting) return;
    pasting = true;
    call('shell.clipboard').then((r) => {
      if (r && typeof r.text === 'string' && r.text) { insertText($('chatInput'), r.text); return null; }
      if (!r || !r.image) { toast('剪贴板里没有可粘贴的文字或图片', true); return null; }
      if (!imageSupported) { toast('当前模型不支持读取图片', true); return null; }
      if (pendingAttachments.length >= 8) { toast('一条消息最多 8 张图片', true); return null; }
      attachingBy(1);
      return attachData(String(r.filename || 'image.png'), String(r.dataBase64 || '')).finally(() => attachingBy(-1));
    }).catch((e) => toast(e, true)).finally(() => { pasting = false; });
  }
  // As a typed paste would: over the selection, the caret after it.
  function insertText(input, text) {
    input.focus();
    input.setRangeText(text, input.selectionStart, input.selectionEnd, 'end');
    input.dispatchEvent(new Event('input', { bubbles: true }));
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
  // `allowEviction`: the user agreed that an older conversation goes for the store's size.
  function sendChat(allowEviction) {
    const text = $('chatInput').value.trim();
    const refusal = L.sendRefusal(text, pendingAttachments.length, running, attaching);
    if (refusal !== null) {
      if (refusal) toast(refusal, true);
      return;
    }
    show('sendAsk', false);
    const images = pendingAttachments;
    ensureConversation().then((id) => {
      $('chatInput').value = '';
      pendingAttachments = [];
      renderAttachTray();
      const params = { conversationId: id, message: text, attachmentIds: images.map((a) => a.id) };
      if (allowEviction === true) params.allowEviction = true;
      return call('chat.send', params);
    }).then(() => {
      running = true;
      live = L.liveOnSend(live);
      show('chatStopBtn', true);
      // The user's own message is shown wherever they were reading; only what arrives after it
      // leaves a reader who scrolls up where they are.
      pinned = true;
      renderLive();
      loadChat();
    }, (e) => {
      $('chatInput').value = text;
      pendingAttachments = images;
      renderAttachTray();
      // Nothing is removed unasked: the core named the one that would go.
      if (L.asksSizeEviction(e)) {
        $('sendAskText').textContent = e;
        show('sendAsk', true);
        return;
      }
      toast(e, true);
    });
  }
  $('sendAskGo').addEventListener('click', () => sendChat(true));
  $('sendAskStop').addEventListener('click', () => show('sendAsk', false));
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
  loaders.chat = showChat;
  statusHooks.push((s) => {
    if (s.imageSupported !== undefined) applyImageSupport(!!s.imageSupported);
  });
  awayHooks.push(() => {
    // No core runs a turn for this window now; a reconnect says whether one still runs.
    if (running) {
      running = false;
      show('chatStopBtn', false);
      renderLive();
    }
  });
  backHooks.push(() => {
    // What the window showed of a conversation may be gone with the core that ran it.
    if (conversationId || F.currentTab === 'chat') loadChat();
    if (!$('chatHistory').classList.contains('hidden')) loadHistory();
  });

  $('chatHistoryBtn').addEventListener('click', () => {
    const open = $('chatHistory').classList.contains('hidden');
    show('chatHistory', open);
    if (open) loadHistory();
  });
  function askBeforeNew(victim) {
    return call('chat.history', { conversationId: victim.id }).catch(() => null).then((vh) => {
      $('newAskText').textContent = L.evictionQuestion(victim, vh && Array.isArray(vh.messages) ? vh.messages.length : undefined);
      $('newAskGo').dataset.victim = victim.id;
      show('newAsk', true);
    });
  }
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
        return askBeforeNew(victim);
      });
    }).catch(fail));
  });
  $('newAskGo').addEventListener('click', () => {
    const agreed = $('newAskGo').dataset.victim || null;
    show('newAsk', false);
    // The one to go is looked for again: another that holds messages is asked about first.
    busy($('chatNewBtn'), call('chat.list').then((r) => L.evictionCandidate((r && r.conversations) || [], isBlank)).then((victim) => {
      if (victim && !victim.blank && victim.id !== agreed) return askBeforeNew(victim);
      agreedRemoval = agreed;
      return makeConversation();
    }).catch(fail));
  });
  $('newAskStop').addEventListener('click', () => show('newAsk', false));
  $('delAskGo').addEventListener('click', () => {
    show('delAsk', false);
    removeConversation($('delAskGo').dataset.id);
  });
  $('delAskStop').addEventListener('click', () => show('delAsk', false));
  $('removedOk').addEventListener('click', () => {
    show('removedNote', false);
    show('chatDot', false);
  });
  $('chatStopBtn').addEventListener('click', () => {
    call('chat.cancel', { conversationId }).then(() => toast('已请求停止'), fail);
  });
  $('sendBtn').addEventListener('click', () => sendChat());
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
    // The web view hands over as nothing at all a pasted image, and text offered only in the X
    // targets (UTF8_STRING, STRING): the shell reads the clipboard as the platform would.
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

  F.chat = { loadChat, sendChat, applyImageSupport, get conversationId() { return conversationId; } };
})();
