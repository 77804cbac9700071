// Session page: the state its parts share. The session socket (/ws/view) leads to this program's viewer
// bridge: text messages are JSON (connection statuses from the viewer, the host's own messages passed
// through, and the bridge's answers); binary messages are the host's screen messages, the kind byte
// followed by the body. Everything the page sends is JSON, through send().

export const $ = (id) => document.getElementById(id);
export const query = new URLSearchParams(location.search);

export const page = {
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
  frameTimes: [],              // when the latest frames were shown (performance.now()), oldest first
  codec: '',
  capture: '',
  relayWhy: '',                // relayed session: the catalogue key of the reason
  rttMs: -1,                   // the session's round-trip time from ping and pong; -1 unknown
  lossPct: -1,                 // direct link: QUIC's lost packets in percent; -1 unknown or relayed
  hostName: '',
  hostLang: '',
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
  securityCode: '',            // this link's security code (12 digits) once the bridge has computed it
};

export const openedAt = Date.now();
export const canvas = $('screen');
export const ctx2d = canvas.getContext('2d');
// Shows H.264 pictures over the canvas where the browser allows (session_video.js).
export const screenVideo = $('screenVideo');
// The element that shows the remote screen's picture now (the canvas, or the video over it): what
// snapshots read. Set by session_screen.js.
export const screenPicture = { element: () => canvas };

export function send(msg) {
  const ws = page.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  // A pointer move held for the next display refresh goes out first: the remote computer must see
  // input in the order it happened (a press or a release after the move, not before it).
  const p = page.pendingMove;
  if (p) {
    page.pendingMove = null;
    ws.send(JSON.stringify({ t: 'm', a: 'move', x: p.x, y: p.y }));
  }
  ws.send(JSON.stringify(msg));
  return true;
}

export function formatCode(text) {
  return String(text).replace(/\D/g, '').replace(/(\d{3})(?=\d)/g, '$1 ');
}

// Sizes as "n B" below 1 KB, otherwise with one decimal below 10 and none from 10 upwards.
export function formatSize(n) {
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

// ---- event log, chat lines, AI hooks -------------------------------------------------------------
// The case report reads the event log and the chat lines; the disconnect guard may hold a disconnect
// back to offer one.

export const eventLog = [];
const EVENT_LOG_MAX = 200;

export function logEvent(text) {
  const min = Math.round((Date.now() - openedAt) / 60000);
  eventLog.push('[' + min + ' min] ' + text);
  while (eventLog.length > EVENT_LOG_MAX) eventLog.shift();
}

// Chat lines kept for the case report: { from: 'admin' | 'user', text }.
export const chatLines = [];

// Set by the AI panel (session_ai.js): guard () => Promise<bool> and onInfo ().
export const hooks = { guard: null, onInfo: null };

// ---- overlay --------------------------------------------------------------------------------------

export function showOverlay(text, isError) {
  $('overlay').hidden = false;
  $('overlayText').textContent = text;
  $('spinner').hidden = !!isError;
  $('closeWinBtn').hidden = !isError;
  $('retryBtn').hidden = true;
  page.errorShown = !!isError;
}

export function hideOverlay() {
  $('overlay').hidden = true;
  page.errorShown = false;
}
