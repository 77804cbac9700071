// Sessions over the relay with real processes: a rendezvous server, a host corvane and a viewer
// corvane, and a test client playing the viewer's session page (/api/prepare + /ws/view) and the host's
// home page (/ws/main).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket, { WebSocketServer } from 'ws';
import {
  Proc, serverBin, tempDir, startServer, startCorvane, readLog, waitFor, sleep, codeFromUI,
} from './harness.mjs';
import { restartablePort } from '../tools/ports.mjs';

const procs = [];
after(async () => {
  for (const p of procs) await p.stop();
});

// Starts a corvane and returns { proc, addr, token, dir }.
async function corvane(server, machine, dir = tempDir(), extraEnv = {}) {
  // These sessions run over the relay; the direct link has its own tests (p2p_ns.test.mjs).
  const cfg = path.join(dir, 'config.json');
  if (!fs.existsSync(cfg)) fs.writeFileSync(cfg, JSON.stringify({ disableP2P: true }));
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: machine, ...extraEnv });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  return { proc: p, addr: m[1], token: m[2], dir };
}

async function hostCode(ui, nth = 1, not = '') {
  await waitFor(() => [...readLog(ui.dir).matchAll(/registered with the server/g)].length >= nth,
    'host registration', 15000);
  return codeFromUI(ui.addr, ui.token, { not });
}

// A socket with a message queue and a waiter for the first message matching a predicate.
class Sock {
  constructor(url, headers = {}) {
    this.msgs = [];
    this.raw = [];
    this.ws = new WebSocket(url, { headers });
    this.closed = new Promise((r) => this.ws.on('close', r));
    this.opened = new Promise((r, j) => { this.ws.on('open', r); this.ws.on('error', j); });
    this.ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const text = data.toString();
      this.raw.push(text);
      try { this.msgs.push(JSON.parse(text)); } catch { this.msgs.push({ unparsed: text }); }
    });
  }
  send(obj) { this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); }
  async next(pred, what, timeoutMs = 15000, from = 0) {
    return waitFor(() => this.msgs.slice(from).find(pred), what, timeoutMs);
  }
  close() { this.ws.close(); }
}

async function prepare(ui, code) {
  const res = await fetch(`http://${ui.addr}/api/prepare`, {
    method: 'POST', headers: { 'X-HV-Token': ui.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).k;
}

async function openView(ui, code) {
  const k = await prepare(ui, code);
  const s = new Sock(`ws://${ui.addr}/ws/view?t=${ui.token}&k=${k}`);
  await s.opened;
  return s;
}

async function openMain(ui) {
  const s = new Sock(`ws://${ui.addr}/ws/main?t=${ui.token}`);
  await s.opened;
  return s;
}

const statusIs = (stage, msg) => (m) => m.t === 'status' && m.stage === stage && (!msg || m.msg === msg);

test('relay session: stages, info, pings, state, kick', async () => {
  const server = await startServer(tempDir('corvane-srv-'));
  procs.push(server);
  const host = await corvane(server, 'session-host-1');
  const code = await hostCode(host);
  const viewer = await corvane(server, 'session-viewer-1');
  const main = await openMain(host);

  const page = await openView(viewer, code);
  await page.next(statusIs('connected', '@conn.connected'), 'connected');
  const stages = page.msgs.filter((m) => m.t === 'status').map((m) => m.stage);
  assert.deepEqual(stages.slice(0, 3), ['connecting', 'auth', 'connected']);
  assert.deepEqual(page.msgs.find((m) => m.t === 'mode'), { t: 'mode', mode: 'relay', why: 'p2p.whyOffHere' });
  const info = await page.next((m) => m.t === 'info', 'info');
  assert.equal(info.os, 'linux');
  assert.equal(info.version, '4.6.1');
  assert.equal(info.mode, 'relay');
  const infoRaw = page.raw.find((t) => t.includes('"t":"info"'));
  assert.ok(infoRaw.startsWith('{"t":"info","hostname":'), 'info passes byte for byte with its key order');

  // The page's ping reaches the host, whose pong is kept from the page.
  page.send({ t: 'ping' });
  page.send('this is not json');
  await sleep(1000);
  assert.equal(page.msgs.some((m) => m.t === 'pong'), false);
  assert.equal(page.ws.readyState, WebSocket.OPEN, 'a page message that is not JSON leaves the socket open');

  const st = await main.next((m) => m.t === 'state' && m.sessions.length === 1, 'session listed');
  const sess = st.sessions[0];
  assert.equal(sess.mode, 'relay');
  assert.match(sess.peer, /127\.0\.0\.1/);
  assert.ok(Math.abs(sess.since - Date.now() / 1000) < 60);

  const before = page.msgs.length;
  main.send({ t: 'kick', sid: sess.sid });
  await page.next(statusIs('closed', '@conn.closed'), 'closed after kick', 15000, before);
  await page.closed;
  assert.equal(page.msgs.slice(before).some(statusIs('connecting', '@conn.reconnecting')), false, 'no reconnect');
  await main.next((m) => m.t === 'state' && m.sessions.length === 0, 'session removed');
  assert.match(readLog(host.dir), /session \w{1,8} from .* started \(relay\)/);
  main.close();
});

test('unknown code: the server\'s "@conn.notFound" and no reconnect; a new code replaces the old', async () => {
  const server = await startServer(tempDir('corvane-srv-'));
  procs.push(server);
  const host = await corvane(server, 'session-host-2');
  const code = await hostCode(host);
  const viewer = await corvane(server, 'session-viewer-2');
  const main = await openMain(host);
  main.send({ t: 'newcode' });
  const newCode = await hostCode(host, 2, code);
  assert.notEqual(newCode, code);

  const page = await openView(viewer, code);  // the old code is no longer registered
  const err = await page.next(statusIs('error'), 'error status');
  assert.equal(err.msg, '@conn.notFound');
  await page.closed;
  assert.equal(page.msgs.some(statusIs('connecting', '@conn.reconnecting')), false);
  main.close();
});

// A relay in front of the real server that sends every viewer to the host registered under `code`,
// whatever code the viewer asked for: the two sides then handshake with different codes.
function misroutingRelay(serverUrl, code) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('connection', (down, req) => {
    const up = new WebSocket(`${serverUrl}/connect?code=${code}`, { headers: { 'X-HV-FP': req.headers['x-hv-fp'] || '' } });
    const early = [];
    up.on('open', () => { for (const [d, b] of early.splice(0)) up.send(d, { binary: b }); });
    down.on('message', (d, b) => (up.readyState === WebSocket.OPEN ? up.send(d, { binary: b }) : early.push([d, b])));
    up.on('message', (d, b) => down.readyState === WebSocket.OPEN && down.send(d, { binary: b }));
    const closeBoth = () => { down.close(); up.close(); };
    up.on('close', closeBoth);
    up.on('error', closeBoth);
    down.on('close', closeBoth);
  });
  return new Promise((r) => wss.on('listening', () => r({ wss, url: `ws://127.0.0.1:${wss.address().port}` })));
}

test('wrong code reaching a host: "@conn.badCode" on the viewer, rejected on the host, no reconnect', async () => {
  const server = await startServer(tempDir('corvane-srv-'));
  procs.push(server);
  const host = await corvane(server, 'session-host-badcode');
  const code = await hostCode(host);
  const relay = await misroutingRelay(server.url, code);
  try {
    const viewer = await corvane({ url: relay.url }, 'session-viewer-badcode');
    const wrong = code === '987654321' ? '123456789' : '987654321';
    const page = await openView(viewer, wrong);
    const err = await page.next(statusIs('error'), 'error status', 30000);
    assert.equal(err.msg, '@conn.badCode');
    assert.ok(page.msgs.some(statusIs('auth')), 'the handshake had started');
    await page.closed;
    assert.equal(page.msgs.some(statusIs('connecting', '@conn.reconnecting')), false, 'no reconnect');
    assert.equal(page.msgs.some(statusIs('connected')), false);
    await waitFor(() => /session \w{1,8} from .* rejected: /.test(readLog(host.dir)), 'host log of the rejection');
  } finally {
    relay.wss.close();
  }
});

test('accept required: waiting, allow, deny', async () => {
  const server = await startServer(tempDir('corvane-srv-'));
  procs.push(server);
  const host = await corvane(server, 'session-host-3');
  const code = await hostCode(host);
  const viewer = await corvane(server, 'session-viewer-3');
  const main = await openMain(host);
  main.send({ t: 'options', requireAccept: true, disableP2P: false });
  await main.next((m) => m.t === 'state' && m.requireAccept === true, 'option stored');

  // Allow.
  let page = await openView(viewer, code);
  await page.next(statusIs('waiting', '@conn.waitAccept'), 'waiting');
  let st = await main.next((m) => m.t === 'state' && m.requests.length === 1, 'request listed');
  main.send({ t: 'answer', rid: st.requests[0].rid, allow: true });
  await page.next(statusIs('connected'), 'connected after allow');
  page.send({ t: 'disconnect' });
  await page.closed;
  await main.next((m) => m.t === 'state' && m.sessions.length === 0 && m.requests.length === 0, 'cleaned up');

  // Deny.
  const from = main.msgs.length;
  page = await openView(viewer, code);
  await page.next(statusIs('waiting'), 'waiting again');
  st = await main.next((m) => m.t === 'state' && m.requests.length === 1, 'second request', 15000, from);
  main.send({ t: 'answer', rid: st.requests[0].rid, allow: false });
  await page.next(statusIs('error', '@conn.denied'), 'denied');
  await page.closed;
  await waitFor(() => /not started: denied by user/.test(readLog(host.dir)), 'decline logged');
  main.close();
});

test('link lost mid-session: quiet reconnect to the same code', async () => {
  const sdir = tempDir('corvane-srv-');
  // Restarted on the same address below: a port that no other program is given while it is down.
  let server = await startServer(sdir, [], `127.0.0.1:${await restartablePort()}`);
  procs.push(server);
  const hostDir = tempDir();
  const hostUi = await corvane(server, 'session-host-4', hostDir);
  const code = await hostCode(hostUi);
  const viewer = await corvane(server, 'session-viewer-4');
  const page = await openView(viewer, code);
  await page.next(statusIs('connected'), 'connected');
  const from = page.msgs.length;
  // The relay goes away: both links drop. It comes back on the same address with the same data, the
  // host registers again under its code (its token), and the viewer's quiet retries find it.
  const addr = server.addr;
  await server.stop();
  await page.next(statusIs('connecting', '@conn.reconnecting'), 'reconnecting', 30000, from);
  server = new Proc(serverBin, ['--listen', addr, '--udp', '0', '--data', sdir], {});
  procs.push(server);
  await server.waitErr(/listening on/, 'server back');
  assert.equal(await hostCode(hostUi, 2), code);
  const reIdx = page.msgs.findIndex(statusIs('connecting', '@conn.reconnecting'));
  await page.next(statusIs('connected'), 'connected again', 40000, reIdx);
  const errorsShown = page.msgs.slice(from).filter(statusIs('error'));
  assert.deepEqual(errorsShown, [], 'quiet attempts show no errors');
  page.send({ t: 'disconnect' });
  await page.closed;
});
