// Session page: input to the remote computer. Mouse and wheel on the canvas, the keyboard while the
// canvas has the focus, the key-combination menu and the clipboard switch.

import { $, canvas, logEvent, page, send } from './session_state.js';
import { placeCursor } from './session_screen.js';
import { keyAction, ownsKeyboard } from './session_keys.js';

// ---- mouse -----------------------------------------------------------------------------------------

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

// ---- keyboard --------------------------------------------------------------------------------------

function onKey(ev, down) {
  if (!page.connected || page.filesOpen || !ownsKeyboard(document.activeElement)) return;
  const how = keyAction(ev, down);
  if (how === 'ime') return;  // the input method's text comes with compositionend
  ev.preventDefault();
  if (how === 'text') send({ t: 'text', text: ev.key });
  else if (how === 'key') send({ t: 'k', code: ev.code, kc: ev.keyCode, down });
}

window.addEventListener('keydown', (ev) => onKey(ev, true));
window.addEventListener('keyup', (ev) => onKey(ev, false));
window.addEventListener('blur', () => send({ t: 'release' }));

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

// ---- clipboard -------------------------------------------------------------------------------------
// The switch, and its flash on text received from the remote computer.

let clipTimer = 0;
// Whether each side's clipboard can be used, as the host and the bridge last said.
const clipUsable = { host: true, viewer: true };

export function drawClipButton() {
  const b = $('clipBtn');
  const usable = clipUsable.host && clipUsable.viewer;
  b.classList.toggle('on', page.clipOn && usable);
  b.classList.toggle('na', !usable);
  b.disabled = !usable;
  b.textContent = t(!usable ? 's.clipOff' : clipTimer ? 's.clipGot' : 's.clip');
  b.title = t(usable ? 's.clipTitle' : 's.clipOffTitle');
}

// {"t":"clipstate","ok":bool} from the host, with "side":"viewer" from this computer's bridge.
export function onClipState(m) {
  const side = m.side === 'viewer' ? 'viewer' : 'host';
  clipUsable[side] = m.ok === true;
  logEvent(side === 'host' ? 'Remote clipboard ' + (m.ok ? 'usable' : 'unavailable')
    : 'Local clipboard ' + (m.ok ? 'usable' : 'unavailable'));
  drawClipButton();
}

// A new link: the host tells again only when its clipboard cannot be used.
export function resetHostClip() {
  clipUsable.host = true;
  drawClipButton();
}

$('clipBtn').addEventListener('click', () => {
  page.clipOn = !page.clipOn;
  drawClipButton();
  send({ t: 'clipboard', on: page.clipOn });
  canvas.focus();
});

export function onClipped() {
  logEvent('Clipboard text received from the remote computer');
  clearTimeout(clipTimer);
  clipTimer = setTimeout(() => {
    clipTimer = 0;
    drawClipButton();
  }, 1500);
  drawClipButton();
}
