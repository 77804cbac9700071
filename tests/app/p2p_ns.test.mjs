// The direct link between real programs in network namespaces this test makes and removes: a "public"
// namespace with corvane-rendezvous that routes between sites, and sites of every kind a computer
// sits behind (no NAT, a home router, a router that takes unsolicited UDP to itself, a port-randomising
// NAT, two computers on one LAN or behind one router). Each cell of the matrix pairs a host site with
// a viewer site, states the transport it must get and checks it: the session page in headless
// Chromium inside the viewer's namespace shows the host's picture, its badge and, for a relayed
// session, the reason; the host's session row carries its own reason. The test process talks to each
// corvane's UI through a small client run inside that corvane's namespace. Needs root.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  Proc, corvaneBin, serverBin, tempDir, readLog, waitFor, sleep,
} from './harness.mjs';
import {
  canvasPixels, canvasSize, e2eMissing, patternColour, startProbe, startXvfb, stopX,
} from '../browser/xsession.mjs';
import { CHROMIUM_FLAGS, newPage } from '../browser/harness.mjs';
import { buildNet, removeNet } from './ns_net.mjs';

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
// Names of everything global this test makes: "p2p", then the pid and a random part.
const tag = `${process.pid % 10000}${crypto.randomBytes(1).toString('hex')}`;
const procs = [];
let net = null;

function sh(args) { return execFileSync(args[0], args.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] }).toString(); }
function inNs(ns, args) { return sh(['ip', 'netns', 'exec', ns, ...args]); }

function removeAll() {
  for (const p of procs.splice(0)) { try { p.child.kill('SIGKILL'); } catch { /* gone */ } }
  if (net) removeNet(net);
}
process.on('exit', removeAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => { removeAll(); process.exit(1); });
process.on('uncaughtException', (e) => { removeAll(); throw e; });
after(async () => {
  for (const p of procs) await p.stop(2000);
  await stopX();
  removeAll();
});

async function startServerIn(ns) {
  const p = new Proc('ip', ['netns', 'exec', ns, serverBin, '--listen', '0.0.0.0:21118', '--data', tempDir('p2p-srv-')], {});
  procs.push(p);
  const m = await p.waitErr(/udp probe on \S*:(\d+)/, 'server udp probe line');
  return { proc: p, udpPort: Number(m[1]) };
}

async function corvaneIn(ns, server, machine, config, env = {}) {
  const dir = tempDir('p2p-corvane-');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ requireAccept: false, ...(config || {}) }));
  const p = new Proc('ip', ['netns', 'exec', ns, corvaneBin, '-no-window'],
    { HV_DATA_DIR: dir, HV_SERVER: server, HV_MACHINE_ID: machine, ...env });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address', 15000);
  return { proc: p, addr: m[1], token: m[2], dir, ns };
}

function client(ns, ...args) {
  return inNs(ns, ['node', path.join(here, 'ns_client.mjs'), ...args]).trim();
}

async function hostCode(host) {
  await waitFor(() => /registered with the server/.test(readLog(host.dir)), 'host registration', 20000);
  return client(host.ns, 'code', host.addr, host.token);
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
  const text = inNs(net.pub, ['curl', '-s', 'http://127.0.0.1:21118/metrics']);
  const m = text.match(/^corvane_rendezvous_relayed_bytes_total (\d+)/m);
  return m ? Number(m[1]) : NaN;
}

const connected = (m) => m.t === 'status' && m.stage === 'connected';
const modeMsg = (m) => m.t === 'mode';

// Headless Chromium inside namespace ns, where that namespace's corvane UI listens on loopback.
async function browserInNs(ns) {
  const dir = tempDir('p2p-chromium-');
  const wrapper = path.join(dir, 'chromium-in-ns');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: wrapper, args: CHROMIUM_FLAGS });
}

async function setup() {
  if (net) return net;
  net = buildNet(tag);
  const server = await startServerIn(net.pub);
  net.server = server;
  return net;
}

// Where a computer reaches the server: the public namespace's address on the computer's site.
const serverUrl = (comp) => `ws://${comp.server}:21118`;

// The matrix. want: the transport; why (relayed cells): the viewer page's reason and the host row's.
// "open" computers have a public address of their own; "home" is a masquerading router that drops
// unsolicited UDP to itself; "takes" is one that accepts it (its connection tracking then keeps the
// peer's early punch and maps the host's packets to another port); "random" masquerades with a
// fresh random port per destination. lan1/lan2 share one LAN; nat1/nat2 sit on two networks of one
// router. UDP between the sites can be cut, a computer's probe to the server blocked, and the direct
// link turned off.
const MATRIX = [
  { name: 'no NAT <-> no NAT', host: 'open1', viewer: 'open2', want: 'p2p' },
  { name: 'home router <-> no NAT', host: 'home1', viewer: 'open2', want: 'p2p' },
  { name: 'router taking unsolicited UDP <-> no NAT', host: 'takes1', viewer: 'open2', want: 'p2p' },
  { name: 'port-randomising NAT <-> no NAT', host: 'random1', viewer: 'open2', want: 'p2p' },
  { name: 'no NAT <-> port-randomising NAT', host: 'open1', viewer: 'random2', want: 'p2p' },
  { name: 'home router <-> home router', host: 'home1', viewer: 'home2', want: 'p2p' },
  { name: 'router taking unsolicited UDP <-> home router', host: 'takes1', viewer: 'home2', want: 'p2p' },
  { name: 'same LAN behind one router', host: 'lan1', viewer: 'lan2', want: 'p2p' },
  { name: 'same NAT, two inside networks', host: 'nat1', viewer: 'nat2', want: 'p2p' },
  { name: 'no NAT <-> home router (probe blocked)', host: 'open1', viewer: 'home2', blockProbe: 'viewer', want: 'p2p' },
  {
    name: 'port-randomising NAT <-> home router', host: 'random1', viewer: 'home2', want: 'relay',
    why: { viewer: 'p2p.whyPortsThere', host: 'p2p.whyPortsHere' },
  },
  {
    name: 'home router <-> port-randomising NAT', host: 'home1', viewer: 'random2', want: 'relay',
    why: { viewer: 'p2p.whyPortsHere', host: 'p2p.whyPortsThere' },
  },
  {
    name: 'home router (probe blocked) <-> home router', host: 'home1', viewer: 'home2', blockProbe: 'host', want: 'relay',
    why: { viewer: 'p2p.whyTimeout', host: 'p2p.whyNoProbe' },
  },
  {
    name: 'UDP dropped between the sites', host: 'home1', viewer: 'open2', dropUdp: true, want: 'relay',
    why: { viewer: 'p2p.whyTimeout', host: 'p2p.whyTimeout' },
  },
  {
    name: 'direct link off on the host', host: 'home1', viewer: 'open2', hostCfg: { disableP2P: true }, want: 'relay',
    why: { viewer: 'p2p.whyOffThere', host: 'p2p.whyOffHere' },
  },
  {
    name: 'direct link off on the viewer', host: 'home1', viewer: 'open2', viewCfg: { disableP2P: true }, want: 'relay',
    why: { viewer: 'p2p.whyOffHere', host: 'p2p.whyOffThere' },
  },
];

function filterRule(on, rule) {
  inNs(net.pub, ['iptables', on ? '-I' : '-D', ...rule]);
}

const results = [];
let xvfb = null;
let probe = null;

async function runCell(t, cell, i) {
  const hostComp = net.comps[cell.host];
  const viewComp = net.comps[cell.viewer];
  const rules = [];
  if (cell.dropUdp) rules.push(['FORWARD', '-p', 'udp', '-j', 'DROP']);
  if (cell.blockProbe) {
    const comp = cell.blockProbe === 'host' ? hostComp : viewComp;
    rules.push(['INPUT', '-p', 'udp', '-s', comp.outside, '--dport', String(net.server.udpPort), '-j', 'DROP']);
  }
  for (const r of rules) filterRule(true, r);
  const host = await corvaneIn(hostComp.ns, serverUrl(hostComp), `p2p-host-${i}`, cell.hostCfg, { DISPLAY: xvfb.display });
  const viewer = await corvaneIn(viewComp.ns, serverUrl(viewComp), `p2p-viewer-${i}`, cell.viewCfg);
  const browser = await browserInNs(viewComp.ns);
  const logs = () => `viewer log:\n${readLog(viewer.dir)}\nhost log:\n${readLog(host.dir)}`;
  try {
    const code = await hostCode(host);
    const k = client(viewComp.ns, 'prepare', viewer.addr, viewer.token, code);
    const page = await newPage(browser);
    await page.goto(`http://${viewer.addr}/session.html?t=${viewer.token}&k=${k}&id=${code}&lang=en`, { timeout: 15000 });
    const badgeText = en[cell.want === 'p2p' ? 's.p2pBadge' : 'sess.relay'];
    await waitFor(async () => (await page.textContent('#modeBadge')) === badgeText || (await page.textContent('#modeBadge')),
      'the transport badge', 30000);
    const shown = await page.textContent('#modeBadge');
    const m = readLog(viewer.dir).match(/transport (p2p|relay) chosen (\d+) ms after accepted/);
    const measured = m ? m[1] : '?';
    const row = { cell: cell.name, want: cell.want, got: measured, ms: m ? Number(m[2]) : NaN };
    results.push(row);
    assert.equal(shown, badgeText, `badge "${shown}" for ${cell.name}\n${logs()}`);
    assert.equal(measured, cell.want, logs());

    // The picture: the canvas takes the host screen's size and shows the probe's pattern.
    const relayed = relayedBytes();
    await waitFor(async () => {
      const [w, h] = await canvasSize(page);
      return w === SCREEN.w && h === SCREEN.h;
    }, 'the canvas to take the size of the host screen', 20000);
    const pts = [[64, 64], [448, 192], [960, 704]];
    await waitFor(async () => {
      const got = await canvasPixels(page, pts);
      return got.every((rgb, j) => near(rgb, patternColour(...pts[j])));
    }, 'the canvas to show the host pattern', 20000);

    const sessions = JSON.parse(client(hostComp.ns, 'sessions', host.addr, host.token));
    assert.equal(sessions[0].mode, cell.want);
    const title = await page.getAttribute('#modeBadge', 'title');
    const stats = await waitFor(async () => (await page.textContent('#stats')) || '', 'the statistics text', 10000);
    if (cell.want === 'p2p') {
      assert.match(await page.getAttribute('#modeBadge', 'class'), /\bp2p\b/);
      assert.equal(title, en['s.p2pTitle']);
      assert.equal(sessions[0].why, undefined);
      // Every picture came over the direct link.
      assert.equal(relayedBytes(), relayed, 'no session bytes through the relay after the switch');
    } else {
      const reason = en[cell.why.viewer];
      assert.ok(reason, `catalogue key ${cell.why.viewer}`);
      assert.ok(title.includes(reason), `badge tooltip "${title}" gives the reason "${reason}"`);
      assert.ok(stats.includes(reason), `statistics "${stats}" give the reason "${reason}"`);
      assert.equal(sessions[0].why, cell.why.host, 'the host row\'s reason');
      assert.match(readLog(viewer.dir), new RegExp(`p2p: relay \\(${cell.why.viewer.replace('.', '\\.')}\\)`));
      row.reason = reason;
    }
    t.diagnostic(`${cell.name}: expected ${cell.want}, measured ${measured}, accepted to transport ${row.ms} ms`);
  } finally {
    await browser.close();
    for (const r of rules) filterRule(false, r);
    await host.proc.stop();
    await viewer.proc.stop();
  }
}

test('NAT matrix: every pair gets the transport it should, with the host\'s picture and an honest reason',
  { skip: skip || xMissing, timeout: 900000 }, async (t) => {
    await setup();
    xvfb = await startXvfb(SCREEN.w, SCREEN.h);
    probe = await startProbe(xvfb.display);
    const only = process.env.P2P_MATRIX_ONLY;
    const failures = [];
    for (const [i, cell] of MATRIX.entries()) {
      if (only && !cell.name.includes(only)) continue;
      try {
        await runCell(t, cell, i);
      } catch (e) {
        failures.push(`${cell.name}: ${e.message}`);
      }
    }
    const table = ['| pair (host <-> viewer) | expected | measured | accepted to transport |', '|---|---|---|---|',
      ...results.map((r) => `| ${r.cell} | ${r.want} | ${r.got} | ${Number.isNaN(r.ms) ? '-' : `${r.ms} ms`} |`)];
    for (const line of table) t.diagnostic(line);
    if (process.env.P2P_MATRIX_OUT) fs.writeFileSync(process.env.P2P_MATRIX_OUT, `${table.join('\n')}\n`);
    assert.deepEqual(failures, []);
  });

test('direct link through a home router: nothing more through the relay; a dead link reconnects over the relay',
  { skip, timeout: 150000 }, async (t) => {
    await setup();
    const hostComp = net.comps.home1;
    const viewComp = net.comps.open2;
    const host = await corvaneIn(hostComp.ns, serverUrl(hostComp), 'p2p-host-rc');
    const code = await hostCode(host);
    const viewer = await corvaneIn(viewComp.ns, serverUrl(viewComp), 'p2p-viewer-rc');
    const page = openView(viewer, code);
    await page.next(connected, 'connected', 30000);
    assert.deepEqual(page.msgs.find(modeMsg), { t: 'mode', mode: 'p2p' },
      `viewer log:\n${readLog(viewer.dir)}\nhost log:\n${readLog(host.dir)}`);
    await page.next((m) => m.t === 'info' && m.mode === 'p2p', 'info over the direct link');
    await waitFor(() => /session \w{1,8} from .* started \(p2p\)/.test(readLog(host.dir)), 'host log p2p', 10000);
    const before = relayedBytes();
    page.child.stdin.write(`${JSON.stringify({ t: 'ping' })}\n`);
    await sleep(6000);
    assert.equal(relayedBytes(), before, 'no session bytes through the relay after the switch');

    // Drop all UDP between them: the link dies (idle time-out), the viewer reconnects, now over the relay.
    const rule = ['FORWARD', '-p', 'udp', '-j', 'DROP'];
    filterRule(true, rule);
    try {
      const from = page.msgs.length;
      await page.next((m) => m.t === 'status' && m.msg === '@conn.reconnecting', 'reconnecting', 45000, from);
      await page.next(connected, 'connected again', 45000, from);
      const mode = page.msgs.slice(from).find(modeMsg);
      assert.equal(mode.mode, 'relay');
      assert.equal(mode.why, 'p2p.whyTimeout');
      t.diagnostic(`reconnected over the relay: ${mode.why}`);
    } finally {
      filterRule(false, rule);
    }
    page.close();
    await host.proc.stop();
    await viewer.proc.stop();
  });
