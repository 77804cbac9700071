// The screen guard end to end: a private Xvfb screen managed by openbox, corvane-xprobe painting the
// desktop (full screen, below everything) and playing the sensitive windows (ordinary top-level windows
// with a title, painted magenta), a host corvane, a viewer corvane, the viewer's session page and the
// host's home page in Chromium.
//
// A banking window in front hides the screen (the lock picture is streamed instead, remote input is
// dropped, the host user gets an alert); not one picture of it reaches the viewer, however soon after
// it came up (every tile received over its place is decoded); closing it shows the screen again; "allow" on the home page
// shows it for the rest of the session. A remote-control program started during the session (a copy of
// sleep under such a name) raises one alert; one already running when the session began raises none.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { catalogue, newPage, stopAll, tempDir, waitFor } from './harness.mjs';
import {
  canvasPixels, canvasSize, clientPoint, e2eMissing, jpegFrames, patternColour, startOpenbox, startProbe,
  startSession, startXvfb, stopX,
} from './xsession.mjs';

const missing = e2eMissing();
const W = 1024;
const H = 768;
const BANK = { x: 120, y: 120, w: 360, h: 260 }; // requested geometry; openbox adds its frame around it
const MAGENTA = [255, 0, 255];
const LOCK_BG = [24, 28, 36];
const TOLERANCE = 24;
const en = catalogue('en');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The alerts of the state that this test can cause. The host watches every process of the machine, so
// a program of another test that happens to carry a remote-tool name must not confuse this one.
const windowAlerts = (st) => st.alerts.filter((a) => a.kind !== 'remotetool').map((a) => [a.kind, a.detail]);
// Its programs' names end in this run's own mark: the same test run elsewhere on the machine (another
// checkout, another suite run) starts programs of the same kind, and a name already running when the
// session began is never reported.
const RUN = `${process.pid.toString(16)}${randomBytes(3).toString('hex')}`;
const toolAlerts = (st) => st.alerts.filter((a) => a.kind === 'remotetool' && a.detail.endsWith(`-${RUN}`))
  .map((a) => a.detail);
const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= TOLERANCE);

// Points well inside the bank window's client area, whatever openbox's frame adds.
function bankPoints() {
  const pts = [];
  for (let y = BANK.y + 60; y < BANK.y + BANK.h - 10; y += 50) {
    for (let x = BANK.x + 30; x < BANK.x + BANK.w - 10; x += 60) pts.push([x, y]);
  }
  return pts;
}

describe('screen guard', { skip: missing }, () => {
  let xvfb;
  let desktop;
  let s;
  let home;
  const sleepers = [];
  const guards = () => s.page.frames.filter((f) => f.json?.t === 'guard').map((f) => f.json);

  // A copy of sleep under another name, running until the test ends.
  function startRenamed(kind) {
    const dir = tempDir('corvane-tool-');
    const prog = join(dir, `${kind}-${RUN}`);
    copyFileSync('/bin/sleep', prog);
    chmodSync(prog, 0o755);
    const p = spawn(prog, ['300'], { stdio: 'ignore' });
    sleepers.push(p);
    return p;
  }

  async function hostState() {
    return home.evaluate(() => new Promise((resolve, reject) => {
      const t = new URLSearchParams(location.search).get('t');
      const ws = new WebSocket(`ws://${location.host}/ws/main?t=${t}`);
      ws.onmessage = (e) => { resolve(JSON.parse(e.data)); ws.close(); };
      ws.onerror = () => reject(new Error('main socket failed'));
    }));
  }

  async function canvasShowsMagenta() {
    const px = await canvasPixels(s.page, bankPoints());
    return px.some((p) => near(p, MAGENTA));
  }

  async function waitGuard(n, hidden) {
    const g = await waitFor(() => guards().length >= n && guards()[n - 1], `guard notice ${n}`, 10000);
    assert.equal(g.hidden, hidden, `guard notice ${n}: ${JSON.stringify(g)}`);
    return g;
  }

  before(async () => {
    xvfb = await startXvfb(W, H);
    desktop = await startProbe(xvfb.display);
    await startOpenbox(xvfb.display);
    await desktop.cmd('lower'); // the desktop stays under the windows openbox manages
    startRenamed('teamviewer-e2e-pre'); // running before the session: never reported
    s = await startSession(xvfb.display, { route: true });
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, 'the first picture', 20000);
    home = await newPage(s.browser);
    await home.goto(s.host.url, { timeout: 15000 });
  });

  after(async () => {
    for (const p of sleepers) p.kill('SIGKILL');
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  test('a banking window in front hides the screen, blocks input and alerts the host user', async () => {
    const bank = await startProbe(xvfb.display, `${BANK.w}x${BANK.h}+${BANK.x}+${BANK.y}`,
      { title: 'Pay with PayPal - Checkout', colour: 'FF00FF' });
    const g = await waitGuard(1, true);
    assert.deepEqual(g, { t: 'guard', hidden: true, reason: 'bank' });
    const noticeAt = s.page.frames.findIndex((f) => f.json?.t === 'guard');

    // The lock picture replaces the screen: a full frame after the notice, and the canvas shows the
    // lock's background where the desktop and the window were.
    await waitFor(() => jpegFrames(s.page.frames.slice(noticeAt)).some((f) => f.tiles.length > 0),
      'a picture after the notice', 10000);
    await waitFor(async () => {
      const [corner, inWindow] = await canvasPixels(s.page, [[8, H - 8], [BANK.x + 40, BANK.y + 80]]);
      return near(corner, LOCK_BG) && near(inWindow, LOCK_BG);
    }, 'the lock picture on the canvas', 10000);
    assert.equal(await canvasShowsMagenta(), false, 'no part of the banking window is shown');

    // The viewer's page shows its guard banner.
    assert.equal(await s.page.isVisible('#guardBanner'), true);

    // Clicks and keys on the canvas do not reach the banking window. The "refresh" after them is
    // handled in order on the host, so its full picture tells that the input was handled too.
    const from = bank.lines.length;
    const [cx, cy] = await clientPoint(s.page, BANK.x + 100, BANK.y + 100);
    await s.page.mouse.click(cx, cy);
    await s.page.keyboard.type('secret');
    const before = s.page.frames.length;
    s.page.inject({ t: 'refresh' });
    await waitFor(() => jpegFrames(s.page.frames.slice(before)).length > 0, 'the refreshed picture', 10000);
    assert.ok(s.page.sent.some((m) => m.t === 'm'), 'the page sent the click');
    assert.deepEqual(bank.lines.slice(from).filter((l) => /^(key|button) /.test(l)), []);
    assert.equal(await canvasShowsMagenta(), false, 'still hidden after the refresh');

    // The host user sees the alert, with its allow button.
    await home.waitForSelector('#alertDlg:not([hidden])', { timeout: 10000 });
    assert.equal(await home.textContent('#alertTitle'), en['alert.bank.title']);
    assert.equal(await home.isVisible('#alertAllow'), true);
    const st = await hostState();
    assert.deepEqual(windowAlerts(st), [['bank', 'Pay with PayPal - Checkout']]);

    // The window closes: the screen comes back.
    bank.proc.kill('SIGTERM');
    assert.deepEqual(await waitGuard(2, false), { t: 'guard', hidden: false, reason: '' });
    await waitFor(async () => {
      const [p] = await canvasPixels(s.page, [[BANK.x + 100, BANK.y + 100]]);
      return near(p, patternColour(BANK.x + 100, BANK.y + 100));
    }, 'the desktop on the canvas again', 10000);
    assert.equal(await s.page.isVisible('#guardBanner'), false);
  });

  // Every tile the viewer received whose rectangle meets rect (grown by margin), decoded in the page:
  // how many of their pixels are magenta.
  async function magentaInTiles(frames, rect, margin) {
    const tiles = [];
    let cur = false;
    for (const f of frames) {
      if (f.kind === 3) cur = true;
      else if (f.kind === 4) cur = false;
      else if (f.kind === 2 && cur && f.body.length > 8) {
        const x = f.body.readUInt16BE(0), y = f.body.readUInt16BE(2), w = f.body.readUInt16BE(4), h = f.body.readUInt16BE(6);
        if (x + w < rect.x - margin || x > rect.x + rect.w + margin || y + h < rect.y - margin || y > rect.y + rect.h + margin) continue;
        tiles.push(f.body.subarray(8).toString('base64'));
      }
    }
    const count = await s.page.evaluate(async (list) => {
      let n = 0;
      for (const b64 of list) {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
        const c = new OffscreenCanvas(bmp.width, bmp.height);
        const g = c.getContext('2d');
        g.drawImage(bmp, 0, 0);
        const d = g.getImageData(0, 0, bmp.width, bmp.height).data;
        // The desktop's pattern keeps every channel within 40..220: nothing of it passes.
        for (let i = 0; i < d.length; i += 4) if (d[i] > 225 && d[i + 1] < 30 && d[i + 2] > 225) n++;
      }
      return n;
    }, tiles);
    return { tiles: tiles.length, magenta: count };
  }

  test('no frame the viewer receives shows a banking window brought up while frames flow', async () => {
    const n = guards().length;
    // A small window far from the banking window's place changes all the time, so pictures keep
    // going out (its moving colours never reach the tiles looked at below).
    const mover = await startProbe(xvfb.display, '192x128+768+576');
    await mover.cmd('animate 25');
    const from = s.page.frames.length;
    await waitFor(() => jpegFrames(s.page.frames.slice(from)).length >= 5, 'pictures flowing', 10000);
    const bank = await startProbe(xvfb.display, `${BANK.w}x${BANK.h}+${BANK.x}+${BANK.y}`,
      { title: 'PayPal - Send money', colour: 'FF00FF' });
    await waitGuard(n + 1, true);
    // The lock picture stands still, so nothing more goes out while it is shown.
    await waitFor(async () => {
      const [p] = await canvasPixels(s.page, [[BANK.x + 40, BANK.y + 80]]);
      return near(p, LOCK_BG);
    }, 'the lock picture on the canvas', 10000);
    bank.proc.kill('SIGTERM');
    await waitGuard(n + 2, false);
    const shownAt = s.page.frames.length;
    await waitFor(() => jpegFrames(s.page.frames.slice(shownAt)).length >= 5, 'pictures after it closed', 10000);
    mover.proc.kill('SIGTERM');

    const frames = s.page.frames.slice(from);
    assert.equal(frames.filter((f) => f.kind === 6).length, 0, 'JPEG pictures only: each one is decoded here');
    // Tiles of the place changed at least when the lock came and when the desktop came back.
    const seen = await magentaInTiles(frames, BANK, 64);
    assert.ok(seen.tiles >= 2, `tiles over the window's place were decoded (${seen.tiles})`);
    assert.equal(seen.magenta, 0, `magenta pixels in ${seen.tiles} tiles over the window's place`);
    assert.deepEqual(windowAlerts(await hostState()).slice(-1), [['bank', 'PayPal - Send money']]);
  });

  test('"allow" on the home page shows sensitive windows for the rest of the session', async () => {
    const n = guards().length;
    const bank = await startProbe(xvfb.display, `${BANK.w}x${BANK.h}+${BANK.x}+${BANK.y}`,
      { title: 'Pay with PayPal - Checkout', colour: 'FF00FF' });
    await waitGuard(n + 1, true);
    await home.waitForSelector('#alertDlg:not([hidden])', { timeout: 10000 });
    await home.click('#alertAllow');
    assert.deepEqual(await waitGuard(n + 2, false), { t: 'guard', hidden: false, reason: '' });
    await waitFor(canvasShowsMagenta, 'the banking window on the canvas', 10000);
    // The tile decoding of the test before finds the window when it is shown.
    const shown = await magentaInTiles(s.page.frames, BANK, 64);
    assert.ok(shown.magenta > 1000, `the window's magenta in the tiles (${shown.magenta})`);
    await home.waitForSelector('#alertDlg', { state: 'hidden', timeout: 10000 });
    assert.deepEqual(windowAlerts(await hostState()), []);

    // Input reaches the window again.
    const from = bank.lines.length;
    const [cx, cy] = await clientPoint(s.page, BANK.x + 100, BANK.y + 100);
    await s.page.mouse.click(cx, cy);
    await bank.waitLine(/^button release b=1 /, 'the click to reach the banking window', 10000, from);

    // Another banking window later in the session stays visible and raises no alert.
    const other = await startProbe(xvfb.display, '300x200+560+300', { title: 'Online Banking', colour: 'FF00FF' });
    await waitFor(async () => {
      const [p] = await canvasPixels(s.page, [[700, 420]]);
      return near(p, MAGENTA);
    }, 'the second banking window on the canvas', 10000);
    await sleep(1600); // more than two guard ticks
    assert.equal(guards().length, n + 2);
    assert.deepEqual(windowAlerts(await hostState()), []);
    other.proc.kill('SIGTERM');
    bank.proc.kill('SIGTERM');
  });

  test('a remote-control program started during the session raises exactly one alert', async () => {
    startRenamed('anydesk-e2e');
    const st = await waitFor(async () => {
      const x = await hostState();
      return toolAlerts(x).length > 0 && x;
    }, 'the remote-tool alert', 15000);
    assert.deepEqual(toolAlerts(st), [`anydesk-e2e-${RUN}`]);
    await home.waitForSelector('#alertDlg:not([hidden])', { timeout: 10000 });
    assert.equal(await home.textContent('#alertTitle'), en['alert.remotetool.title']);
    assert.match(await home.textContent('#alertText'), /anydesk-e2e/);
    assert.equal(await home.isVisible('#alertAllow'), false);
    // A further process scan (every 2.8 s) changes nothing.
    await sleep(3000);
    assert.deepEqual(toolAlerts(await hostState()), [`anydesk-e2e-${RUN}`]);
    // Dismissed: gone, and not raised again while the program keeps running.
    await home.click('#alertDismiss');
    await home.waitForSelector('#alertDlg', { state: 'hidden', timeout: 10000 });
    await sleep(3000);
    assert.deepEqual(toolAlerts(await hostState()), []);
  });
});
