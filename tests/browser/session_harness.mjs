// Helpers of the session page tests: the front-end files served by a small static HTTP server, the page's
// session socket replaced by a scripted bridge that records what the page sends, and builders of the
// binary screen messages (kind byte followed by the body).

import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { REPO, contentSecurityPolicy, launchBrowser, newPage, shownPixels, waitFor } from './harness.mjs';

const WEB = join(REPO, 'web');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
};

// Serves web/ on 127.0.0.1 with an ephemeral port, under the UI server's content policy. Resolves with
// { addr, close }.
export async function startStatic() {
  let addr = '';
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = await readFile(join(WEB, path));
      res.writeHead(200, {
        'Content-Type': TYPES[extname(path)] || 'application/octet-stream',
        'Content-Security-Policy': contentSecurityPolicy(addr),
        'Referrer-Policy': 'no-referrer',
      });
      res.end(body);
    } catch (e) {
      res.writeHead(404);
      res.end('not found');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  addr = '127.0.0.1:' + port;
  return {
    addr,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

// For a describe block: the static server and a browser, started before its tests and closed after
// them. The returned object holds them as `web` and `browser` once the tests run.
export function useStaticAndBrowser() {
  const env = { web: null, browser: null };
  before(async () => {
    env.web = await startStatic();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.web?.close();
  });
  return env;
}

// Frame begin (kind 3), tile (kind 2), frame end (kind 4).
export function begin(seq, w, h) {
  const b = Buffer.alloc(9);
  b[0] = 3;
  b.writeUInt32BE(seq, 1);
  b.writeUInt16BE(w, 5);
  b.writeUInt16BE(h, 7);
  return b;
}

export function tile(x, y, w, h, jpeg) {
  const b = Buffer.alloc(9);
  b[0] = 2;
  b.writeUInt16BE(x, 1);
  b.writeUInt16BE(y, 3);
  b.writeUInt16BE(w, 5);
  b.writeUInt16BE(h, 7);
  return Buffer.concat([b, Buffer.from(jpeg)]);
}

export function end(seq) {
  const b = Buffer.alloc(5);
  b[0] = 4;
  b.writeUInt32BE(seq, 1);
  return b;
}

// A JPEG of w x h pixels filled with one colour, made by the browser's own encoder.
export async function solidJpeg(page, w, h, rgb) {
  const bytes = await page.evaluate(async ([w, h, rgb]) => {
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext('2d');
    g.fillStyle = `rgb(${rgb[0]},${rgb[1]},${rgb[2]})`;
    g.fillRect(0, 0, w, h);
    const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, [w, h, rgb]);
  return Buffer.from(bytes);
}

// Opens session.html with a scripted session socket. Every message the page sends is recorded (parsed
// JSON). Each "ack" the page sends also records, at the moment of sending, the canvas pixels at the
// points in window.__probe (set by a test), so a test can tell that a frame was drawn before its ack.
// With init, that function (or script text) also runs in the page before its own scripts (to take
// browser features away); setup(page), when given, runs before the page is loaded (for routes and clocks
// of a test's own).
export async function openSession(browser, web, { query = 't=tok&k=key&id=123456789&lang=en', viewport, init, setup } = {}) {
  const page = await newPage(browser, viewport ? { viewport } : {});
  if (init) await page.addInitScript(init);
  if (setup) await setup(page);
  const sent = [];
  let socket = null;
  let closedByPage = false;
  await page.routeWebSocket(/\/ws\/view/, (ws) => {
    socket = ws;
    ws.onMessage((m) => sent.push(JSON.parse(m)));
    ws.onClose(() => { closedByPage = true; });
  });
  await page.addInitScript(() => {
    window.__probe = [];
    window.__acks = [];
    const nativeSend = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === 'string' && data.includes('"ack"')) {
        const c = document.getElementById('screen');
        const g = c.getContext('2d');
        const px = window.__probe.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
        window.__acks.push({ seq: JSON.parse(data).seq, px });
      }
      return nativeSend.call(this, data);
    };
    // Set once the page's own close handler has run.
    window.__wsClosed = false;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('close', () => setTimeout(() => { window.__wsClosed = true; }));
      }
    };
  });
  await page.goto(`http://${web.addr}/session.html?${query}`);
  await waitFor(() => socket, 'the session socket', 5000, 10);
  const h = {
    page,
    sent,
    socket: () => socket,
    closedByPage: () => closedByPage,
    json: (m) => socket.send(JSON.stringify(m)),
    bin: (...bufs) => { for (const b of bufs) socket.send(b); },
    // Messages of type t sent so far.
    of: (t) => sent.filter((m) => m.t === t),
    // Waits until the page has sent a message matching pred; resolves with its index in sent.
    waitSent: async (pred, what, from = 0) => {
      const i = await waitFor(() => {
        const k = sent.findIndex((m, j) => j >= from && pred(m));
        return k >= 0 ? k + 1 : 0;
      }, what, 5000, 10);
      return i - 1;
    },
    pageSawClose: () => page.waitForFunction(() => window.__wsClosed, null, { timeout: 5000, polling: 10 }),
    text: async (sel) => (await page.locator(sel).textContent()) ?? '',
    visible: (sel) => page.locator(sel).isVisible(),
  };
  // The page has loaded its language and opened the socket once the overlay shows its first text.
  await waitFor(async () => (await h.text('#overlayText')) !== '', 'the connecting overlay', 5000, 10);
  return h;
}

// Brings a page to the connected state with one drawn w x h frame (sequence number seq) so that input
// is active and the canvas has its size.
export async function connectWithFrame(h, { w = 200, h: ht = 100, seq = 1, rgb = [40, 40, 40] } = {}) {
  h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
  await h.waitSent((m) => m.t === 'caps', 'caps after connected');
  const jpeg = await solidJpeg(h.page, w, ht, rgb);
  h.bin(begin(seq, w, ht), tile(0, 0, w, ht, jpeg), end(seq));
  await h.waitSent((m) => m.t === 'ack' && m.seq === seq, `ack ${seq}`);
  await waitFor(async () => !(await h.visible('#overlay')), 'the overlay to hide', 5000, 10);
}

// Pixel (r, g, b) at a remote pixel position of what the page shows: the video over the canvas while
// it is visible (H.264 pictures), else the canvas.
export async function shownPixel(page, x, y) {
  return (await shownPixels(page, [[x, y]]))[0];
}

// Canvas pixel (r, g, b) at a remote pixel position.
export function pixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const g = document.getElementById('screen').getContext('2d');
    return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

export function near(actual, expected, tol = 10) {
  return actual.every((v, i) => Math.abs(v - expected[i]) <= tol);
}

export function assertNear(actual, expected, what) {
  assert.ok(near(actual, expected), `${what}: got rgb(${actual}) want about rgb(${expected})`);
}
