// Session page: shows another computer's screen and drives its mouse and keyboard. The session socket
// (/ws/view) leads to this program's viewer bridge: text messages are JSON (connection statuses from the
// viewer, the host's own messages passed through, and the bridge's answers); binary messages are the
// host's screen messages, the kind byte followed by the body. Everything the page sends is JSON.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const query = new URLSearchParams(location.search);

  const page = {
    token: query.get('t') || '',
    key: query.get('k') || '',
    remoteId: query.get('id') || '',
    ws: null,
    connected: false,
    everConnected: false,
    displays: [],
    fit: true,
    bytesIn: 0,
    framesIn: 0,
    codec: '',
    capture: '',
    hostName: '',
    hostLang: '',
    frame: null,                 // JPEG frame being assembled: { seq, w, h, tiles: [{ x, y, pic }] }
    drawChain: Promise.resolve(),
    remotePtr: { x: -1, y: -1, v: false },
    localPtr: { x: -9, y: -9, over: false },
    pendingMove: null,
    buttonsDown: new Set(),
    wheelV: 0,
    wheelH: 0,
    clipOn: true,
    filesOpen: false,
    sidePanel: '',               // '', 'chat' or 'ai'
    aiAvailable: false,          // set by the AI panel when the service offers AI
    errorShown: false,           // the overlay shows its error form
  };

  const openedAt = Date.now();
  const canvas = $('screen');
  const ctx2d = canvas.getContext('2d');

  // ---- helpers -------------------------------------------------------------------------------

  function formatCode(text) {
    return String(text).replace(/\D/g, '').replace(/(\d{3})(?=\d)/g, '$1 ');
  }

  function send(msg) {
    const ws = page.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(msg));
    return true;
  }

  // Sizes as "n B" below 1 KB, otherwise with one decimal below 10 and none from 10 upwards.
  function formatSize(n) {
    let v = Number(n) || 0;
    if (v < 1024) return Math.round(v) + ' B';
    const units = ['KB', 'MB', 'GB', 'TB'];
    let u = -1;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + ' ' + units[u];
  }

  // ---- event log and disconnect guard ------------------------------------------------------------
  // The case report reads the event log; the disconnect guard may hold a disconnect back to offer one.
  // Without AI the guard always lets the disconnect go ahead.

  const eventLog = [];
  const EVENT_LOG_MAX = 200;

  function logEvent(text) {
    const min = Math.round((Date.now() - openedAt) / 60000);
    eventLog.push('[' + min + ' min] ' + text);
    while (eventLog.length > EVENT_LOG_MAX) eventLog.shift();
  }

  async function disconnectGuard() {
    return typeof aiHooks.guard === 'function' ? aiHooks.guard() : true;
  }

  // Set by the AI panel (session_ai.js): guard () => Promise<bool> and onInfo ().
  const aiHooks = { guard: null, onInfo: null };

  // Chat lines kept for the case report: { from: 'admin' | 'user', text }.
  const chatLines = [];

  // ---- overlay, status, toolbar ------------------------------------------------------------------

  function showOverlay(text, isError) {
    $('overlay').hidden = false;
    $('overlayText').textContent = text;
    $('spinner').hidden = !!isError;
    $('closeWinBtn').hidden = !isError;
    page.errorShown = !!isError;
  }

  function hideOverlay() {
    $('overlay').hidden = true;
    page.errorShown = false;
  }

  function setDot(state) {
    $('statusDot').className = 'sdot ' + state;
  }

  function setConnected(on) {
    page.connected = on;
    if (!on) {
      page.pendingMove = null;
      page.buttonsDown.clear();
    }
    placeCursor();
  }

  function onStatus(m) {
    const stage = m.stage;
    if (stage === 'connected') {
      if (page.everConnected) {
        resetDecoder();
        logEvent('Reconnected');
      }
      page.everConnected = true;
      setConnected(true);
      showOverlay(t('s.receiving'), false);
      canDecodeH264().then((ok) => send({ t: 'caps', h264: ok }));
      setDot('on');
    } else if (stage === 'error' || stage === 'closed') {
      setConnected(false);
      showOverlay(tr(m.msg), true);
      setDot('off');
      $('stats').textContent = '';
    } else {
      if (page.connected) logEvent('Connection lost, reconnecting');
      setConnected(false);
      setDot('off');
      showOverlay(tr(m.msg), false);
    }
  }

  function onSocketClosed() {
    if (page.connected) {
      setConnected(false);
      showOverlay(t('conn.closed'), true);
      setDot('off');
    } else if (!page.errorShown) {
      showOverlay(t('s.failed'), true);
      setDot('off');
    }
  }

  function onMode(m) {
    const el = $('modeBadge');
    const p2p = m.mode === 'p2p';
    el.hidden = false;
    el.classList.toggle('p2p', p2p);
    el.textContent = t(p2p ? 's.p2pBadge' : 'sess.relay');
    el.title = t(p2p ? 's.p2pTitle' : 's.relayTitle');
  }

  function onInfo(m) {
    page.hostLang = typeof m.lang === 'string' ? m.lang : '';
    page.hostName = typeof m.hostname === 'string' ? m.hostname : '';
    const name = $('hostName');
    name.removeAttribute('data-i18n');
    name.textContent = page.hostName;
    document.title = page.hostName + ' (' + formatCode(page.remoteId) + ') - Corvane';
    page.displays = Array.isArray(m.displays) ? m.displays.filter((d) => d && typeof d === 'object') : [];
    fillDisplays();
    aiHooks.onInfo?.();
  }

  function fillDisplays() {
    const sel = $('displaySel');
    const chosen = sel.selectedIndex;
    sel.textContent = '';
    page.displays.forEach((d, i) => {
      const o = document.createElement('option');
      o.value = String(i);
      o.textContent = t('display', i + 1, d.w, d.h);
      sel.appendChild(o);
    });
    if (chosen >= 0 && chosen < page.displays.length) sel.selectedIndex = chosen;
    sel.hidden = page.displays.length < 2;
  }

  function onGuard(m) {
    const hidden = m.hidden === true;
    $('guardBanner').hidden = !hidden;
    if (hidden) logEvent('Remote computer hid a protected window (' + String(m.reason ?? '') + ')');
  }

  function onCodec(m) {
    page.codec = m.codec === 'h264' ? 'H.264' : 'JPEG';
    if (m.codec !== 'h264') resetDecoder();
  }

  // ---- statistics --------------------------------------------------------------------------------

  function tickStats() {
    const el = $('stats');
    if (page.connected) {
      const kbps = page.bytesIn * 8 / 1000;
      const rate = kbps >= 1000 ? (kbps / 1000).toFixed(1) + ' Mbps' : Math.round(kbps) + ' kbps';
      el.textContent = (page.codec ? page.codec + ' · ' : '') + page.framesIn + ' fps · ' + rate;
      el.title = 'codec: ' + (page.codec || '-') + ' · ' + t('s.capture', page.capture || '-');
    }
    page.bytesIn = 0;
    page.framesIn = 0;
  }

  // ---- layout and the remote pointer ---------------------------------------------------------------

  function layout() {
    const sc = $('scroller');
    const vw = sc.clientWidth;
    const vh = sc.clientHeight;
    const cw = canvas.width;
    const ch = canvas.height;
    let w = cw;
    let h = ch;
    sc.classList.toggle('actual', !page.fit);
    if (page.fit) {
      const s = Math.min(vw / cw, vh / ch);
      w = Math.floor(cw * s);
      h = Math.floor(ch * s);
    }
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
    canvas.style.left = Math.max(0, Math.floor((vw - w) / 2)) + 'px';
    canvas.style.top = Math.max(0, Math.floor((vh - h) / 2)) + 'px';
    placeCursor();
  }

  function placeCursor() {
    const el = $('rcursor');
    const r = page.remotePtr;
    const l = page.localPtr;
    const inside = r.x >= 0 && r.y >= 0 && r.x < canvas.width && r.y < canvas.height;
    const nearLocal = l.over && Math.abs(l.x - r.x) <= 4 && Math.abs(l.y - r.y) <= 4;
    const show = page.connected && r.v && inside && !nearLocal;
    el.hidden = !show;
    if (!show) return;
    const dw = canvas.offsetWidth;
    const dh = canvas.offsetHeight;
    el.style.left = (canvas.offsetLeft + r.x * dw / canvas.width) + 'px';
    el.style.top = (canvas.offsetTop + r.y * dh / canvas.height) + 'px';
  }

  function onCur(m) {
    page.remotePtr = { x: Number(m.x), y: Number(m.y), v: m.v === true };
    canvas.style.cursor = page.remotePtr.v ? (typeof m.s === 'string' && m.s ? m.s : 'default') : 'none';
    placeCursor();
  }

  // ---- screen messages -----------------------------------------------------------------------------

  function frameShown() {
    page.framesIn++;
    if (page.connected && !$('overlay').hidden) {
      hideOverlay();
      canvas.focus();
    }
  }

  function fitCanvas(w, h) {
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      layout();
    }
  }

  async function drawFrame(f) {
    const pics = await Promise.all(f.tiles.map((tile) => tile.pic));
    fitCanvas(f.w, f.h);
    f.tiles.forEach((tile, i) => {
      const pic = pics[i];
      if (!pic) return;
      ctx2d.drawImage(pic, tile.x, tile.y);
      pic.close();
    });
    frameShown();
    send({ t: 'ack', seq: f.seq });
  }

  function onBinary(buf) {
    page.bytesIn += buf.byteLength;
    if (buf.byteLength < 1) return;
    const dv = new DataView(buf);
    switch (dv.getUint8(0)) {
      case 3: // frame begin: an unfinished frame is dropped
        if (buf.byteLength < 9) return;
        page.frame = { seq: dv.getUint32(1), w: dv.getUint16(5), h: dv.getUint16(7), tiles: [] };
        return;
      case 2: { // JPEG tile: decoding starts at once; a tile that fails to decode is left out
        const f = page.frame;
        if (!f || buf.byteLength < 9) return;
        const blob = new Blob([new Uint8Array(buf, 9)], { type: 'image/jpeg' });
        const pic = createImageBitmap(blob).catch(() => null);
        f.tiles.push({ x: dv.getUint16(1), y: dv.getUint16(3), pic });
        return;
      }
      case 4: { // frame end: drawn after every earlier frame
        const f = page.frame;
        if (!f) return;
        page.frame = null;
        page.drawChain = page.drawChain.then(() => drawFrame(f)).catch(() => {});
        return;
      }
      case 6: // H.264 unit (session_h264.js)
        if (video) video.onUnit(buf);
        else send({ t: 'ack', seq: buf.byteLength >= 6 ? dv.getUint32(2) : 0 });
        return;
      default: // other kinds are unknown
        return;
    }
  }

  // H.264 decoding lives in session_h264.js; without it the page says it cannot decode H.264.
  const video = window.CorvaneH264 ? window.CorvaneH264.create({
    send,
    fitCanvas,
    draw: (frame) => ctx2d.drawImage(frame, 0, 0),
    frameShown,
  }) : null;

  async function canDecodeH264() {
    return video ? window.CorvaneH264.supported() : false;
  }

  function resetDecoder() {
    if (video) video.reset();
  }

  // ---- session socket ------------------------------------------------------------------------------

  function onText(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    switch (m.t) {
      case 'status': onStatus(m); break;
      case 'mode': onMode(m); break;
      case 'info': onInfo(m); break;
      case 'codec': onCodec(m); break;
      case 'capture': page.capture = typeof m.name === 'string' ? m.name : ''; break;
      case 'cur': onCur(m); break;
      case 'guard': onGuard(m); break;
      case 'chat': onChat(m); break;
      case 'ls_r':
      case 'lls_r': onListing(m); break;
      case 'progress': onProgress(m); break;
      case 'clipped': onClipped(); break;
      default: break;
    }
  }

  function openSocket() {
    const url = 'ws://' + location.host + '/ws/view?t=' + encodeURIComponent(page.token) +
      '&k=' + encodeURIComponent(page.key);
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    page.ws = ws;
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') onText(ev.data);
      else onBinary(ev.data);
    };
    ws.onclose = () => onSocketClosed();
  }

  // ---- mouse ----------------------------------------------------------------------------------------

  function remotePos(ev) {
    const r = canvas.getBoundingClientRect();
    const w = canvas.width;
    const h = canvas.height;
    const x = Math.round((ev.clientX - r.left) * w / (r.width || 1));
    const y = Math.round((ev.clientY - r.top) * h / (r.height || 1));
    return { x: Math.min(Math.max(x, 0), w - 1), y: Math.min(Math.max(y, 0), h - 1) };
  }

  function flushMove() {
    const p = page.pendingMove;
    page.pendingMove = null;
    if (p && page.connected) send({ t: 'm', a: 'move', x: p.x, y: p.y });
  }

  canvas.addEventListener('mousemove', (ev) => {
    if (!page.connected) return;
    const p = remotePos(ev);
    page.localPtr = { x: p.x, y: p.y, over: true };
    const wasPending = page.pendingMove !== null;
    page.pendingMove = p;
    if (!wasPending) requestAnimationFrame(flushMove);
    placeCursor();
  });

  canvas.addEventListener('mouseleave', () => {
    page.localPtr = { x: -9, y: -9, over: false };
    placeCursor();
  });

  canvas.addEventListener('mousedown', (ev) => {
    if (!page.connected) return;
    ev.preventDefault();
    canvas.focus();
    const p = remotePos(ev);
    page.buttonsDown.add(ev.button);
    send({ t: 'm', a: 'down', b: ev.button, x: p.x, y: p.y });
  });

  window.addEventListener('mouseup', (ev) => {
    if (!page.buttonsDown.has(ev.button)) return;
    page.buttonsDown.delete(ev.button);
    if (!page.connected) return;
    const p = remotePos(ev);
    send({ t: 'm', a: 'up', b: ev.button, x: p.x, y: p.y });
  });

  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());

  const WHEEL_FACTOR = [1, 40, 800]; // pixel, line and page units
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    if (!page.connected) return;
    const f = WHEEL_FACTOR[ev.deltaMode] || 1;
    page.wheelV += -ev.deltaY * f * 1.2;
    page.wheelH += ev.deltaX * f * 1.2;
    if (Math.abs(page.wheelV) >= 30 || Math.abs(page.wheelH) >= 30) {
      send({ t: 'm', a: 'wheel', dy: Math.round(page.wheelV), dx: Math.round(page.wheelH) });
      page.wheelV = 0;
      page.wheelH = 0;
    }
  }, { passive: false });

  // ---- keyboard ----------------------------------------------------------------------------------

  function onKey(ev, down) {
    if (!page.connected || page.filesOpen || document.activeElement !== canvas) return;
    ev.preventDefault();
    send({ t: 'k', code: ev.code, kc: ev.keyCode, down });
  }

  window.addEventListener('keydown', (ev) => onKey(ev, true));
  window.addEventListener('keyup', (ev) => onKey(ev, false));
  window.addEventListener('blur', () => send({ t: 'release' }));

  // ---- toolbar -------------------------------------------------------------------------------------

  const QUALITY = [
    { quality: 45, fps: 60 },
    { quality: 60, fps: 30 },
    { quality: 85, fps: 20 },
    { quality: 35, fps: 10 },
  ];

  $('qualitySel').addEventListener('change', (ev) => {
    const q = QUALITY[ev.target.selectedIndex];
    if (q) send({ t: 'quality', quality: q.quality, fps: q.fps });
  });

  $('displaySel').addEventListener('change', (ev) => {
    const i = ev.target.selectedIndex;
    if (i < 0) return;
    send({ t: 'display', index: i });
    logEvent('Switched to display ' + (i + 1));
  });

  const menu = $('shortcutsMenu');
  $('shortcutsBtn').addEventListener('click', (ev) => {
    ev.stopPropagation();
    menu.hidden = !menu.hidden;
  });
  document.addEventListener('click', (ev) => {
    if (!menu.hidden && !$('shortcutsBtn').contains(ev.target)) menu.hidden = true;
  });
  for (const b of menu.querySelectorAll('[data-combo]')) {
    b.addEventListener('click', () => {
      send({ t: 'combo', keys: b.dataset.combo.split(' ') });
      menu.hidden = true;
      canvas.focus();
    });
  }

  function drawFitButton() {
    const b = $('fitBtn');
    b.dataset.i18n = page.fit ? 's.fit' : 's.actual';
    b.textContent = t(b.dataset.i18n);
    b.classList.toggle('on', !page.fit);
  }

  $('fitBtn').addEventListener('click', () => {
    page.fit = !page.fit;
    drawFitButton();
    layout();
  });

  $('fullBtn').addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else document.documentElement.requestFullscreen().catch(() => {});
  });

  $('disconnectBtn').addEventListener('click', async () => {
    if (!(await disconnectGuard())) return;
    send({ t: 'disconnect' });
    const ws = page.ws;
    page.ws = null;
    if (ws) {
      ws.onclose = null;
      ws.close();
    }
    setConnected(false);
    setDot('off');
    window.close();
    showOverlay(t('s.disconnected'), true);
  });

  $('closeWinBtn').addEventListener('click', () => window.close());

  // Clipboard switch and the flash on text received from the remote computer.
  let clipTimer = 0;
  function drawClipButton() {
    const b = $('clipBtn');
    b.classList.toggle('on', page.clipOn);
    b.textContent = t(clipTimer ? 's.clipGot' : 's.clip');
  }

  $('clipBtn').addEventListener('click', () => {
    page.clipOn = !page.clipOn;
    drawClipButton();
    send({ t: 'clipboard', on: page.clipOn });
    canvas.focus();
  });

  function onClipped() {
    logEvent('Clipboard text received from the remote computer');
    clearTimeout(clipTimer);
    clipTimer = setTimeout(() => {
      clipTimer = 0;
      drawClipButton();
    }, 1500);
    drawClipButton();
  }

  // ---- side panels (chat; the AI panel joins them) ------------------------------------------------------

  let chatUnread = false;

  function drawChatButton() {
    const b = $('chatBtn');
    b.textContent = t('s.chat') + (chatUnread ? ' •' : '');
    b.classList.toggle('on', page.sidePanel === 'chat' || chatUnread);
  }

  function showSide(which) {
    page.sidePanel = page.sidePanel === which ? '' : which;
    $('chatPanel').hidden = page.sidePanel !== 'chat';
    $('aiPanel').hidden = page.sidePanel !== 'ai';
    $('aiBtn').classList.toggle('on', page.sidePanel === 'ai');
    if (page.sidePanel === 'chat') {
      chatUnread = false;
      $('chatText').focus();
    }
    drawChatButton();
  }

  $('chatBtn').addEventListener('click', () => showSide('chat'));
  $('aiBtn').addEventListener('click', () => showSide('ai'));

  // ---- chat ------------------------------------------------------------------------------------------

  async function aiCall(kind, body) {
    const res = await fetch('/api/ai?kind=' + encodeURIComponent(kind), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-HV-Token': page.token },
      body: JSON.stringify({ lang: curLang(), ...body }),
    });
    let answer = {};
    try {
      answer = await res.json();
    } catch (e) {
      answer = {};
    }
    if (!res.ok) throw new Error(answer && answer.code ? tr('@' + answer.code) : t('ai.failed'));
    return answer;
  }

  // Resolves with the translation, or '' when there is none.
  async function translate(text, from, to) {
    if (!page.aiAvailable || !from || !to || from === to) return '';
    try {
      const a = await aiCall('translate', { texts: [text], to });
      const out = a && Array.isArray(a.texts) ? a.texts[0] : '';
      return typeof out === 'string' ? out : '';
    } catch (e) {
      return '';
    }
  }

  function addBubble(text, mine) {
    const b = document.createElement('div');
    b.className = 'bubble' + (mine ? ' me' : '');
    b.textContent = text;
    const log = $('chatLog');
    log.appendChild(b);
    log.scrollTop = log.scrollHeight;
    return b;
  }

  function addSecondLine(bubble, text) {
    const s = document.createElement('span');
    s.className = 'orig';
    s.textContent = text;
    bubble.appendChild(s);
  }

  // Own lines go out in the order they were written, however long each translation takes.
  let chatOut = Promise.resolve();

  function submitChat() {
    const area = $('chatText');
    const text = area.value.trim();
    if (!text || !page.connected) return;
    area.value = '';
    const bubble = addBubble(text, true);
    chatLines.push({ from: 'admin', text });
    const translated = translate(text, curLang(), page.hostLang);
    chatOut = chatOut.then(async () => {
      const trText = await translated;
      if (trText) addSecondLine(bubble, trText);
      send({ t: 'chat', text, tr: trText });
    });
  }

  $('chatForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    submitChat();
  });
  $('chatText').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      submitChat();
    }
  });

  async function onChat(m) {
    const text = typeof m.text === 'string' ? m.text : '';
    chatLines.push({ from: 'user', text });
    if (page.sidePanel !== 'chat') {
      chatUnread = true;
      drawChatButton();
    }
    // The bubble takes its place at once, so that lines keep their order whatever each translation
    // takes; it shows once its text is known.
    const bubble = addBubble('', false);
    bubble.hidden = true;
    const trText = await translate(text, typeof m.lang === 'string' ? m.lang : '', curLang());
    bubble.textContent = trText || text;
    if (trText) addSecondLine(bubble, t('chat.orig', text));
    bubble.hidden = false;
    const log = $('chatLog');
    log.scrollTop = log.scrollHeight;
  }

  // ---- file panel --------------------------------------------------------------------------------------

  function makePane(rootId, remote) {
    const root = $(rootId);
    return {
      remote,
      root,
      list: root.querySelector('.pane-list'),
      field: root.querySelector('.pane-path'),
      loaded: false,      // a listing was asked for at least once
      path: null,         // null until the pane shows a folder or the top level
      parent: '',
      entries: [],
      selected: new Set(), // selected paths
    };
  }

  const panes = { local: makePane('paneLocal', false), remote: makePane('paneRemote', true) };
  let reqCounter = 0;
  const pendingReqs = new Map();
  const jobs = new Map();

  function loadPane(pane, path) {
    pane.loaded = true;
    const req = ++reqCounter;
    pendingReqs.set(req, pane);
    send({ t: pane.remote ? 'ls' : 'lls', path, req });
  }

  function onListing(m) {
    const pane = pendingReqs.get(m.req);
    if (!pane) return;
    pendingReqs.delete(m.req);
    showListing(pane, m.listing && typeof m.listing === 'object' ? m.listing : {});
  }

  function showListing(pane, l) {
    if (l.err) {
      if (pane.path === null) pane.path = '';
      pane.list.textContent = '';
      const e = document.createElement('div');
      e.className = 'pane-err';
      e.textContent = String(l.err);
      pane.list.appendChild(e);
      return;
    }
    pane.path = typeof l.path === 'string' ? l.path : '';
    pane.parent = typeof l.parent === 'string' ? l.parent : '';
    pane.entries = Array.isArray(l.entries) ? l.entries.filter((e) => e && typeof e === 'object') : [];
    pane.selected.clear();
    pane.field.value = pane.path === '' ? t('f.homeView') : pane.path;
    drawEntries(pane);
  }

  function drawEntries(pane) {
    pane.list.textContent = '';
    for (const e of pane.entries) {
      const row = document.createElement('div');
      row.className = 'entry' + (pane.selected.has(e.path) ? ' sel' : '');
      const icon = document.createElement('span');
      icon.className = 'entry-icon';
      icon.textContent = e.dir ? '📁' : '📄';
      const name = document.createElement('span');
      name.className = 'entry-name';
      name.textContent = String(e.name ?? '');
      name.title = String(e.name ?? '');
      const size = document.createElement('span');
      size.className = 'entry-size';
      size.textContent = e.dir ? '' : formatSize(e.size);
      row.append(icon, name, size);
      row.addEventListener('click', (ev) => {
        if (pane.path === '') return; // top-level places cannot be transferred as a whole
        if (!ev.ctrlKey && !ev.metaKey) pane.selected.clear();
        if (pane.selected.has(e.path)) pane.selected.delete(e.path);
        else pane.selected.add(e.path);
        drawEntries(pane);
      });
      row.addEventListener('dblclick', () => {
        if (e.dir) loadPane(pane, String(e.path ?? ''));
      });
      pane.list.appendChild(row);
    }
  }

  for (const pane of [panes.local, panes.remote]) {
    for (const b of pane.root.querySelectorAll('[data-act]')) {
      b.addEventListener('click', () => {
        const act = b.dataset.act;
        if (act === 'up') loadPane(pane, pane.parent || '');
        else if (act === 'home') loadPane(pane, '');
        else loadPane(pane, pane.path || '');
      });
    }
    pane.field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        loadPane(pane, pane.field.value.trim());
      }
    });
  }

  function setFilesOpen(open) {
    page.filesOpen = open;
    $('filePanel').hidden = !open;
    $('filesBtn').classList.toggle('on', open);
    if (open) {
      for (const pane of [panes.local, panes.remote]) if (!pane.loaded) loadPane(pane, '');
    } else {
      canvas.focus();
    }
  }

  $('filesBtn').addEventListener('click', () => setFilesOpen(!page.filesOpen));

  function selectionNames(paths) {
    const first = paths[0].split(/[/\\]/).pop();
    return paths.length > 1 ? t('f.more', first, paths.length - 1) : first;
  }

  function jobId() {
    const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
    const r = new Uint8Array(8);
    crypto.getRandomValues(r);
    return Array.from(r, (v) => digits[v % 36]).join('');
  }

  function addTransferRow(job, label, dir) {
    const row = document.createElement('div');
    row.className = 'xfer';
    const name = document.createElement('span');
    name.className = 'xfer-name';
    name.textContent = label;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'pbtn xfer-cancel';
    cancel.textContent = '✕';
    cancel.title = t('f.cancel');
    cancel.addEventListener('click', () => send({ t: 'cancel', job }));
    const bar = document.createElement('div');
    bar.className = 'progress';
    const fill = document.createElement('div');
    fill.className = 'bar';
    bar.appendChild(fill);
    const status = document.createElement('span');
    status.className = 'xfer-status';
    status.textContent = t('f.wait');
    row.append(name, cancel, bar, status);
    $('transfers').prepend(row);
    jobs.set(job, { dir, row, cancel, fill, status });
  }

  function startTransfer(upload) {
    const from = upload ? panes.local : panes.remote;
    const to = upload ? panes.remote : panes.local;
    if (from.selected.size === 0) {
      alert(t(upload ? 'f.selLocal' : 'f.selRemote'));
      return;
    }
    if (!to.path) {
      alert(t(upload ? 'f.openRemote' : 'f.openLocal'));
      return;
    }
    const paths = [...from.selected];
    const names = selectionNames(paths);
    const job = jobId();
    addTransferRow(job, (upload ? '⬆ ' : '⬇ ') + names, upload ? 'up' : 'down');
    logEvent((upload ? 'Sent files to the remote computer: ' : 'Received files from the remote computer: ') + names);
    send({ t: upload ? 'upload' : 'download', job, paths, dest: to.path });
  }

  $('sendBtn').addEventListener('click', () => startTransfer(true));
  $('recvBtn').addEventListener('click', () => startTransfer(false));

  function onProgress(p) {
    const j = jobs.get(p.job);
    if (!j) return;
    const bytes = Number(p.bytes) || 0;
    const total = Number(p.total) || 0;
    const pct = total > 0 ? Math.min(100, bytes * 100 / total) : (p.done ? 100 : 0);
    j.fill.style.width = pct + '%';
    if (!p.done) {
      j.status.textContent = Math.floor(pct) + '% · ' + formatSize(bytes);
      return;
    }
    j.cancel.remove();
    if (p.err) {
      j.row.classList.add('failed');
      j.status.textContent = tr(p.err);
      j.status.title = tr(p.err);
    } else {
      j.row.classList.add('done');
      j.status.textContent = t('f.done', formatSize(total));
    }
    jobs.delete(p.job);
    const dest = j.dir === 'up' ? panes.remote : panes.local;
    setTimeout(() => loadPane(dest, dest.path || ''), 300);
  }

  // ---- start ---------------------------------------------------------------------------------------

  // The viewport changes with the window and with the toolbar's height (it wraps in narrow windows).
  window.addEventListener('resize', layout);
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => layout()).observe($('scroller'));
  window.onI18nApplied = () => {
    drawFitButton();
    drawClipButton();
    drawChatButton();
    if (page.displays.length) fillDisplays();
  };

  // What the AI panel (session_ai.js, loaded after this script) uses of the page.
  window.sessionApi = { page, canvas, openedAt, eventLog, chatLines, send, logEvent, aiCall, showSide, hooks: aiHooks };

  $('remoteCode').textContent = formatCode(page.remoteId);
  layout();
  setInterval(tickStats, 1000);

  const started = () => {
    showOverlay(t('s.connecting'), false);
    openSocket();
  };
  loadLang(query.get('lang') || 'en').then(started, started);
})();
