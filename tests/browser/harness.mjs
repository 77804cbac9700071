// Shared helpers of the browser tests: starting the real corvane-rendezvous and corvane programs,
// launching Debian's Chromium through playwright-core, and small waiting utilities.
//
// Binaries come from CORVANE_BIN_DIR (default <repo>/build/bin). Every process gets its own temporary
// data folder and is stopped by stopAll() (call it from an `after` hook).

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { after } from 'node:test';

export const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BIN_DIR = process.env.CORVANE_BIN_DIR || join(REPO, 'build', 'bin');
export const CHROMIUM = '/usr/bin/chromium';
// The browser resolves no name at all: the pages live on 127.0.0.1, and without the resolver rule
// Chromium still looks up its vendor's services (autofill, accounts, updates) despite the flags above it.
export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
];

const live = new Set(); // running child processes
const temps = new Set(); // temporary folders
// A test file whose process ends before its `after` hooks ran (an uncaught error, process.exit) leaves
// no program of its own behind.
process.once('exit', () => {
  for (const proc of live) proc.kill('SIGKILL');
});

export function tempDir(prefix) {
  const d = mkdtempSync(join(tmpdir(), prefix));
  temps.add(d);
  return d;
}

export function binariesMissing() {
  const missing = ['corvane', 'corvane-rendezvous'].filter((b) => !existsSync(join(BIN_DIR, b)));
  return missing.length ? `missing in ${BIN_DIR}: ${missing.join(', ')} (build them first)` : false;
}

// Starts a process and resolves with the first match of re in its standard error (the whole text
// seen so far is kept for error messages).
function startProcess(bin, args, env, re, what, timeoutMs = 15000) {
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(proc);
  let out = '';
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      live.delete(proc);
      resolve({ code, signal });
    });
  });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start in ${timeoutMs} ms:\n${out}`)), timeoutMs);
    const onData = (chunk) => {
      out += chunk.toString();
      const m = out.match(re);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    proc.stderr.on('data', onData);
    proc.stdout.on('data', (chunk) => { out += chunk.toString(); });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended (code ${code}, signal ${signal}) before it was ready:\n${out}`));
    });
  });
  return { proc, ready, exited, output: () => out };
}

// extraArgs are added to the server's command line (such as its AI backend's flags), env to its environment.
export async function startRendezvous(extraArgs = [], env = {}) {
  const data = tempDir('corvane-rdv-');
  const p = startProcess(join(BIN_DIR, 'corvane-rendezvous'), ['--listen', '127.0.0.1:0', '--data', data, ...extraArgs],
    { ...process.env, ...env }, /listening on (127\.0\.0\.1:\d+)/, 'corvane-rendezvous');
  const m = await p.ready;
  return { ...p, addr: m[1], url: 'ws://' + m[1], stop: () => stopProcess(p) };
}

// Starts corvane without a window against server (a ws:// URL). Options: dataDir (reused when given),
// port (default 0), env (extra variables).
export async function startCorvane({ server, dataDir, port = 0, env = {} } = {}) {
  const data = dataDir || tempDir('corvane-data-');
  const p = startProcess(join(BIN_DIR, 'corvane'), ['-no-window', '-port', String(port)], {
    ...process.env,
    HV_DATA_DIR: data,
    HV_SERVER: server,
    HV_NO_H264: '1',
    ...env,
  }, /Corvane UI: (http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32}))/, 'corvane');
  const m = await p.ready;
  return { ...p, url: m[1], addr: m[2], token: m[3], dataDir: data, stop: () => stopProcess(p) };
}

export async function stopProcess(p) {
  if (p.proc.exitCode !== null || p.proc.signalCode !== null) return;
  p.proc.kill('SIGTERM');
  const t = setTimeout(() => p.proc.kill('SIGKILL'), 3000);
  await p.exited;
  clearTimeout(t);
}

export async function stopAll() {
  await Promise.all([...live].map((proc) => stopProcess({ proc, exited: new Promise((r) => proc.on('exit', r)) })));
  for (const d of temps) rmSync(d, { recursive: true, force: true });
  temps.clear();
}

// Chromium with a fresh profile (Playwright makes a new temporary user-data-dir for every launch).
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS });
}

// The content policy the UI server sends with every answer for the UI at addr ("127.0.0.1:PORT"); the
// static server of the session tests sends it too, and a home-page test checks that both agree.
export function contentSecurityPolicy(addr) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; "
    + `worker-src 'self'; connect-src 'self' ws://${addr}; font-src 'self'; manifest-src 'self'; base-uri 'none'; `
    + "form-action 'self'; frame-ancestors 'none'";
}

// Every content-policy violation any page of this test file reports; the file fails when there is one
// (tests that provoke one on purpose take theirs out with takeCspViolations).
const cspViolations = [];
export function takeCspViolations(page) {
  const mine = cspViolations.filter((v) => v.page === page);
  for (const v of mine) cspViolations.splice(cspViolations.indexOf(v), 1);
  return mine.map((v) => v.text);
}
after(() => {
  assert.deepEqual(cspViolations.map((v) => v.text), [], 'content security policy violations');
});

export async function newPage(browser, { locale = 'en-US', colorScheme = 'light', viewport = { width: 1100, height: 760 } } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport });
  const page = await context.newPage();
  page.on('pageerror', (e) => { page.errors = (page.errors || []).concat(String(e)); });
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) cspViolations.push({ page, text: msg.text() });
  });
  return page;
}

// RGB of the pixels [[x, y], ...] that a session page shows of the remote screen: its #screen canvas, or
// the video over it while that shows H.264 pictures; read through a 2D copy of the canvas's size.
export async function shownPixels(page, points) {
  return page.evaluate((pts) => {
    const c = document.getElementById('screen');
    const v = document.getElementById('screenVideo');
    const from = v && !v.hidden && v.videoWidth > 0 ? v : c;
    const copy = document.createElement('canvas');
    copy.width = c.width;
    copy.height = c.height;
    const ctx = copy.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(from, 0, 0, c.width, c.height);
    return pts.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, points);
}

// Polls fn until it returns a truthy value; returns that value or throws after timeoutMs.
export async function waitFor(fn, what, timeoutMs = 10000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

export function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch (e) {
    return null;
  }
}

export function catalogue(code) {
  return JSON.parse(readFileSync(join(REPO, 'web', 'i18n', code + '.json'), 'utf8'));
}
