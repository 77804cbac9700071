// Session page: shows another computer's screen and drives its mouse and keyboard. This entry module
// opens the session socket, follows the connection's state and hands each message to the part that
// handles it: session_screen.js (screen, frames, view controls), session_input.js (mouse, keyboard,
// clipboard), session_files.js, session_chat.js and the AI panel (session_ai.js). The state they share
// is in session_state.js.

import { $, formatCode, hooks, logEvent, page, query, send, showOverlay } from './session_state.js';
import {
  canDecodeH264, drawFitButton, fillDisplays, layout, onBinary, onCodec, onCur, placeCursor, resetDecoder, tickStats,
} from './session_screen.js';
import { drawClipButton, onClipped, onClipState, resetHostClip } from './session_input.js';
import { onAlive } from './session_stall.js';
import { onListing, onProgress } from './session_files.js';
import { drawChatButton, onChat } from './session_chat.js';
import './session_ai.js';
import { endedText, initEnds, showError } from './session_ends.js';
import { showHostKeys } from './session_keys.js';

// ---- connection state ------------------------------------------------------------------------------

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

// ---- security code ---------------------------------------------------------------------------------
// The bridge computes the code of each link's handshake and sends it as {"t":"securityCode"}; a new
// handshake (a reconnect) brings a new one. The bar shows a spinner from "connected" until it comes.

function drawSecurityCode() {
  const code = page.securityCode;
  $('scBar').hidden = !(code || page.connected);
  $('scSpin').hidden = code !== '';
  $('scCode').textContent = code ? t('sc.code', code.replace(/(\d{4})(?=\d)/g, '$1 ')) : t('sc.computing');
  $('scDiffer').hidden = code === '';
}

function onSecurityCode(m) {
  if (typeof m.code !== 'string' || !/^\d{12}$/.test(m.code)) return;
  page.securityCode = m.code;
  drawSecurityCode();
}

function onStatus(m) {
  const stage = m.stage;
  // A new attempt runs a new handshake: its code comes later.
  if (stage === 'connecting' || stage === 'auth' || stage === 'error' || stage === 'closed') page.securityCode = '';
  if (stage === 'connected') {
    if (page.everConnected) {
      resetDecoder();
      logEvent('Reconnected');
    }
    page.everConnected = true;
    resetHostClip();
    setConnected(true);
    showOverlay(t('s.receiving'), false);
    canDecodeH264().then((ok) => send({ t: 'caps', h264: ok }));
    setDot('on');
    drawSecurityCode();
  } else if (stage === 'error' || stage === 'closed') {
    setConnected(false);
    showError(stage === 'closed' ? endedText(m) : tr(m.msg));
    setDot('off');
    $('stats').textContent = '';
    drawSecurityCode();
  } else {
    if (page.connected) logEvent('Connection lost, reconnecting');
    setConnected(false);
    setDot('off');
    showOverlay(tr(m.msg), false);
    drawSecurityCode();
  }
}

function onSocketClosed() {
  if (page.connected) {
    setConnected(false);
    showError(t('conn.closed'));
    setDot('off');
  } else if (!page.errorShown) {
    showError(t('s.failed'));
    setDot('off');
  }
}

function onMode(m) {
  const el = $('modeBadge');
  const p2p = m.mode === 'p2p';
  el.hidden = false;
  el.classList.toggle('p2p', p2p);
  el.textContent = t(p2p ? 's.p2pBadge' : 'sess.relay');
  page.relayWhy = !p2p && typeof m.why === 'string' && m.why.startsWith('p2p.why') ? m.why : '';
  el.title = t(p2p ? 's.p2pTitle' : 's.relayTitle') + (page.relayWhy ? ' · ' + t(page.relayWhy) : '');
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
  showHostKeys(m.os);
  hooks.onInfo?.();
}

function onGuard(m) {
  const hidden = m.hidden === true;
  $('guardBanner').hidden = !hidden;
  // The host's desktop cannot tell which window is in front: said once, shown for the whole session.
  if (!hidden && m.reason === '@guard.unavailable') $('guardNote').hidden = false;
  if (hidden) logEvent('Remote computer hid a protected window (' + String(m.reason ?? '') + ')');
}

// ---- session socket --------------------------------------------------------------------------------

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
    case 'securityCode': onSecurityCode(m); break;
    case 'mode': onMode(m); break;
    case 'info': onInfo(m); break;
    case 'codec': onCodec(m); break;
    case 'rtt':
      page.rttMs = Number.isFinite(m.ms) && m.ms >= 0 ? Math.round(m.ms) : -1;
      page.lossPct = Number.isFinite(m.loss) && m.loss >= 0 ? m.loss : -1;
      break;
    case 'capture': page.capture = typeof m.name === 'string' ? m.name : ''; break;
    case 'cur': onCur(m); break;
    case 'guard': onGuard(m); break;
    case 'chat': onChat(m); break;
    case 'ls_r':
    case 'lls_r': onListing(m); break;
    case 'progress': onProgress(m); break;
    case 'clipped': onClipped(); break;
    case 'clipstate': onClipState(m); break;
    case 'alive': onAlive(); break;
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

// ---- disconnect ------------------------------------------------------------------------------------

// The AI panel's guard may hold a disconnect back to offer a case report; without AI the disconnect
// always goes ahead.
async function disconnectGuard() {
  return typeof hooks.guard === 'function' ? hooks.guard() : true;
}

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

// The person found that the codes differ: the bridge ends the session and logs it; the page says why
// and stays open.
$('scDiffer').addEventListener('click', () => {
  send({ t: 'codesDiffer' });
  logEvent('Security codes differ: session ended');
  const ws = page.ws;
  page.ws = null;
  if (ws) {
    ws.onclose = null;
    ws.close();
  }
  setConnected(false);
  setDot('off');
  page.securityCode = '';
  drawSecurityCode();
  showOverlay(t('sc.ended'), true);
});

$('closeWinBtn').addEventListener('click', () => window.close());

// ---- start -----------------------------------------------------------------------------------------

window.onI18nApplied = () => {
  drawSecurityCode();
  drawFitButton();
  drawClipButton();
  drawChatButton();
  if (page.displays.length) fillDisplays();
};

$('remoteCode').textContent = formatCode(page.remoteId);
initEnds(openSocket);
layout();
setInterval(tickStats, 1000);

const started = () => {
  showOverlay(t('s.connecting'), false);
  openSocket();
};
loadLang(query.get('lang') || 'en').then(started, started);
