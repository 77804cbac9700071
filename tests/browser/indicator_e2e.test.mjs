// The host's session indicator end to end: a private Xvfb screen and session bus, a host corvane on them,
// a viewer corvane and its session page. While the session runs, a window titled "Corvane session"
// (override-redirect, class corvane-indicator) names the viewer's address at the top of the host's screen
// and a desktop notification goes to the bus; a real click on its Disconnect button ends the session,
// and the window goes with it.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { crc32, deflateSync } from 'node:zlib';
import { join } from 'node:path';
import { stopAll, waitFor } from './harness.mjs';
import { e2eMissing, hostLog, openViewerPage, startProbe, startSession, startXvfb, stopX } from './xsession.mjs';

const onPath = (p) => spawnSync('sh', ['-c', `command -v ${p}`], { stdio: 'ignore' }).status === 0;
const missing = e2eMissing() || (!onPath('xdotool') && 'xdotool is not installed')
  || (!onPath('xwininfo') && 'xwininfo is not installed') || (!onPath('dbus-daemon') && 'dbus-daemon is not installed')
  || (!onPath('dbus-monitor') && 'dbus-monitor is not installed');

const TITLE = 'Corvane session';

function x(display, prog, args) {
  return spawnSync(prog, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 });
}

// The indicator's geometry from xwininfo, or null when no such window is mapped.
function indicator(display) {
  const r = x(display, 'xwininfo', ['-name', TITLE]);
  if (r.status !== 0 || !/Map State: IsViewable/.test(r.stdout)) return null;
  const n = (label) => Number(r.stdout.match(new RegExp(label + ':\\s+(-?\\d+)'))[1]);
  return { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), w: n('Width'), h: n('Height'), info: r.stdout };
}

// The root window as PNG (xwd's 32-bit TrueColor dump of Xvfb, least significant byte first).
function rootPng(display, path) {
  const r = spawnSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error('xwd failed');
  const b = r.stdout;
  const hs = b.readUInt32BE(0);
  const w = b.readUInt32BE(16);
  const h = b.readUInt32BE(20);
  const bpl = b.readUInt32BE(48);
  const ncolors = b.readUInt32BE(76);
  const data = b.subarray(hs + ncolors * 12);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let xx = 0; xx < w; xx++) {
      const s = y * bpl + xx * 4;
      const d = y * (w * 3 + 1) + 1 + xx * 3;
      raw[d] = data[s + 2];
      raw[d + 1] = data[s + 1];
      raw[d + 2] = data[s];
    }
  }
  const chunk = (type, body) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    const tb = Buffer.concat([Buffer.from(type), body]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(tb) >>> 0);
    return Buffer.concat([len, tb, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  writeFileSync(path, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]));
}

describe('session indicator', { skip: missing }, () => {
  let xvfb;
  let bus;
  let monitor;
  let monitorOut = '';
  let s;

  before(async () => {
    xvfb = await startXvfb(1024, 768);
    await startProbe(xvfb.display, '1024x768+0+0');
    // A session bus of the test's own with nothing offering notifications: the host's call reaches the
    // bus (the monitor sees it) and gets "no such service" back, which must not matter.
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    bus.stdout.on('data', (d) => { out += d; });
    const addr = await waitFor(() => out.match(/^(\S+)\n/)?.[1], 'the session bus address');
    monitor = spawn('dbus-monitor', ['--address', addr, "type='method_call',interface='org.freedesktop.Notifications'"],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    monitor.stdout.on('data', (d) => { monitorOut += d; });
    await waitFor(() => monitorOut.length > 0, 'dbus-monitor to start');
    s = await startSession(xvfb.display, { hostEnv: { HV_NO_INDICATOR: '', DBUS_SESSION_BUS_ADDRESS: addr } });
  });

  after(async () => {
    await s?.browser?.close();
    await stopAll();
    monitor?.kill();
    bus?.kill();
    await stopX();
  });

  test('shown while the session runs, and Disconnect in it ends the session', async () => {
    const statuses = () => s.page.frames.filter((f) => f.json?.t === 'status').map((f) => f.json);
    await waitFor(() => statuses().some((m) => m.stage === 'connected'), 'the session to connect', 20000);

    const ind = await waitFor(() => indicator(xvfb.display), 'the indicator window', 10000);
    assert.match(ind.info, /Absolute upper-left Y:\s+0\b/);
    assert.ok(Math.abs(ind.x + ind.w / 2 - 512) <= 3, `centred at the top: ${ind.x} + ${ind.w}`);
    const props = x(xvfb.display, 'xprop', ['-name', TITLE, 'WM_CLASS', '_NET_WM_STATE']).stdout;
    assert.match(props, /WM_CLASS\(STRING\) = "corvane-indicator", "corvane-indicator"/);
    assert.match(props, /_NET_WM_STATE_ABOVE/);
    assert.match(x(xvfb.display, 'xwininfo', ['-name', TITLE, '-wm']).stdout + ind.info, /Override Redirect State: yes/);
    if (process.env.UX_SHOTS) rootPng(xvfb.display, join(process.env.UX_SHOTS, 'indicator_on_host.png'));

    // The notification named the viewer (on loopback its address is 127.0.0.1).
    await waitFor(() => /member=Notify/.test(monitorOut), 'the Notify call on the session bus');
    assert.match(monitorOut, /string "Corvane"/);
    assert.match(monitorOut, /127\.0\.0\.1 can see your screen/);

    // A click on the label does nothing; one on the button ends the session.
    assert.equal(x(xvfb.display, 'xdotool', ['mousemove', String(ind.x + 20), String(ind.y + 23), 'click', '1']).status, 0);
    assert.equal(x(xvfb.display, 'xdotool', ['mousemove', String(ind.x + ind.w - 40), String(ind.y + 23), 'click', '1']).status, 0);
    await waitFor(() => statuses().some((m) => m.stage === 'closed' || m.stage === 'error'), 'the session to end', 10000);
    await waitFor(() => indicator(xvfb.display) === null, 'the indicator to go', 10000);
    assert.match(hostLog(s.host.dataDir), /Disconnect in the session indicator/);
  });

  test('a session the viewer ends takes the indicator with it', async () => {
    const page = await openViewerPage(s.browser, s.viewer, s.code);
    const statuses = () => page.frames.filter((f) => f.json?.t === 'status').map((f) => f.json);
    await waitFor(() => statuses().some((m) => m.stage === 'connected'), 'the second session to connect', 20000);
    await waitFor(() => indicator(xvfb.display), 'the indicator again', 10000);
    await page.click('#disconnectBtn');
    await waitFor(() => indicator(xvfb.display) === null, 'the indicator to go with the session', 15000);
    await page.close();
  });
});
