// Test harness for corvane-rendezvous: starts real server processes on loopback and speaks its
// protocol as hosts and viewers do, over real WebSockets.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { after } from 'node:test';

const REPO = fileURLToPath(new URL('../../', import.meta.url));
export const BIN = join(process.env.CORVANE_BIN_DIR || join(REPO, 'build', 'bin'), 'corvane-rendezvous');

const WAIT_MS = 5000;

// Folders made by tempDir are removed once the file's tests are done, after its servers have stopped
// (the hook below does both, in that order).
const tempDirs = [];
export function tempDir(prefix = 'rdv-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// Every server a test file started that is still running. One that a failed test did not stop is
// stopped once the file's tests are done (its open error pipe would otherwise keep the file from
// ending), and killed if the file's process ends first.
const live = new Set();
after(async () => {
  await Promise.all([...live].map((s) => s.stop()));
  for (const dir of tempDirs.splice(0)) rmSync(dir, { recursive: true, force: true });
});
process.once('exit', () => {
  for (const s of live) s.proc.kill('SIGKILL');
});

// A running server. Its standard error is kept in `log`.
export class Server {
  constructor(proc) {
    this.proc = proc;
    this.log = '';
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    live.add(this);
    this.exited.then(() => live.delete(this));
    proc.on('error', () => live.delete(this));
  }

  get url() { return `ws://${this.addr}`; }
  get http() { return `http://${this.addr}`; }

  // Waits until a log line matches re; returns the match.
  async waitLog(re, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = this.log.match(re);
      if (m) return m;
      if (Date.now() > deadline) throw new Error(`no log line matching ${re} within ${ms} ms; log:\n${this.log}`);
      await sleep(20);
    }
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }

  rss() {
    const status = readFileSync(`/proc/${this.proc.pid}/status`, 'utf8');
    return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
  }
}

// Starts corvane-rendezvous on 127.0.0.1 with a free port and a data folder of its own (or `data`).
// `wrap` is a command line the server runs under (such as prlimit's).
export async function startServer({ args = [], data, wrap = [] } = {}) {
  const dir = data || tempDir();
  const argv = [...wrap, BIN, '--listen', '127.0.0.1:0', '--data', dir, ...args];
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
  const s = new Server(proc);
  s.data = dir;
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { s.log += d; });
  const started = await Promise.race([
    s.waitLog(/listening on (\S+)/).then((m) => m[1]),
    s.exited.then((r) => { throw new Error(`server exited early (${JSON.stringify(r)}):\n${s.log}`); }),
  ]);
  s.addr = started;
  const udp = await s.waitLog(/udp probe (?:on \S+:(\d+)|off)/);
  s.udpPort = udp[1] ? Number(udp[1]) : 0;
  return s;
}

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// A WebSocket with a queue of received messages ({data: Buffer, binary}) and its close event.
export class Peer {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    ws.on('message', (data, binary) => {
      const m = { data: Buffer.from(data), binary };
      const w = this.waiters.shift();
      if (w) w(m); else this.queue.push(m);
    });
    ws.on('error', () => {});
  }

  static open(url, options = {}) {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 << 20, ...options });
    const peer = new Peer(ws);
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve(peer));
      ws.once('error', reject);
      ws.once('unexpected-response', (req, res) => {
        req.destroy();
        reject(new Error(`HTTP ${res.statusCode}`));
      });
    });
  }

  // The next message, or an error after ms.
  next(ms = WAIT_MS) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== done);
        reject(new Error(`no message within ${ms} ms`));
      }, ms);
      const done = (m) => { clearTimeout(timer); resolve(m); };
      this.waiters.push(done);
    });
  }

  async nextJson(ms) {
    const m = await this.next(ms);
    if (m.binary) throw new Error('expected a text message, got binary');
    return JSON.parse(m.data.toString('utf8'));
  }

  send(data, binary) {
    return new Promise((resolve, reject) => this.ws.send(data, { binary }, (err) => (err ? reject(err) : resolve())));
  }

  sendJson(obj) { return this.send(JSON.stringify(obj), false); }

  // Resolves with the close event, or rejects after ms.
  closedWithin(ms = WAIT_MS) {
    return Promise.race([this.closed, sleep(ms).then(() => { throw new Error(`not closed within ${ms} ms`); })]);
  }

  close(code = 1000) { this.ws.close(code); }
  terminate() { this.ws.terminate(); }
}

export function fingerprint(name) {
  return { g: `g-${name}`.padEnd(32, '0'), v: `v-${name}`.padEnd(32, '0'), m: [`m-${name}`.padEnd(32, '0')], h: name };
}

// X-HV-FP: the fingerprint JSON in URL-safe base64 without padding.
export function fpHeader(fp) {
  return Buffer.from(JSON.stringify(fp)).toString('base64url');
}

// Registers as a host; resolves with {peer, reg} where reg is the "registered" message.
export async function registerHost(server, { id = '', token = '', fp = fingerprint('host') } = {}) {
  const peer = await Peer.open(`${server.url}/host`);
  await peer.sendJson({ t: 'hello', id, token, fp });
  const reg = await peer.nextJson();
  return { peer, reg, fp };
}

export function connectViewer(server, code, { fp = fingerprint('viewer'), headers = {}, localAddress } = {}) {
  return Peer.open(`${server.url}/connect?code=${encodeURIComponent(code)}`, {
    headers: { 'X-HV-FP': fpHeader(fp), ...headers },
    ...(localAddress ? { localAddress } : {}),
  });
}

// A viewer connect that the server refuses; resolves with the error message.
export async function refusedConnect(server, code, opts) {
  const v = await connectViewer(server, code, opts);
  const msg = await v.nextJson();
  await v.closedWithin();
  return msg;
}

// A complete session: host registered, viewer connected, host dialled /session. Resolves with
// {host, viewer, hostSession, incoming, ready}.
export async function openSession(server, { fp, viewerHeaders } = {}) {
  const host = await registerHost(server, fp ? { fp } : {});
  const viewer = await connectViewer(server, host.reg.id, { headers: viewerHeaders });
  const incoming = await host.peer.nextJson();
  const hostSession = await Peer.open(`${server.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
  const ready = await viewer.nextJson();
  return { host, viewer, hostSession, incoming, ready };
}

export async function metrics(server) {
  const res = await fetch(`${server.http}/metrics`);
  const text = await res.text();
  const values = {};
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const [name, value] = line.split(/ (?=[^ ]+$)/);
    values[name] = Number(value);
  }
  return values;
}

export function cleanup(server) {
  return async () => {
    await server.stop();
    rmSync(server.data, { recursive: true, force: true });
  };
}
