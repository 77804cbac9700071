// Helpers for tests that run the real programs: start them with their own data folders, wait for
// lines in their output or log, and stop them.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const binDir = process.env.CORVANE_BIN_DIR || path.join(repo, 'build', 'bin');
export const corvaneBin = path.join(binDir, 'corvane');
export const serverBin = path.join(binDir, 'corvane-rendezvous');

// Temporary folders are removed once the file's tests are done (see `live` below).
const temps = new Set();
export function tempDir(prefix = 'corvane-') {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.add(d);
  return d;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls fn until it returns a truthy value or the time runs out.
export async function waitFor(fn, what, timeoutMs = 10000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

// Every process a test file started that is still running. A test that fails half-way leaves its
// processes behind; they are stopped once the file's tests are done (their open output pipes would
// otherwise keep the file from ending), and killed if the file's process ends first.
const live = new Set();
after(async () => {
  await Promise.all([...live].map((p) => p.stop()));
  // A browser that a stopped program started may still be writing into its profile here.
  for (const d of temps) {
    try {
      fs.rmSync(d, { recursive: true, force: true, maxRetries: 5 });
    } catch {
      // left for the system's temporary-file cleaning
    }
  }
  temps.clear();
});
process.once('exit', () => {
  for (const p of live) p.child.kill('SIGKILL');
});

// A started process with its collected output.
export class Proc {
  constructor(bin, args, env) {
    this.out = '';
    this.err = '';
    this.child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    live.add(this);
    this.child.stdout.on('data', (d) => (this.out += d));
    this.child.stderr.on('data', (d) => (this.err += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.exited.then(() => live.delete(this));
    this.child.on('error', () => live.delete(this));
  }
  async waitErr(re, what, timeoutMs = 10000) {
    return waitFor(() => this.err.match(re), what || String(re), timeoutMs);
  }
  // Stops with SIGTERM, then SIGKILL after a grace period; returns the exit.
  async stop(graceMs = 5000) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const t = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

// Runs a program to completion (with a time limit) and returns { code, out, err }.
export async function runToEnd(bin, args, env = {}, timeoutMs = 15000) {
  const p = new Proc(bin, args, env);
  const t = setTimeout(() => p.child.kill('SIGKILL'), timeoutMs);
  const { code, signal } = await p.exited;
  clearTimeout(t);
  return { code, signal, out: p.out, err: p.err };
}

// Starts corvane-rendezvous on a free loopback port (or on `listen`, "127.0.0.1:PORT"); resolves once it
// reports its address.
export async function startServer(dataDir, extraArgs = [], listen = '127.0.0.1:0') {
  const p = new Proc(serverBin, ['--listen', listen, '--udp', '0', '--data', dataDir, ...extraArgs], {});
  const m = await p.waitErr(/listening on (127\.0\.0\.1:\d+)/, 'server listening line');
  p.addr = m[1];
  p.url = `ws://${p.addr}`;
  return p;
}

// Starts corvane with its own data folder (and a fixed machine id so the server sees one machine).
export function startCorvane(dataDir, args = ['-no-window'], env = {}) {
  return new Proc(corvaneBin, args, { HV_DATA_DIR: dataDir, ...env });
}

export function readLog(dataDir) {
  try {
    return fs.readFileSync(path.join(dataDir, 'halvern.log'), 'utf8');
  } catch {
    return '';
  }
}

// The host's code as its home page sees it: opens the UI's main socket and resolves with the first
// 9-digit code of an "online" state that differs from `not` (the code never appears in the log).
export async function codeFromUI(addr, token, { not = '', timeoutMs = 20000 } = {}) {
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`ws://${addr}/ws/main?t=${token}`);
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no host code from ${addr} within ${timeoutMs} ms`)), timeoutMs);
      ws.on('message', (data) => {
        let m;
        try { m = JSON.parse(String(data)); } catch { return; }
        if (m.t === 'state' && m.status === 'online' && /^\d{9}$/.test(m.code || '') && m.code !== not) {
          clearTimeout(timer);
          resolve(m.code);
        }
      });
      ws.on('error', (e) => { clearTimeout(timer); reject(e); });
    });
  } finally {
    ws.close();
  }
}
