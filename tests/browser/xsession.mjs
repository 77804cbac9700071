// A whole remote session on one machine, for the end-to-end tests and the drawn-frames benchmark: a
// private Xvfb server, corvane-xprobe painting and listening on it, corvane-rendezvous, a host corvane
// on that X display, a viewer corvane, and the viewer's session page in headless Chromium.
//
// Everything started here is stopped by stopX() (Xvfb and probes) and harness.stopAll() (the corvane
// programs and their data folders); call both from an `after` hook.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  BIN_DIR, binariesMissing, launchBrowser, newPage, startCorvane, startRendezvous, tempDir, waitFor,
} from './harness.mjs';
import { codeFromUI } from '../app/harness.mjs';

export const XPROBE = join(BIN_DIR, 'corvane-xprobe');

const xlive = new Set(); // Xvfb servers and probes
// A test file that ends before stopX() ran leaves no X server (and its display number) behind.
process.once('exit', () => {
  for (const proc of xlive) proc.kill('SIGKILL');
});

function onPath(prog) {
  return spawnSync('sh', ['-c', `command -v ${prog}`], { stdio: 'ignore' }).status === 0;
}

// Why the end-to-end tests cannot run here, or false.
export function e2eMissing() {
  if (!onPath('Xvfb')) return 'Xvfb is not installed';
  if (!onPath('xrandr')) return 'xrandr is not installed';
  const bins = binariesMissing();
  if (bins) return bins;
  if (!existsSync(XPROBE)) return `missing in ${BIN_DIR}: corvane-xprobe (build the corvane-xprobe target)`;
  return false;
}

function kill(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
    proc.once('exit', () => { clearTimeout(t); resolve(); });
    proc.kill('SIGTERM');
  });
}

export async function stopX() {
  const procs = [...xlive];
  xlive.clear();
  // Probes first, so that they do not report the server going away as an error.
  await Promise.all(procs.filter((p) => p.isProbe).map(kill));
  await Promise.all(procs.filter((p) => !p.isProbe).map(kill));
}

// Starts `Xvfb :N -noreset -screen 0 WxHx24` on a display number the server picks itself among the
// free ones (-displayfd), and resolves once it accepts connections. Returns { display: ':N', proc }.
export async function startXvfb(w, h, timeoutMs = 15000) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', `${w}x${h}x24`], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  xlive.add(proc);
  proc.once('exit', () => xlive.delete(proc));
  let err = '';
  proc.stdio[2].on('data', (d) => { err += d; });
  const num = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start in ${timeoutMs} ms: ${err}`)), timeoutMs);
    proc.stdio[3].on('data', (d) => {
      out += d;
      const m = out.match(/^(\d+)\n/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited (${code}): ${err}`)); });
    proc.once('error', (e) => { clearTimeout(timer); reject(e); });
  });
  const display = ':' + num;
  // -displayfd reports once the server listens; make sure it answers a client as well.
  await waitFor(() => spawnSync('xrandr', ['--display', display, '--current'], { stdio: 'ignore', timeout: 5000 })
    .status === 0, `Xvfb ${display} to answer`, timeoutMs, 100);
  return { display, proc };
}

// Runs xrandr on display with args; throws on failure.
export function xrandr(display, args) {
  const r = spawnSync('xrandr', ['--display', display, ...args], { encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`xrandr ${args.join(' ')} failed: ${r.stderr || r.error}`);
  return r.stdout;
}

// The probe's block pattern (see tests/tools/xprobe.cpp): colour of root pixel (x, y).
export function patternColour(x, y) {
  const bx = Math.floor(x / 128);
  const by = Math.floor(y / 128);
  return [40 + ((37 * bx) % 180), 40 + ((59 * by) % 180), 40 + ((83 * (bx + by)) % 180)];
}

// corvane-xprobe on display. lines holds everything it printed; cmd() sends a command and waits for its
// "ok"; waitLine() waits for a line matching re that comes at or after index `from`.
// With title the probe's window is an ordinary top-level window of that name that the window manager
// frames and focuses; with colour ("RRGGBB") it is painted in that one colour.
export async function startProbe(display, geometry, { title, colour, env = {} } = {}) {
  const args = geometry ? ['--geometry', geometry] : [];
  if (title) args.push('--title', title);
  if (colour) args.push('--colour', colour);
  const proc = spawn(XPROBE, args, { env: { ...process.env, ...env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'pipe'] });
  proc.isProbe = true;
  xlive.add(proc);
  proc.once('exit', () => xlive.delete(proc));
  const lines = [];
  let partial = '';
  let err = '';
  proc.stdout.on('data', (d) => {
    partial += d;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  proc.stderr.on('data', (d) => { err += d; });
  proc.stdin.on('error', () => {});
  const probe = {
    proc,
    lines,
    async waitLine(re, what, timeoutMs = 10000, from = 0) {
      return waitFor(() => {
        if (proc.exitCode !== null) throw new Error(`corvane-xprobe exited: ${err}`);
        return lines.slice(from).find((l) => re.test(l));
      }, what, timeoutMs, 20);
    },
    async cmd(text, timeoutMs = 10000) {
      const from = lines.length;
      proc.stdin.write(text + '\n');
      const name = text.split(' ')[0];
      const line = await probe.waitLine(new RegExp(`^(ok ${name}|error )`), `probe command "${text}"`, timeoutMs, from);
      if (line.startsWith('error')) throw new Error(`probe: ${line}`);
    },
    // Key presses since index from, as { sym, text, state }.
    keyPresses(from = 0) {
      return lines.slice(from).map((l) => l.match(/^key press keysym=(\S+) text=(".*") state=0x([0-9a-f]+)/))
        .filter(Boolean).map((m) => ({ sym: m[1], text: JSON.parse(m[2]), state: parseInt(m[3], 16) }));
    },
    buttons(from = 0) {
      return lines.slice(from).map((l) => l.match(/^button (press|release) b=(\d+) x=(-?\d+) y=(-?\d+)/))
        .filter(Boolean).map((m) => ({ press: m[1] === 'press', b: +m[2], x: +m[3], y: +m[4] }));
    },
  };
  await probe.waitLine(/^ready /, 'corvane-xprobe to be ready', 10000);
  return probe;
}

// Starts openbox on display and resolves once it frames and focuses new windows (it ignores windows
// mapped while it is still starting up). It is stopped by stopX().
export async function startOpenbox(display, timeoutMs = 15000) {
  const proc = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  xlive.add(proc);
  proc.once('exit', () => xlive.delete(proc));
  const end = Date.now() + timeoutMs;
  for (let n = 0; ; n++) {
    const title = `wm-ready-${n}`;
    const probe = await startProbe(display, '20x20+0+0', { title });
    const focused = await waitFor(() => activeWindowName(display) === title, 'openbox to focus', 1000, 50)
      .then(() => true, () => false);
    probe.proc.kill('SIGTERM');
    if (focused) return proc;
    if (Date.now() > end) throw new Error('openbox did not start');
  }
}

// The name of the window the window manager reports as active, or '' (xdotool).
export function activeWindowName(display) {
  const r = spawnSync('xdotool', ['getactivewindow', 'getwindowname'],
    { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 5000 });
  return r.status === 0 ? r.stdout.trim() : '';
}

// A data folder whose config.json keeps the session on the relay (no direct link) unless p2p is asked
// for, never asks the host's user, and sets the user interface language.
function dataDir(p2p, lang = 'en') {
  const dir = tempDir('corvane-data-');
  writeFileSync(join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: !p2p, lang }));
  return dir;
}

export function hostLog(dir) {
  try {
    return readFileSync(join(dir, 'halvern.log'), 'utf8');
  } catch {
    return '';
  }
}

// Starts server, host (on display) and viewer, prepares a session and opens the session page.
// Returns { rdv, host, viewer, code, browser, page, url }. With watch, page.frames collects what the
// page's session socket received ({ at, kind, body } for binary, { at, json } for text) and
// page.sent what it sent (parsed JSON), from the moment the socket opens. With route, the socket is
// passed through the test instead (same records), and page.inject(obj) sends a message to the viewer
// on the page's behalf.
// viewerEnv adds variables to the viewer's environment (such as a DISPLAY of its own), hostEnv to the
// host's (such as HV_NO_H264: '' to let it stream H.264), rdvEnv to the server's; rdvArgs adds
// arguments to the server's command line; setup(page) runs before the page loads.
export async function startSession(display, {
  p2p = false, viewport, watch = true, route = false, viewerEnv = {}, hostEnv = {}, rdvArgs = [], rdvEnv = {}, setup,
} = {}) {
  const rdv = await startRendezvous(rdvArgs, rdvEnv);
  const host = await startHost(rdv, display, { p2p, env: hostEnv });
  const code = await codeFromUI(host.addr, host.token);
  const viewer = await startViewer(rdv, { p2p, env: viewerEnv });
  const browser = await launchBrowser();
  const page = await openViewerPage(browser, viewer, code, { viewport, watch, route, setup });
  return { rdv, host, viewer, code, browser, page, url: page.sessionUrl };
}

// A host corvane on display registered with rdv; machine names a computer of its own (hosts with the
// same machine are the same computer to the server); lang is its user's language; env adds variables.
// Its session indicator stays off (it would be part of the captured screen) unless env sets
// HV_NO_INDICATOR to ''.
export function startHost(rdv, display, { p2p = false, machine = 'e2e-host-' + process.pid, lang = 'en', env = {} } = {}) {
  return startCorvane({
    server: rdv.url, dataDir: dataDir(p2p, lang),
    env: { DISPLAY: display, HV_MACHINE_ID: machine, HV_NO_INDICATOR: '1', ...env },
  });
}

// A viewer corvane registered with rdv.
export function startViewer(rdv, { p2p = false, env = {} } = {}) {
  return startCorvane({ server: rdv.url, dataDir: dataDir(p2p), env: { HV_MACHINE_ID: 'e2e-viewer-' + process.pid, ...env } });
}

// Prepares a session from viewer to the host of code and opens its session page in a new page of
// browser (see startSession for watch and route; setup(page) runs before the page loads). The page's
// address is page.sessionUrl.
export async function openViewerPage(browser, viewer, code, { viewport, watch = true, route = false, setup } = {}) {
  const res = await fetch(`http://${viewer.addr}/api/prepare`, {
    method: 'POST',
    headers: { 'X-HV-Token': viewer.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
    signal: AbortSignal.timeout(10000),
  });
  if (res.status !== 200) throw new Error(`/api/prepare answered ${res.status}`);
  const { k } = await res.json();
  const page = await newPage(browser, viewport ? { viewport } : {});
  page.frames = [];
  page.sent = [];
  if (route) await routeSocket(page);
  else if (watch) watchSocket(page);
  if (setup) await setup(page);
  page.sessionUrl = `http://${viewer.addr}/session.html?t=${viewer.token}&k=${k}&id=${code}&lang=en`;
  await page.goto(page.sessionUrl, { timeout: 15000 });
  return page;
}

function record(page, payload, received) {
  const at = Date.now();
  if (typeof payload === 'string') {
    let json;
    try { json = JSON.parse(payload); } catch { return; }
    if (received) page.frames.push({ at, json });
    else page.sent.push({ at, ...json });
  } else if (received) {
    const b = Buffer.from(payload);
    page.frames.push({ at, kind: b[0], body: b.subarray(1) });
  }
}

function routeSocket(page) {
  return page.routeWebSocket(/\/ws\/view/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => { record(page, m, false); server.send(m); });
    server.onMessage((m) => { record(page, m, true); ws.send(m); });
    page.inject = (obj) => server.send(JSON.stringify(obj));
  });
}

function watchSocket(page) {
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/view')) return;
    ws.on('framereceived', ({ payload }) => record(page, payload, true));
    ws.on('framesent', ({ payload }) => record(page, payload, false));
  });
}

// JPEG frames among received messages: [{ seq, w, h, tiles: [{x, y, w, h, bytes}], bytes }], complete
// ones only (begin ... end).
export function jpegFrames(frames) {
  const out = [];
  let cur = null;
  for (const f of frames) {
    if (f.kind === 3 && f.body.length >= 8) {
      cur = { seq: f.body.readUInt32BE(0), w: f.body.readUInt16BE(4), h: f.body.readUInt16BE(6), tiles: [], bytes: 9 };
    } else if (f.kind === 2 && cur && f.body.length >= 8) {
      cur.tiles.push({
        x: f.body.readUInt16BE(0), y: f.body.readUInt16BE(2), w: f.body.readUInt16BE(4), h: f.body.readUInt16BE(6),
        bytes: f.body.length + 1,
      });
      cur.bytes += f.body.length + 1;
    } else if (f.kind === 4 && cur && f.body.length >= 4) {
      if (f.body.readUInt32BE(0) === cur.seq) { cur.bytes += 5; out.push(cur); }
      cur = null;
    }
  }
  return out;
}

// The session page's screen pixels (see shownPixels in harness.mjs).
export { shownPixels as canvasPixels } from './harness.mjs';

export async function canvasSize(page) {
  return page.evaluate(() => {
    const c = document.getElementById('screen');
    return c ? [c.width, c.height] : [0, 0];
  });
}

// Client coordinates in the page of remote pixel (x, y) of the canvas as it is laid out now.
export async function clientPoint(page, x, y) {
  return page.evaluate(([rx, ry]) => {
    const c = document.getElementById('screen');
    const r = c.getBoundingClientRect();
    return [r.left + (rx + 0.25) * r.width / c.width, r.top + (ry + 0.25) * r.height / c.height,
      Math.max(c.width / r.width, c.height / r.height)];
  }, [x, y]);
}

export { launchBrowser, newPage };
