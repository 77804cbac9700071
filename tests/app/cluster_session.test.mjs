// A session through three rendezvous nodes behind HAProxy (TCP, round robin), with a real host and
// viewer corvane: the host's node is not the viewer's, so the session socket is forwarded between
// nodes; killing the viewer's node mid-session sends the viewer's reconnect to another node.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import WebSocket from 'ws';
import { Proc, serverBin, tempDir, startCorvane, waitFor, codeFromUI } from './harness.mjs';
import { startXvfb, stopX } from '../browser/xsession.mjs';
import { restartablePort } from '../tools/ports.mjs';

const has = (prog) => spawnSync('sh', ['-c', `command -v ${prog}`], { stdio: 'ignore' }).status === 0;
const missing = !has('haproxy') ? 'haproxy is not installed'
  : !has('redis-server') ? 'redis-server is not installed'
  : !has('Xvfb') ? 'Xvfb is not installed'
  : !has('xdotool') ? 'xdotool is not installed' : false;

const procs = [];
const dirs = [];
let haproxy = null;
let redis = null;
// Whatever way the file ends, nothing it started keeps running.
process.once('exit', () => {
  for (const p of [haproxy, redis]) { try { p?.kill('SIGKILL'); } catch { /* gone */ } }
});
after(async () => {
  for (const p of procs) await p.stop();
  for (const p of [haproxy, redis]) {
    if (p && p.exitCode === null && p.signalCode === null) {
      p.kill('SIGKILL');
      await new Promise((r) => p.once('exit', r));
    }
  }
  await stopX();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

function temp(prefix) {
  const d = tempDir('cluster2-' + prefix);
  dirs.push(d);
  return d;
}

async function startRedis(dir) {
  const socket = path.join(dir, 'redis.sock');
  redis = spawn('redis-server', ['--port', '0', '--unixsocket', socket, '--unixsocketperm', '700', '--save', '',
    '--appendonly', 'no', '--dir', dir, '--loglevel', 'warning'], { stdio: 'ignore' });
  await waitFor(() => fs.existsSync(socket), 'redis socket');
  return `unix://${socket}`;
}

async function startNode(id, redisUrl, secretFile) {
  const p = new Proc(serverBin, ['--listen', '127.0.0.1:0', '--udp', '0', '--data', temp(`node-${id}-`),
    '--redis', redisUrl, '--node-id', id, '--cluster-secret-file', secretFile], {});
  procs.push(p);
  const m = await p.waitErr(/listening on (127\.0\.0\.1:\d+)/, `node ${id} listening`);
  await p.waitErr(new RegExp(`node ${id} present at `), `node ${id} present`);
  p.id = id;
  p.addr = m[1];
  return p;
}

async function startHaproxy(dir, nodes) {
  const port = await restartablePort();
  const cfg = path.join(dir, 'haproxy.cfg');
  fs.writeFileSync(cfg, [
    'global', '  maxconn 2000',
    'defaults', '  mode tcp', '  timeout connect 1s', '  timeout client 120s', '  timeout server 120s',
    '  retries 3', '  option redispatch',
    'frontend rendezvous', `  bind 127.0.0.1:${port}`, '  default_backend nodes',
    'backend nodes', '  balance roundrobin',
    ...nodes.map((n) => `  server ${n.id} ${n.addr} check inter 200 fall 1 rise 2`),
    '',
  ].join('\n'));
  haproxy = spawn('haproxy', ['-db', '-f', cfg], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  haproxy.stderr.on('data', (d) => { err += d; });
  await waitFor(async () => {
    if (haproxy.exitCode !== null) throw new Error(`haproxy exited: ${err}`);
    try { return (await fetch(`http://127.0.0.1:${port}/healthz`)).ok; } catch { return false; }
  }, 'haproxy to answer');
  return `ws://127.0.0.1:${port}`;
}

async function corvane(serverUrl, machine, env = {}) {
  const dir = temp('corvane-data-');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: true }));
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: serverUrl, HV_MACHINE_ID: machine, HV_NO_H264: '1', ...env });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  return { proc: p, addr: m[1], token: m[2], dir };
}

// The session page's socket: text messages parsed, complete pictures counted (a frame's end marker).
class Page {
  constructor(url) {
    this.msgs = [];
    this.frames = 0;
    this.ws = new WebSocket(url);
    this.opened = new Promise((r, j) => { this.ws.on('open', r); this.ws.on('error', j); });
    this.ws.on('message', (data, binary) => {
      if (binary) {
        if (data[0] === 4) this.frames++;
        return;
      }
      try { this.msgs.push(JSON.parse(data.toString())); } catch { /* not ours */ }
    });
  }
  send(obj) { this.ws.send(JSON.stringify(obj)); }
  next(pred, what, ms = 20000, from = 0) { return waitFor(() => this.msgs.slice(from).find(pred), what, ms); }
}

async function openPage(viewer, code) {
  const res = await fetch(`http://${viewer.addr}/api/prepare`, {
    method: 'POST', headers: { 'X-HV-Token': viewer.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  assert.equal(res.status, 200);
  const { k } = await res.json();
  const page = new Page(`ws://${viewer.addr}/ws/view?t=${viewer.token}&k=${k}`);
  await page.opened;
  return page;
}

const connected = (m) => m.t === 'status' && m.stage === 'connected';

test('a session through three nodes behind a balancer: forwarded between nodes, and on after the viewer\'s node and then the host\'s node die',
  { skip: missing }, async () => {
    const root = temp('root-');
    const secretFile = path.join(root, 'secret');
    fs.writeFileSync(secretFile, `${crypto.randomBytes(32).toString('hex')}\n`, { mode: 0o600 });
    const redisUrl = await startRedis(root);
    const nodes = [];
    for (const id of ['na', 'nb', 'nc']) nodes.push(await startNode(id, redisUrl, secretFile));
    const balancer = await startHaproxy(root, nodes);
    const { display } = await startXvfb(640, 480);

    const hostHome = temp('host-home-');
    const host = await corvane(balancer, 'cluster2-host-' + process.pid, { DISPLAY: display, HOME: hostHome });
    const code = await codeFromUI(host.addr, host.token);
    const hostNode = await waitFor(() => nodes.find((n) => n.err.includes(`host registered ${code}`)), 'host node');
    const viewer = await corvane(balancer, 'cluster2-viewer-' + process.pid);
    const page = await openPage(viewer, code);
    await page.next(connected, 'connected', 30000);

    // The viewer's node is the one relaying the session; the host is registered elsewhere.
    const relaying = /session (\w+) relaying/;
    const viewerNode = await waitFor(() => nodes.find((n) => relaying.test(n.err)), 'the relaying node');
    const sid = viewerNode.err.match(relaying)[1];
    assert.notEqual(viewerNode.id, hostNode.id, 'host and viewer on different nodes');
    assert.match(hostNode.err, new RegExp(`session ${sid}: host \\S+ told of a connect on another node`));
    // Round robin sent the host's session socket to a node other than the viewer's, which relayed it on.
    const forwarder = nodes.find((n) => n.err.includes(`session ${sid} forwarded to the viewer's node`));
    assert.ok(forwarder && forwarder !== viewerNode, 'the session socket was forwarded between nodes');

    // A picture arrives, and the viewer's pointer reaches the host's screen.
    await waitFor(() => page.frames > 0, 'a picture', 20000);
    const pointerAt = (x, y) => {
      page.send({ t: 'm', a: 'move', x, y });
      const r = spawnSync('xdotool', ['getmouselocation'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
      return r.stdout.startsWith(`x:${x} y:${y} `);
    };
    await waitFor(() => pointerAt(123, 77), 'the pointer moved by the viewer', 20000);
    // A file moves from the viewer to the host, byte for byte.
    const src = temp('upload-src-');
    const dest = temp('upload-dest-');
    const file = path.join(src, 'payload.bin');
    fs.writeFileSync(file, crypto.randomBytes(3 << 20));
    const job = crypto.randomBytes(4).toString('hex');
    page.send({ t: 'upload', job, paths: [file], dest: dest + '/' });
    const end = await page.next((m) => m.t === 'progress' && m.job === job && m.done, 'the upload', 60000);
    assert.equal(end.err, undefined, `upload failed: ${end.err}`);
    assert.ok(fs.readFileSync(path.join(dest, 'payload.bin')).equals(fs.readFileSync(file)));

    // The viewer's node dies: the viewer reconnects through the balancer to another node.
    const from = page.msgs.length;
    const framesBefore = page.frames;
    viewerNode.child.kill('SIGKILL');
    await page.next((m) => m.t === 'status' && m.stage === 'connecting', 'reconnecting', 20000, from);
    await page.next(connected, 'connected again', 40000, from);
    const survivors = nodes.filter((n) => n !== viewerNode);
    const again = await waitFor(() => survivors.find((n) => relaying.test(n.err)), 'a relay on a surviving node');
    assert.notEqual(again.err.match(relaying)[1], sid, 'a new session');
    await waitFor(() => page.frames > framesBefore, 'pictures after the reconnect', 20000);
    // The host kept its registration and its code on its own node all along.
    assert.equal(await codeFromUI(host.addr, host.token), code);

    // The host's node dies too: the host registers again through the balancer on the last node with
    // the code it had, and the viewer's session comes back with pictures and input.
    const last = survivors.find((n) => n !== hostNode);
    const lastLogBefore = last.err.length;
    const from2 = page.msgs.length;
    const framesBefore2 = page.frames;
    hostNode.child.kill('SIGKILL');
    await waitFor(() => last.err.slice(lastLogBefore).includes(`host registered ${code}`), 'the host on the last node', 40000);
    assert.equal(await codeFromUI(host.addr, host.token), code, 'the host keeps its code on another node');
    await page.next(connected, 'connected after the host\'s node died', 60000, from2);
    await waitFor(() => page.frames > framesBefore2, 'pictures after the host moved', 20000);
    await waitFor(() => pointerAt(321, 199), 'the pointer after the host moved', 20000);
    if (process.env.CLUSTER2_DEBUG) for (const n of nodes) console.log(n.id, n.err.split('\n').filter((l) => /session|host|incoming|node link/.test(l)).join('\n'));
    page.ws.close();
  });
