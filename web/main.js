// Home page: shows this computer's code and status, the sessions in which it is being controlled,
// incoming requests, protection alerts, updates and settings, and starts connections to other
// computers. Live data arrives over the main socket (/ws/main) as "state" records; actions are
// commands on that socket or calls of the local API.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const token = new URLSearchParams(location.search).get('t') || '';

  const page = {
    state: null,         // last state received
    ws: null,            // main socket
    stopped: false,      // the main socket is closed (the program is away)
    firstStateSeen: false,
    wantLang: '',        // the language last asked of loadLang by this page
    showPicker: false,   // the first state had no language: show the picker once it is loaded
    shownRid: null,      // request shown in the request dialog
    shownAlert: null,    // alert shown in the alert dialog
    dismissedUpd: '',    // update version closed with "Later"
    rows: new Map(),     // sid -> session row
  };

  // ---- helpers -------------------------------------------------------------------------------

  function digitsOf(text) {
    return String(text === undefined || text === null ? '' : text).replace(/\D/g, '');
  }

  // "123456789" -> "123 456 789": a space after every group of three digits followed by another.
  function formatCode(text) {
    return digitsOf(text).replace(/(\d{3})(?=\d)/g, '$1 ');
  }

  // A security code of 12 digits as "4821 1937 7512"; '' for anything else.
  function formatSecurityCode(text) {
    return typeof text === 'string' && /^\d{12}$/.test(text) ? text.replace(/(\d{4})(?=\d)/g, '$1 ') : '';
  }

  function show(id, on) {
    $(id).hidden = !on;
  }

  let toastTimer = 0;
  function toast(text) {
    const el = $('toast');
    el.textContent = text;
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.hidden = true; }, 1800);
  }

  let audio = null;
  function beep() {
    try {
      const AC = window.AudioContext || window.webkitAudioContext;
      if (!AC) return;
      if (!audio) audio = new AC();
      if (audio.state === 'suspended') audio.resume().catch(() => {});
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = 'sine';
      osc.frequency.value = 880;
      gain.gain.value = 0.08;
      osc.connect(gain);
      gain.connect(audio.destination);
      const now = audio.currentTime;
      osc.start(now);
      osc.stop(now + 0.18);
    } catch (e) {
      // Audio not allowed: stay silent.
    }
  }

  // ---- main socket -----------------------------------------------------------------------------

  function openSocket() {
    const ws = new WebSocket('ws://' + location.host + '/ws/main?t=' + encodeURIComponent(token));
    page.ws = ws;
    ws.onmessage = (ev) => {
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (msg && typeof msg === 'object' && msg.t === 'state') onState(msg);
    };
    ws.onclose = () => {
      if (page.ws === ws) page.ws = null;
      page.stopped = true;
      drawStatus();
      drawCode();
      setTimeout(openSocket, 2000);
    };
  }

  // Sends a command while the socket is open; returns whether it was sent.
  function send(cmd) {
    const ws = page.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(cmd));
    return true;
  }

  function chooseLang(code) {
    page.wantLang = code;
    return loadLang(code);
  }

  function onState(s) {
    page.state = s;
    page.stopped = false;
    const lang = typeof s.lang === 'string' ? s.lang : '';
    if (!page.firstStateSeen) {
      page.firstStateSeen = true;
      page.showPicker = lang === '';
      chooseLang(lang || systemLang()).then(() => {
        if (page.showPicker) {
          page.showPicker = false;
          openLangPicker();
        }
      });
    } else if (page.savingLang) {
      if (lang === page.savingLang) page.savingLang = '';
    } else if (lang !== '' && lang !== page.wantLang) {
      chooseLang(lang);
    }
    draw();
  }

  // ---- drawing ---------------------------------------------------------------------------------

  function draw() {
    const s = page.state;
    if (!s || !englishReady()) return;
    $('version').textContent = s.version ? 'v' + s.version : '';
    drawCode();
    drawStatus();
    $('codeNote').textContent = t(s.requireAccept ? 'host.noteAsk' : 'host.noteDirect');
    // A desktop that cannot be shared (or shared only in part) says so here.
    const note = ['host.desktopUnsupported', 'host.guardUnavailable'].includes(s.desktopNote) ? s.desktopNote : '';
    $('desktopNote').textContent = note ? t(note) : '';
    show('desktopNote', note !== '');
    drawSessions();
    drawRequest();
    drawAlert();
    show('helpBtn', s.ai === true);
    drawUpdate();
    drawFooterLinks();
  }

  // The footer's links lead to the program's web site: without one they are not shown.
  function drawFooterLinks() {
    show('footerLinks', page.state.site === true);
  }

  function ownCode() {
    const s = page.state;
    return s && !page.stopped ? digitsOf(s.code) : '';
  }

  function drawCode() {
    const code = ownCode();
    $('code').textContent = code ? formatCode(code) : '— — —';
  }

  function setStatus(cls, text) {
    $('statusDot').className = 'dot ' + cls;
    $('statusText').textContent = text;
  }

  function drawStatus() {
    if (!englishReady()) return;
    if (page.stopped) {
      setStatus('offline', t('st.stopped'));
      return;
    }
    const s = page.state;
    if (!s) {
      setStatus('', t('app.starting'));
      return;
    }
    const st = typeof s.status === 'string' ? s.status : '';
    const key = st === 'online' ? 'st.online' : st === 'offline' ? 'st.offline' : 'st.connecting';
    setStatus(/^[a-z]+$/.test(st) ? st : '', t(key));
  }

  // Session rows: one per session in which this computer is being controlled.
  function makeRow(sid) {
    const el = document.createElement('div');
    el.className = 'sess-row';
    el.dataset.sid = sid;
    el.innerHTML =
      '<svg class="ico sess-icon"><use href="#i-warn"/></svg>' +
      '<div class="sess-title"></div>' +
      '<button class="btn btn-danger-solid sess-kick" type="button"></button>' +
      '<div class="sess-from"></div>' +
      '<div class="sess-warn"></div>' +
      '<div class="sc"><span class="sc-spin"></span><span class="sc-code"></span>' +
      '<button class="btn btn-danger sc-differ" type="button" hidden></button><div class="sc-hint"></div></div>' +
      '<div class="chat"><div class="chat-log" hidden></div>' +
      '<form class="chat-form" autocomplete="off"><input type="text" maxlength="2000">' +
      '<button class="btn btn-primary" type="submit"></button></form></div>';
    const row = {
      el,
      title: el.querySelector('.sess-title'),
      from: el.querySelector('.sess-from'),
      kick: el.querySelector('.sess-kick'),
      warn: el.querySelector('.sess-warn'),
      scSpin: el.querySelector('.sc-spin'),
      scCode: el.querySelector('.sc-code'),
      scDiffer: el.querySelector('.sc-differ'),
      scHint: el.querySelector('.sc-hint'),
      log: el.querySelector('.chat-log'),
      form: el.querySelector('.chat-form'),
      input: el.querySelector('.chat-form input'),
      send: el.querySelector('.chat-form button'),
      drawn: '',     // signature of the conversation last drawn
      lines: 0,
    };
    row.kick.addEventListener('click', () => send({ t: 'kick', sid }));
    row.scDiffer.addEventListener('click', () => send({ t: 'codesDiffer', sid }));
    row.form.addEventListener('submit', (e) => {
      e.preventDefault();
      const text = row.input.value.trim();
      if (!text) return;
      if (send({ t: 'chat', sid, text })) row.input.value = '';
      chatVisibility(row);
    });
    row.input.addEventListener('input', () => chatVisibility(row));
    return row;
  }

  // The session's security code, or a spinner while it is computed; "Codes differ" once it is shown.
  function drawSecurityCode(row, code) {
    const shown = formatSecurityCode(code);
    row.scSpin.hidden = shown !== '';
    row.scCode.textContent = shown ? t('sc.code', shown) : t('sc.computing');
    row.scDiffer.hidden = shown === '';
    row.scDiffer.textContent = t('sc.differ');
    row.scHint.textContent = t('sc.hint');
  }

  function chatVisibility(row) {
    row.log.hidden = row.lines === 0 && row.input.value === '';
  }

  function sinceText(since) {
    const n = Number(since);
    if (!Number.isFinite(n) || n <= 0) return '';
    try {
      return new Date(n * 1000).toLocaleTimeString(curLang(), { hour: '2-digit', minute: '2-digit' });
    } catch (e) {
      return new Date(n * 1000).toLocaleTimeString();
    }
  }

  function drawChat(row, chat) {
    row.log.textContent = '';
    for (const m of chat) {
      if (!m || typeof m !== 'object') continue;
      const b = document.createElement('div');
      b.className = 'bubble' + (m.from === 'me' ? ' me' : '');
      const text = typeof m.text === 'string' ? m.text : '';
      b.append(document.createTextNode(text));
      if (typeof m.orig === 'string' && m.orig !== '' && m.orig !== text) {
        const o = document.createElement('span');
        o.className = 'orig';
        o.textContent = t('chat.orig', m.orig);
        b.append(o);
      }
      row.log.append(b);
    }
    row.log.scrollTop = row.log.scrollHeight;
  }

  function drawSessions() {
    const list = Array.isArray(page.state.sessions) ? page.state.sessions : [];
    const present = new Set();
    for (const sess of list) {
      if (!sess || typeof sess !== 'object') continue;
      const sid = String(sess.sid);
      present.add(sid);
      let row = page.rows.get(sid);
      if (!row) {
        row = makeRow(sid);
        page.rows.set(sid, row);
        $('sessions').append(row.el);
      }
      row.title.textContent = t('sess.controlled');
      const why = sess.mode !== 'p2p' && typeof sess.why === 'string' && sess.why.startsWith('p2p.why') ? sess.why : '';
      const via = t(sess.mode === 'p2p' ? 'sess.p2p' : 'sess.relay') + (why ? ' (' + t(why) + ')' : '');
      row.from.textContent = t('sess.from', sess.peer, sinceText(sess.since), via);
      row.kick.textContent = t('sess.disconnect');
      row.warn.textContent = '⚠ ' + t('sess.warn');
      drawSecurityCode(row, sess.securityCode);
      row.input.placeholder = t('chat.placeholder');
      row.send.textContent = t('chat.send');
      const chat = Array.isArray(sess.chat) ? sess.chat : [];
      // The history keeps its last 100 lines, so a new line may leave the count unchanged: compare
      // the count, the newest line and the language of the drawn "original" notes.
      const last = chat.length ? chat[chat.length - 1] : null;
      const sig = chat.length + '|' + curLang() + '|' + JSON.stringify(last);
      if (sig !== row.drawn) {
        row.drawn = sig;
        row.lines = chat.length;
        drawChat(row, chat);
      }
      chatVisibility(row);
      drawTransfers(row, sess.transfers);
    }
    for (const [sid, row] of page.rows) {
      if (!present.has(sid)) {
        row.el.remove();
        page.rows.delete(sid);
      }
    }
  }

  function formatBytes(n) {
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

  // The session's file transfers under its row: what moves, which way, how far (newest first).
  function drawTransfers(row, list) {
    const items = Array.isArray(list) ? list.filter((x) => x && typeof x === 'object') : [];
    if (!row.files) {
      row.files = document.createElement('div');
      row.files.className = 'sess-files';
      row.el.append(row.files);
    }
    row.files.textContent = '';
    row.files.hidden = items.length === 0;
    for (const x of items.slice().reverse()) {
      const inward = x.dir === 'in';
      const name = String(x.name ?? '');
      const bytes = Number(x.bytes) || 0;
      const total = Number(x.total) || 0;
      const el = document.createElement('div');
      el.className = 'sess-file' + (x.done ? (x.err ? ' failed' : ' done') : '');
      el.dataset.dir = inward ? 'in' : 'out';
      const text = document.createElement('span');
      text.className = 'sess-file-text';
      const what = t(inward ? (x.done && !x.err ? 'xfer.inDone' : 'xfer.in') : (x.done && !x.err ? 'xfer.outDone' : 'xfer.out'), name);
      text.textContent = (inward ? '⬇ ' : '⬆ ') + (x.done && x.err ? t('xfer.failed', what, tr(String(x.err))) : what);
      const amount = document.createElement('span');
      amount.className = 'sess-file-amount';
      const pct = total > 0 ? Math.min(100, Math.floor(bytes * 100 / total)) : (x.done ? 100 : 0);
      amount.textContent = x.done ? formatBytes(bytes) : pct + '% · ' + formatBytes(bytes) + ' / ' + formatBytes(total);
      const bar = document.createElement('div');
      bar.className = 'sess-file-bar';
      const fill = document.createElement('div');
      fill.style.width = pct + '%';
      bar.append(fill);
      el.append(text, amount, bar);
      row.files.append(el);
    }
  }

  function drawRequest() {
    const s = page.state;
    const list = s && Array.isArray(s.requests) ? s.requests : [];
    const r = list[0];
    if (!r || typeof r !== 'object') {
      page.shownRid = null;
      show('reqDlg', false);
      return;
    }
    if (r.rid !== page.shownRid) {
      page.shownRid = r.rid;
      beep();
    }
    const expires = Number(r.expires);
    const left = Number.isFinite(expires) ? Math.max(0, expires - Math.floor(Date.now() / 1000)) : 0;
    $('reqInfo').textContent = t('req.info', r.peer, left);
    show('reqDlg', true);
  }

  const ALLOWABLE = ['bank', 'password', 'privacy'];

  function drawAlert() {
    const list = Array.isArray(page.state.alerts) ? page.state.alerts : [];
    const a = list[0];
    if (!a || typeof a !== 'object') {
      page.shownAlert = null;
      show('alertDlg', false);
      return;
    }
    if (a.id !== page.shownAlert) {
      page.shownAlert = a.id;
      beep();
      setTimeout(beep, 300);
    }
    const kind = String(a.kind || '');
    $('alertTitle').textContent = t('alert.' + kind + '.title');
    $('alertText').textContent = t('alert.' + kind + '.text', a.detail === undefined ? '' : a.detail);
    show('alertAllow', ALLOWABLE.includes(kind));
    show('alertDlg', true);
  }

  function drawUpdate() {
    const s = page.state;
    const u = s.update;
    if (!u || typeof u !== 'object' || !u.version) {
      show('updBadge', false);
      show('updDlg', false);
      return;
    }
    const version = String(u.version);
    $('updBadge').textContent = t('upd.badge', version);
    show('updBadge', true);
    $('updText').textContent = t('upd.text', version, s.version);
    const notes = u.notes && typeof u.notes === 'object' ? (u.notes[curLang()] || u.notes.en || '') : '';
    $('updNotes').textContent = typeof notes === 'string' ? notes : '';
    const pct = Math.max(0, Math.min(100, Number(u.pct) || 0));
    const busy = u.stage === 'downloading' || u.stage === 'installing';
    show('updProgress', busy);
    $('updBar').style.width = pct + '%';
    $('updStatus').textContent = u.stage === 'downloading' ? t('upd.downloading', pct) : u.stage === 'installing' ? t('upd.installing') : '';
    $('updNow').disabled = busy;
    show('updLater', !busy);
    let err = '';
    if (u.stage === 'error') {
      const e = typeof u.err === 'string' ? u.err : '';
      err = e.startsWith('@') ? tr(e) : t('upd.failed', e);
    }
    $('updErr').textContent = err;
    show('updDlg', busy || version !== page.dismissedUpd);
  }

  // ---- language ----------------------------------------------------------------------------------

  function fillLangSelect() {
    const sel = $('langSel');
    for (const [code, name] of LANGS) {
      const o = document.createElement('option');
      o.value = code;
      o.textContent = name;
      o.lang = code;
      sel.append(o);
    }
  }

  function openLangPicker() {
    const grid = $('langGrid');
    grid.textContent = '';
    for (const [code, name] of LANGS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.lang = code;
      b.dataset.code = code;
      b.textContent = name;
      if (code === curLang()) b.className = 'suggested';
      b.addEventListener('click', () => {
        send({ t: 'setlang', lang: code });
        chooseLang(code);
        show('langDlg', false);
      });
      grid.append(b);
    }
    show('langDlg', true);
  }

  window.onI18nApplied = () => {
    $('langSel').value = curLang();
    draw();
  };

  // ---- controls ----------------------------------------------------------------------------------

  function wireCodeInput() {
    const input = $('remoteCode');
    const put = (text) => {
      input.value = formatCode(digitsOf(text).slice(0, 9));
    };
    input.addEventListener('input', () => put(input.value));
    input.addEventListener('paste', (e) => {
      e.preventDefault();
      const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
      put(text);
    });
  }

  async function connect(e) {
    e.preventDefault();
    const errLine = $('connectErr');
    errLine.textContent = '';
    const digits = digitsOf($('remoteCode').value);
    if (digits.length !== 9) {
      errLine.textContent = t('ctl.need9');
      return;
    }
    if (digits === ownCode()) {
      errLine.textContent = t('ctl.ownCode');
      return;
    }
    const btn = $('connectBtn');
    btn.disabled = true;
    try {
      const res = await fetch('/api/prepare', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-HV-Token': token },
        body: JSON.stringify({ code: digits }),
      });
      const body = await res.text();
      if (!res.ok) {
        errLine.textContent = tr(body.trim());
        return;
      }
      const answer = JSON.parse(body);
      const url = '/session.html?t=' + encodeURIComponent(token) + '&k=' + encodeURIComponent(answer.k) +
        '&id=' + digits + '&lang=' + encodeURIComponent(curLang());
      const win = window.open(url, '_blank', 'width=1280,height=820');
      if (!win) location.href = url;
      $('remoteCode').value = '';
    } catch (err) {
      errLine.textContent = String((err && err.message) || err);
    } finally {
      btn.disabled = false;
    }
  }

  function openSettings() {
    const s = page.state || {};
    $('optAsk').checked = s.requireAccept === true;
    $('optNoP2P').checked = s.disableP2P === true;
    $('langSel').value = curLang();
    show('settingsDlg', true);
  }

  function saveSettings() {
    send({ t: 'options', requireAccept: $('optAsk').checked, disableP2P: $('optNoP2P').checked });
    const lang = $('langSel').value;
    show('settingsDlg', false);
    if (lang && lang !== curLang()) {
      savedToastIn(lang);
    } else {
      toast(t('toast.saved'));
    }
  }

  // Saves the language and says so in it. Until the host's state carries the new language, states
  // that still carry the old one (the options change just sent pushes one) leave the page's language.
  function savedToastIn(lang) {
    page.savingLang = lang;
    send({ t: 'setlang', lang });
    chooseLang(lang).then((got) => {
      if (got === lang) toast(t('toast.saved'));
    });
  }

  async function copyCode() {
    const code = ownCode();
    if (!code) return;
    let done = false;
    try {
      await navigator.clipboard.writeText(code);
      done = true;
    } catch (e) {
      done = false;
    }
    if (!done) {
      const field = $('copyField');
      field.value = code;
      field.select();
      try {
        document.execCommand('copy');
      } catch (e) {
        // Nothing more to try.
      }
      field.blur();
    }
    toast(t('toast.copied'));
  }

  // ---- AI troubleshooter -------------------------------------------------------------------------

  async function aiCall(kind, members, op) {
    let url = '/api/ai?kind=' + encodeURIComponent(kind);
    if (op) url += '&op=' + encodeURIComponent(op);
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-HV-Token': token },
      body: JSON.stringify(Object.assign({ lang: curLang() }, members)),
    });
    let answer = {};
    try {
      answer = await res.json();
    } catch (e) {
      answer = {};
    }
    if (!answer || typeof answer !== 'object') answer = {};
    if (!res.ok) {
      const code = typeof answer.code === 'string' && answer.code ? answer.code : 'ai.failed';
      throw new Error(tr('@' + code));
    }
    return answer;
  }

  function helpAnswer(text, pending) {
    const box = $('helpAnswer');
    box.textContent = text;
    box.classList.toggle('pending', pending);
    box.hidden = false;
  }

  function openHelp() {
    const text = $('helpText');
    text.value = '';
    text.disabled = false;
    $('helpAnswer').hidden = true;
    $('helpErr').textContent = '';
    show('helpAsk', true);
    show('helpSolved', false);
    $('helpAsk').disabled = false;
    show('helpDlg', true);
    text.focus();
    aiCall('selfhelp', { op: 'check' }).then((r) => {
      if (r.history !== true || r.allowed === false) {
        helpAnswer(t(r.history === true ? 'help.notAvailable' : 'help.noHistory'), true);
        text.disabled = true;
        $('helpAsk').disabled = true;
      }
    }, () => {});
  }

  async function askHelp() {
    const text = $('helpText');
    const question = text.value.trim();
    if (!question) {
      text.focus();
      return;
    }
    const ask = $('helpAsk');
    $('helpErr').textContent = '';
    ask.disabled = true;
    helpAnswer(t('help.thinking'), true);
    try {
      let image = '';
      if ($('helpAttach').checked) {
        try {
          const res = await fetch('/api/screenshot?t=' + encodeURIComponent(token));
          if (res.ok) {
            const j = await res.json();
            if (j && typeof j.image === 'string') image = j.image;
          }
        } catch (e) {
          image = '';
        }
      }
      const r = await aiCall('selfhelp', { text: question, image });
      const answer = typeof r.answer === 'string' ? r.answer : '';
      helpAnswer((r.from_history === true ? t('help.fromHistory') + '\n\n' : '') + answer, false);
      show('helpAsk', true);
      show('helpSolved', true);
    } catch (err) {
      $('helpAnswer').hidden = true;
      $('helpErr').textContent = String((err && err.message) || err);
    } finally {
      ask.disabled = text.disabled;
    }
  }

  // ---- scaling -----------------------------------------------------------------------------------

  // The 920-pixel block is scaled as a whole so that everything fits the window without scrolling.
  function fit() {
    const app = $('app');
    const w = app.offsetWidth;
    const h = app.offsetHeight;
    if (!w || !h) return;
    const s = Math.min(window.innerWidth / w, window.innerHeight / h, 1.3);
    app.style.transform = 'translateX(-50%) scale(' + s + ')';
    app.style.top = Math.max(0, (window.innerHeight - h * s) / 2) + 'px';
  }

  // ---- start -------------------------------------------------------------------------------------

  function wire() {
    wireCodeInput();
    fillLangSelect();
    $('connectForm').addEventListener('submit', connect);
    $('settingsBtn').addEventListener('click', openSettings);
    $('settingsCancel').addEventListener('click', () => show('settingsDlg', false));
    $('settingsSave').addEventListener('click', saveSettings);
    $('quitBtn').addEventListener('click', () => {
      if (window.confirm(t('confirm.quit'))) {
        send({ t: 'quit' });
        show('settingsDlg', false);
      }
    });
    $('newCodeBtn').addEventListener('click', () => {
      if (window.confirm(t('confirm.newCode'))) send({ t: 'newcode' });
    });
    $('copyBtn').addEventListener('click', copyCode);
    $('reqAllow').addEventListener('click', () => { if (page.shownRid) send({ t: 'answer', rid: page.shownRid, allow: true }); });
    $('reqDeny').addEventListener('click', () => { if (page.shownRid) send({ t: 'answer', rid: page.shownRid, allow: false }); });
    for (const [id, action] of [['alertDisconnect', 'disconnect'], ['alertAllow', 'allow'], ['alertDismiss', 'dismiss']]) {
      $(id).addEventListener('click', () => { if (page.shownAlert) send({ t: 'alert', id: page.shownAlert, action }); });
    }
    $('updBadge').addEventListener('click', () => {
      page.dismissedUpd = '';
      if (page.state) drawUpdate();
    });
    $('updLater').addEventListener('click', () => {
      const u = page.state && page.state.update;
      page.dismissedUpd = u && u.version ? String(u.version) : '';
      show('updDlg', false);
    });
    $('updNow').addEventListener('click', () => send({ t: 'update' }));
    for (const id of ['poweredLink', 'contactLink']) {
      $(id).addEventListener('click', (e) => {
        e.preventDefault();
        send({ t: 'openurl' });
      });
    }
    $('helpBtn').addEventListener('click', openHelp);
    $('helpAsk').addEventListener('click', askHelp);
    $('helpCancel').addEventListener('click', () => show('helpDlg', false));
    $('helpSolved').addEventListener('click', () => show('helpDlg', false));
    window.addEventListener('resize', fit);
    if (window.ResizeObserver) new ResizeObserver(fit).observe($('app'));
  }

  wire();
  // The status line says "starting" until the first state; English is read for that line only.
  loadEnglish().then(drawStatus);
  openSocket();
  fit();
  // The request's count-down goes on between state pushes.
  setInterval(() => {
    if (page.state && englishReady()) drawRequest();
  }, 1000);
})();
