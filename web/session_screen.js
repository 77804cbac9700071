// Session page: the remote screen. The canvas and its layout, the remote pointer, the screen messages
// (JPEG frames through session_jpeg.js, H.264 units through session_h264.js), the statistics line and
// the toolbar's view controls (fit, full screen, quality, display).

import { Kind } from './kinds.js';
import { $, canvas, ctx2d, logEvent, page, send, hideOverlay, screenPicture, screenVideo } from './session_state.js';
import { createJpegFrames, createTileDecoder } from './session_jpeg.js';
import * as h264 from './session_h264.js';
import { createPresenter } from './session_video.js';

// ---- layout and the remote pointer -----------------------------------------------------------------

export function layout() {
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
  if (screenVideo) {
    for (const k of ['width', 'height', 'left', 'top']) screenVideo.style[k] = canvas.style[k];
  }
  placeCursor();
}

export function placeCursor() {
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

export function onCur(m) {
  page.remotePtr = { x: Number(m.x), y: Number(m.y), v: m.v === true };
  canvas.style.cursor = page.remotePtr.v ? (typeof m.s === 'string' && m.s ? m.s : 'default') : 'none';
  placeCursor();
}

// ---- screen messages -------------------------------------------------------------------------------

function frameShown() {
  page.framesIn++;
  page.frameTimes.push(performance.now());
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

const jpeg = createJpegFrames({
  send,
  fitCanvas,
  draw: (pic, x, y) => ctx2d.drawImage(pic, x, y),
  frameShown,
}, createTileDecoder(new URL('./session_jpeg_worker.js', import.meta.url)));

const presenter = createPresenter({ canvas, ctx2d, video: screenVideo });
screenPicture.element = presenter.shown;

const video = h264.create({
  send,
  fitCanvas,
  show: presenter.show,
  frameShown,
});

export function onBinary(buf) {
  page.bytesIn += buf.byteLength;
  if (buf.byteLength < 1) return;
  const dv = new DataView(buf);
  switch (dv.getUint8(0)) {
    case Kind.FRAME_BEGIN: jpeg.begin(dv); return;
    case Kind.TILE: jpeg.tile(buf, dv); return;
    case Kind.FRAME_END: jpeg.end(); return;
    case Kind.H264: video.onUnit(buf); return;
    default: return; // other kinds are unknown
  }
}

export function canDecodeH264() {
  return h264.supported();
}

export function resetDecoder() {
  video.reset();
}

export function onCodec(m) {
  page.codec = m.codec === 'h264' ? 'H.264' : 'JPEG';
  if (m.codec !== 'h264') {
    resetDecoder();
    presenter.leave();
  }
}

// ---- statistics ------------------------------------------------------------------------------------

export function tickStats() {
  const el = $('stats');
  if (page.connected) {
    const kbps = page.bytesIn * 8 / 1000;
    const rate = kbps >= 1000 ? (kbps / 1000).toFixed(1) + ' Mbps' : Math.round(kbps) + ' kbps';
    el.textContent = (page.codec ? page.codec + ' · ' : '') + page.framesIn + ' fps · ' + rate +
      (page.rttMs >= 0 ? ' · ' + t('s.rtt', page.rttMs) : '') + (page.lossPct >= 0 ? ' · ' + t('s.loss', page.lossPct) : '') +
      (page.relayWhy ? ' · ' + t(page.relayWhy) : '');
    el.title = 'codec: ' + (page.codec || '-') + ' · ' + t('s.capture', page.capture || '-');
  }
  page.bytesIn = 0;
  page.framesIn = 0;
}

// ---- view controls ---------------------------------------------------------------------------------

export function fillDisplays() {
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

export function drawFitButton() {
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

// The viewport changes with the window and with the toolbar's height (it wraps in narrow windows).
window.addEventListener('resize', layout);
if (typeof ResizeObserver === 'function') new ResizeObserver(() => layout()).observe($('scroller'));
