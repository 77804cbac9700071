// The direct link between real programs in network namespaces this test makes and removes: a "public"
// namespace with corvane-rendezvous that routes between the others, a host behind a masquerading NAT,
// and a viewer. The test process talks to each corvane's UI through a small client run inside that
// corvane's namespace (the UIs listen on the namespace's own loopback). Needs root.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Proc, corvaneBin, serverBin, tempDir, readLog, waitFor, sleep,
} from './harness.mjs';
import {
  canvasPixels, canvasSize, clientPoint, e2eMissing, patternColour, startProbe, startXvfb, stopX,
} from '../browser/xsession.mjs';
import { CHROMIUM_FLAGS, newPage } from '../browser/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const en = JSON.parse(fs.readFileSync(path.join(here, '..', '..', 'web', 'i18n', 'en.json'), 'utf8'));
const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
let haveIp = false;
try { execFileSync('ip', ['-V'], { stdio: 'ignore' }); haveIp = true; } catch { /* absent */ }
let haveIptables = false;
try { execFileSync('iptables', ['-V'], { stdio: 'ignore' }); haveIptables = true; } catch { /* absent */ }
const skip = !isRoot ? 'needs root to create network namespaces'
  : !haveIp ? 'needs the ip command (iproute2)'
    : !haveIptables ? 'needs iptables' : false;

const xMissing = e2eMissing();
const SCREEN = { w: 1024, h: 768 };
const near = (got, want, tol = 16) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

const tag = `${process.pid % 100000}`;
const NS = {
  pub: `cvpub${tag}`, nat: `cvnat${tag}`, host: `cvhost${tag}`, view: `cvview${tag}`,
  vnat: `cvvnat${tag}`, vbehind: `cvvbh${tag}`,
};
const made = [];
const procs = [];

function sh(args) { return execFileSync(args[0], args.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] }).toString(); }
function inNs(ns, args) { return sh(['ip', 'netns', 'exec', ns, ...args]); }

function removeAll() {
  for (const p of procs) { try { p.child.kill('SIGKILL'); } catch { /* gone */ } }
  for (const ns of made.splice(0)) { try { sh(['ip', 'netns', 'del', ns]); } catch { /* gone */ } }
}
process.on('exit', removeAll);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { removeAll(); process.exit(1); });
after(async () => {
  for (const p of procs) await p.stop(2000);
  await stopX();
  removeAll();
});

function veth(a, aName, aAddr, b, bName, bAddr) {
  sh(['ip', 'link', 'add', aName, 'netns', a, 'type', 'veth', 'peer', 'name', bName, 'netns', b]);
  inNs(a, ['ip', 'addr', 'add', aAddr, 'dev', aName]);
  inNs(b, ['ip', 'addr', 'add', bAddr, 'dev', bName]);
  inNs(a, ['ip', 'link', 'set', aName, 'up']);
  inNs(b, ['ip', 'link', 'set', bName, 'up']);
}

// A masquerading NAT in namespace nat between the public side (pubIf, pubAddr) and a private network
// (lanIf, lanAddr). Like a home router it drops unsolicited packets from outside addressed to itself.
// Without that the peer's first punch, which may arrive before the inside computer's own, leaves a
// connection-tracking entry for the router itself, and the router then maps the inside computer's
// packets to another port.
function natRouter(nat, pubIf) {
  inNs(nat, ['sysctl', '-q', '-w', 'net.ipv4.ip_forward=1']);
  inNs(nat, ['iptables', '-t', 'nat', '-A', 'POSTROUTING', '-o', pubIf, '-j', 'MASQUERADE']);
  inNs(nat, ['iptables', '-A', 'INPUT', '-i', pubIf, '-p', 'udp', '-m', 'conntrack', '--ctstate', 'NEW', '-j', 'DROP']);
}

// pub 10.77.1.1 -- 10.77.1.2 nat 192.168.77.1 -- 192.168.77.2 host
// pub 10.77.2.1 -- 10.77.2.2 view
// pub 10.77.3.1 -- 10.77.3.2 vnat 192.168.78.1 -- 192.168.78.2 vbehind (a viewer behind a NAT of its own)
function buildNet() {
  for (const ns of Object.values(NS)) {
    sh(['ip', 'netns', 'add', ns]);
    made.push(ns);
    inNs(ns, ['ip', 'link', 'set', 'lo', 'up']);
  }
  veth(NS.pub, 'ph', '10.77.1.1/24', NS.nat, 'hp', '10.77.1.2/24');
  veth(NS.pub, 'pv', '10.77.2.1/24', NS.view, 'vp', '10.77.2.2/24');
  veth(NS.pub, 'pw', '10.77.3.1/24', NS.vnat, 'wp', '10.77.3.2/24');
  veth(NS.nat, 'nl', '192.168.77.1/24', NS.host, 'ln', '192.168.77.2/24');
  veth(NS.vnat, 'nl', '192.168.78.1/24', NS.vbehind, 'ln', '192.168.78.2/24');
  inNs(NS.nat, ['ip', 'route', 'add', 'default', 'via', '10.77.1.1']);
  inNs(NS.vnat, ['ip', 'route', 'add', 'default', 'via', '10.77.3.1']);
  inNs(NS.host, ['ip', 'route', 'add', 'default', 'via', '192.168.77.1']);
  inNs(NS.vbehind, ['ip', 'route', 'add', 'default', 'via', '192.168.78.1']);
  inNs(NS.view, ['ip', 'route', 'add', 'default', 'via', '10.77.2.1']);
  inNs(NS.pub, ['sysctl', '-q', '-w', 'net.ipv4.ip_forward=1']);
  natRouter(NS.nat, 'hp');
  natRouter(NS.vnat, 'wp');
}

function dropUdp(on) {
  inNs(NS.pub, ['iptables', on ? '-I' : '-D', 'FORWARD', '-p', 'udp', '-j', 'DROP']);
}

async function startServerIn(ns) {
  const p = new Proc('ip', ['netns', 'exec', ns, serverBin, '--listen', '0.0.0.0:21118', '--data', tempDir('corvane-srv-')], {});
  procs.push(p);
  await p.waitErr(/udp probe on/, 'server udp probe line');
  return p;
}

async function corvaneIn(ns, server, machine, config, env = {}) {
  const dir = tempDir();
  if (config) fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config));
  const p = new Proc('ip', ['netns', 'exec', ns, corvaneBin, '-no-window'],
    { HV_DATA_DIR: dir, HV_SERVER: server, HV_MACHINE_ID: machine, ...env });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address', 15000);
  return { proc: p, addr: m[1], token: m[2], dir, ns };
}

async function hostCode(host) {
  await waitFor(() => /registered with the server/.test(readLog(host.dir)), 'host registration', 20000);
  return inNs(host.ns, ['node', path.join(here, 'ns_client.mjs'), 'code', host.addr, host.token]).trim();
}

// The viewer's session page socket, run in the viewer's namespace; its messages arrive as JSON lines.
function openView(viewer, code) {
  const child = spawn('ip', ['netns', 'exec', viewer.ns, 'node', path.join(here, 'ns_client.mjs'), 'view',
    viewer.addr, viewer.token, code], { stdio: ['pipe', 'pipe', 'pipe'] });
  const page = { msgs: [], at: [], child, err: '' };
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      try { page.msgs.push(JSON.parse(line)); page.at.push(Date.now()); } catch { /* not ours */ }
    }
  });
  child.stderr.on('data', (d) => (page.err += d));
  page.next = (pred, what, timeoutMs = 20000, from = 0) => waitFor(() => page.msgs.slice(from).find(pred), what, timeoutMs);
  page.close = () => { try { child.stdin.end(); } catch { /* gone */ } };
  procs.push({ child, stop: async () => { page.close(); child.kill('SIGKILL'); } });
  return page;
}

function relayedBytes() {
  const text = inNs(NS.pub, ['curl', '-s', 'http://127.0.0.1:21118/metrics']);
  const m = text.match(/^corvane_rendezvous_relayed_bytes_total (\d+)/m);
  return m ? Number(m[1]) : NaN;
}

const connected = (m) => m.t === 'status' && m.stage === 'connected';
const modeMsg = (m) => m.t === 'mode';

// Headless Chromium inside namespace ns, where that namespace's corvane UI listens on loopback.
async function browserInNs(ns) {
  const dir = tempDir('corvane-chromium-');
  const wrapper = path.join(dir, 'chromium-in-ns');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: wrapper, args: CHROMIUM_FLAGS });
}

let net = null;
async function setup() {
  if (net) return net;
  buildNet();
  const server = await startServerIn(NS.pub);
  net = { server, hostUrl: 'ws://10.77.1.1:21118', viewUrl: 'ws://10.77.2.1:21118', behindUrl: 'ws://10.77.3.1:21118' };
  return net;
}

test('direct link through the NAT: "p2p", nothing more through the relay; a dead link reconnects', { skip, timeout: 150000 }, async (t) => {
  const { hostUrl, viewUrl } = await setup();
  const host = await corvaneIn(NS.host, hostUrl, 'ns-host-1');
  const code = await hostCode(host);
  const viewer = await corvaneIn(NS.view, viewUrl, 'ns-viewer-1');
  const page = openView(viewer, code);
  await page.next(connected, 'connected', 30000);
  assert.deepEqual(page.msgs.find(modeMsg), { t: 'mode', mode: 'p2p' },
    `viewer log:\n${readLog(viewer.dir)}\nhost log:\n${readLog(host.dir)}`);
  const p2pAt = page.msgs.findIndex((m) => m.t === 'status' && m.stage === 'p2p' && m.msg === '@conn.p2p');
  assert.ok(p2pAt >= 0);
  t.diagnostic(`direct attempt to connected: ${page.at[page.msgs.findIndex(connected)] - page.at[p2pAt]} ms`);
  await page.next((m) => m.t === 'info' && m.mode === 'p2p', 'info over the direct link');
  await waitFor(() => /session \w{1,8} from .* started \(p2p\)/.test(readLog(host.dir)), 'host log p2p', 10000);
  // The session keeps talking (pings every 5 s, the host's answers), all over the direct link.
  const before = relayedBytes();
  const n = page.msgs.length;
  page.child.stdin.write(`${JSON.stringify({ t: 'ping' })}\n`);
  await sleep(6000);
  assert.equal(relayedBytes(), before, 'no session bytes through the relay after the switch');
  assert.ok(page.msgs.length >= n);

  // Drop all UDP between them: the link dies (idle time-out), the viewer reconnects, now over the relay.
  dropUdp(true);
  try {
    const from = page.msgs.length;
    await page.next((m) => m.t === 'status' && m.msg === '@conn.reconnecting', 'reconnecting', 45000, from);
    await page.next(connected, 'connected again', 45000, from);
    assert.deepEqual(page.msgs.slice(from).find(modeMsg), { t: 'mode', mode: 'relay' });
  } finally {
    dropUdp(false);
  }
  page.close();
  await host.proc.stop();
  await viewer.proc.stop();
});

// Both NATs here map a socket's address to the same public port for every destination (Linux keeps the
// source port when it is free) and let in replies to what went out. The probe therefore reports the
// very address the peer's packets must be sent to, and once each side has sent a punch the other's
// packets match a tracked connection: hole punching works, so the session must go "p2p".
test('both sides behind masquerade NATs: hole punching gives "p2p"', { skip, timeout: 90000 }, async (t) => {
  const { hostUrl, behindUrl } = await setup();
  const host = await corvaneIn(NS.host, hostUrl, 'ns-host-6');
  const code = await hostCode(host);
  const viewer = await corvaneIn(NS.vbehind, behindUrl, 'ns-viewer-6');
  const page = openView(viewer, code);
  await page.next(connected, 'connected', 30000);
  assert.deepEqual(page.msgs.find(modeMsg), { t: 'mode', mode: 'p2p' },
    `viewer log:\n${readLog(viewer.dir)}\nhost log:\n${readLog(host.dir)}`);
  const p2pAt = page.msgs.findIndex((m) => m.t === 'status' && m.stage === 'p2p');
  t.diagnostic(`direct attempt to connected: ${page.at[page.msgs.findIndex(connected)] - page.at[p2pAt]} ms`);
  const m = readLog(viewer.dir).match(/transport p2p chosen (\d+) ms after accepted/);
  if (m) t.diagnostic(`accepted to transport: ${m[1]} ms`);
  // The host sees the viewer at its NAT's public address, not its private one.
  const sessions = JSON.parse(inNs(NS.host, ['node', path.join(here, 'ns_client.mjs'), 'sessions', host.addr, host.token]));
  assert.equal(sessions[0].mode, 'p2p');
  assert.equal(sessions[0].peer, '10.77.3.2');
  const before = relayedBytes();
  await page.next((mm) => mm.t === 'info' && mm.mode === 'p2p', 'info over the direct link');
  page.child.stdin.write(`${JSON.stringify({ t: 'ping' })}\n`);
  await sleep(2000);
  assert.equal(relayedBytes(), before, 'no session bytes through the relay after the switch');
  page.close();
  await host.proc.stop();
  await viewer.proc.stop();
});

test('UDP dropped between them: "relay" within the setup limits', { skip, timeout: 90000 }, async () => {
  const { hostUrl, viewUrl } = await setup();
  const host = await corvaneIn(NS.host, hostUrl, 'ns-host-2');
  const code = await hostCode(host);
  const viewer = await corvaneIn(NS.view, viewUrl, 'ns-viewer-2');
  dropUdp(true);
  try {
    const start = Date.now();
    const page = openView(viewer, code);
    await page.next(connected, 'connected', 30000);
    assert.ok(Date.now() - start < 15000, `relay fallback took ${Date.now() - start} ms`);
    assert.deepEqual(page.msgs.find(modeMsg), { t: 'mode', mode: 'relay' });
    assert.match(readLog(viewer.dir), /direct connection failed, using relay: /);
    page.close();
  } finally {
    dropUdp(false);
  }
  await host.proc.stop();
  await viewer.proc.stop();
});

test('DisableP2P on the host, then on the viewer: "relay"', { skip, timeout: 90000 }, async () => {
  const { hostUrl, viewUrl } = await setup();
  for (const [hostCfg, viewCfg, i] of [[{ disableP2P: true }, null, 3], [null, { disableP2P: true }, 4]]) {
    const host = await corvaneIn(NS.host, hostUrl, `ns-host-${i}`, hostCfg);
    const code = await hostCode(host);
    const viewer = await corvaneIn(NS.view, viewUrl, `ns-viewer-${i}`, viewCfg);
    const page = openView(viewer, code);
    await page.next(connected, 'connected', 30000);
    assert.deepEqual(page.msgs.find(modeMsg), { t: 'mode', mode: 'relay' });
    assert.equal(page.msgs.some((m) => m.t === 'status' && m.stage === 'p2p'), false, 'no direct attempt');
    page.close();
    await host.proc.stop();
    await viewer.proc.stop();
  }
});

// The host corvane captures a private Xvfb screen (reachable from its namespace through the server's
// Unix socket) where corvane-xprobe paints its block pattern and reports input; the viewer's session
// page runs in headless Chromium inside the viewer's namespace.
test('the session page in headless Chromium: "p2p" badge, the host\'s picture, and input to the host, none of it through the relay',
  { skip: skip || xMissing, timeout: 120000 }, async () => {
    const { hostUrl, viewUrl } = await setup();
    const xvfb = await startXvfb(SCREEN.w, SCREEN.h);
    const probe = await startProbe(xvfb.display);
    const host = await corvaneIn(NS.host, hostUrl, 'ns-host-5', { requireAccept: false }, { DISPLAY: xvfb.display });
    const code = await hostCode(host);
    const viewer = await corvaneIn(NS.view, viewUrl, 'ns-viewer-5');
    const k = inNs(NS.view, ['node', path.join(here, 'ns_client.mjs'), 'prepare', viewer.addr, viewer.token, code]).trim();
    const browser = await browserInNs(NS.view);
    try {
      const page = await newPage(browser);
      await page.goto(`http://${viewer.addr}/session.html?t=${viewer.token}&k=${k}&id=${code}&lang=en`, { timeout: 15000 });
      await waitFor(async () => (await page.textContent('#modeBadge')) === en['s.p2pBadge'], 'p2p badge', 30000);
      assert.match(await page.getAttribute('#modeBadge', 'class'), /\bp2p\b/);
      assert.equal(await page.getAttribute('#modeBadge', 'title'), en['s.p2pTitle']);
      const sessions = JSON.parse(inNs(NS.host, ['node', path.join(here, 'ns_client.mjs'), 'sessions', host.addr, host.token]));
      assert.equal(sessions[0].mode, 'p2p');
      assert.equal(sessions[0].peer, '10.77.2.2');
      // From here on every session byte must take the direct link.
      const relayed = relayedBytes();

      // The picture: the canvas takes the screen's size and shows the probe's pattern.
      await waitFor(async () => {
        const [w, h] = await canvasSize(page);
        return w === SCREEN.w && h === SCREEN.h;
      }, 'the canvas to take the size of the host screen', 20000);
      const pts = [[64, 64], [448, 192], [960, 704], [704, 448]];
      await waitFor(async () => {
        const got = await canvasPixels(page, pts);
        return got.every((rgb, i) => near(rgb, patternColour(...pts[i])));
      }, 'the canvas to show the host pattern', 20000);
      // A change on the host screen arrives too.
      await probe.cmd('fill 256 256 128 128 ff0000');
      await waitFor(async () => near((await canvasPixels(page, [[320, 320]]))[0], [255, 0, 0]), 'the red block', 20000);

      // Input: a click on the canvas lands on the host pixel, keys typed then arrive as characters.
      let from = probe.lines.length;
      const [x, y, scale] = await clientPoint(page, 500, 300);
      await page.mouse.click(x, y);
      await probe.waitLine(/^button release b=1 /, 'the click on the host screen', 15000, from);
      const press = probe.buttons(from).find((e) => e.press);
      const slack = Math.max(1, Math.ceil(scale));
      assert.ok(Math.abs(press.x - 500) <= slack && Math.abs(press.y - 300) <= slack, `click at ${press.x}, ${press.y}`);
      from = probe.lines.length;
      await page.keyboard.type('p2p ok');
      await waitFor(() => probe.keyPresses(from).map((kp) => kp.text).join('') === 'p2p ok', 'the typed keys on the host', 15000);

      assert.equal(relayedBytes(), relayed, 'no session bytes through the relay after the switch');
    } finally {
      await browser.close();
      await stopX();
    }
    await host.proc.stop();
    await viewer.proc.stop();
  });
