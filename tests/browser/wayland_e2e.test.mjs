// A host on a GNOME Wayland desktop, end to end: a private headless compositor (mutter with PipeWire and
// WirePlumber on a session bus of its own, in a fresh XDG_RUNTIME_DIR), corvane-wlprobe fullscreen on
// it, a host corvane in that session, and a viewer's session page in Chromium (the viewer corvane on a
// private Xvfb display of its own). The page must show the probe's pattern, clicks and typed keys made
// on the page must arrive in the probe, and the clipboard must travel both ways (wl-copy and wl-paste on
// the Wayland side, xclip on the viewer's X display).
//
// The compositor and everything in its session run in one process group, killed when the tests end.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN_DIR, binariesMissing, stopAll, waitFor } from './harness.mjs';
import {
  canvasPixels, canvasSize, clientPoint, hostLog, patternColour, startSession, startXvfb, stopX,
} from './xsession.mjs';

const WLPROBE = join(BIN_DIR, 'corvane-wlprobe');
const W = 1280;
const H = 720;
const JPEG_TOLERANCE = 16;

function onPath(prog) {
  return spawnSync('sh', ['-c', `command -v ${prog}`], { stdio: 'ignore' }).status === 0;
}

function missing() {
  for (const p of ['mutter', 'pipewire', 'wireplumber', 'dbus-run-session', 'gdbus', 'wl-copy', 'wl-paste', 'xclip',
    'Xvfb', 'xrandr']) {
    if (!onPath(p)) return `${p} is not installed`;
  }
  const bins = binariesMissing();
  if (bins) return bins;
  if (!existsSync(WLPROBE)) return `missing in ${BIN_DIR}: corvane-wlprobe`;
  return false;
}

// The session: one shell under dbus-run-session that starts PipeWire, WirePlumber and the compositor,
// tells the bus address once the compositor's remote-desktop service is on the bus, and waits.
async function startGnomeSession() {
  const runtime = mkdtempSync(join(tmpdir(), 'wayland-e2e-'));
  const script = [
    'pipewire >/dev/null 2>&1 &',
    'wireplumber >/dev/null 2>&1 &',
    `mutter --headless --virtual-monitor ${W}x${H} --wayland --no-x11 >/dev/null 2>&1 &`,
    'gdbus wait --session --timeout 20 org.gnome.Mutter.RemoteDesktop || exit 1',
    'echo "bus $DBUS_SESSION_BUS_ADDRESS"',
    'wait',
  ].join('\n');
  const proc = spawn('dbus-run-session', ['--', 'sh', '-c', script], {
    env: { ...process.env, XDG_RUNTIME_DIR: runtime, DISPLAY: '', WAYLAND_DISPLAY: '' },
    stdio: ['ignore', 'pipe', 'ignore'],
    detached: true, // its own process group, killed whole
  });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  const bus = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error('the compositor session ended before it was ready');
    const m = out.match(/^bus (\S+)$/m);
    return m && m[1];
  }, 'the headless compositor to come up', 25000, 20);
  const env = {
    XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: bus, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland',
  };
  const stop = async () => {
    try { process.kill(-proc.pid, 'SIGTERM'); } catch {}
    await waitFor(() => proc.exitCode !== null || proc.signalCode !== null, 'the compositor session to end', 5000)
      .catch(() => { try { process.kill(-proc.pid, 'SIGKILL'); } catch {} });
    rmSync(runtime, { recursive: true, force: true });
  };
  return { env, stop };
}

function startWlProbe(env) {
  const proc = spawn(WLPROBE, [], { env: { ...process.env, ...env, DISPLAY: '' }, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = [];
  let partial = '';
  proc.stdout.on('data', (d) => {
    partial += d;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  proc.stdin.on('error', () => {});
  return {
    proc,
    lines,
    buttons(from = 0) {
      return lines.slice(from).map((l) => l.match(/^button (press|release) b=(\d+) x=(-?\d+) y=(-?\d+)/))
        .filter(Boolean).map((m) => ({ press: m[1] === 'press', b: +m[2], x: +m[3], y: +m[4] }));
    },
    typed(from = 0) {
      return lines.slice(from).map((l) => l.match(/^key press keysym=\S+ text=(".*")$/))
        .filter(Boolean).map((m) => JSON.parse(m[1])).join('');
    },
  };
}

function blockCentres() {
  const pts = [];
  for (let y = 64; y < H; y += 128) for (let x = 64; x < W; x += 128) pts.push([x, y]);
  return pts;
}

// The Wayland side's clipboard: wl-copy stays in the foreground serving the text until stopped.
function wlCopy(env, text) {
  const proc = spawn('wl-copy', ['--foreground', '--type', 'text/plain;charset=utf-8', text],
    { env: { ...process.env, ...env, DISPLAY: '' }, stdio: 'ignore' });
  return proc;
}
function wlPaste(env) {
  const r = spawnSync('wl-paste', ['--no-newline'], {
    env: { ...process.env, ...env, DISPLAY: '' }, encoding: 'utf8', timeout: 10000,
  });
  return r.status === 0 ? r.stdout : '';
}
function xCopy(display, text) {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-i'], {
    input: text, env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'], timeout: 15000,
  });
  if (r.status !== 0) throw new Error(`xclip -i on ${display} failed`);
}
function xPaste(display) {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'UTF8_STRING'], {
    env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 15000,
  });
  return r.status === 0 ? r.stdout : '';
}

const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= JPEG_TOLERANCE);

describe('a host on a GNOME Wayland desktop', { skip: missing() }, () => {
  let gnome;
  let probe;
  let s;
  let viewerX;
  let copier;

  before(async () => {
    gnome = await startGnomeSession();
    probe = startWlProbe(gnome.env);
    await waitFor(() => probe.lines.some((l) => l.startsWith('ready ')), 'corvane-wlprobe to show its window', 15000);
    viewerX = await startXvfb(320, 240);
    s = await startSession('', { route: true, hostEnv: gnome.env, viewerEnv: { DISPLAY: viewerX.display } });
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, 'the canvas to take the size of the virtual monitor', 30000);
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    probe?.proc.kill('SIGTERM');
    copier?.kill('SIGTERM');
    await gnome?.stop();
    await stopX();
  });

  test('the host chose the gnome backend and the page shows the Wayland client\'s pattern', async () => {
    const pts = blockCentres();
    let got = [];
    // The compositor may show the window elsewhere for its first frames; the page follows.
    await waitFor(async () => {
      got = await canvasPixels(s.page, pts);
      return pts.every(([x, y], i) => near(got[i], patternColour(x, y)));
    }, 'the page to show the pattern', 20000).catch(() => {});
    pts.forEach(([x, y], i) => assert.ok(near(got[i], patternColour(x, y)),
      `canvas pixel (${x}, ${y}): got rgb(${got[i]}), want about rgb(${patternColour(x, y)})`));
    assert.match(hostLog(s.host.dataDir), /desktop backend: gnome/);
  });

  test('the viewer\'s page says that the screen guard is not available on this desktop', async () => {
    await waitFor(() => s.page.evaluate(() => !document.getElementById('guardNote').hidden),
      'the guard note to show', 15000);
    const text = await s.page.evaluate(() => document.getElementById('guardNote').textContent);
    assert.match(text, /screen guard is not available/);
  });

  test('clicks on the page land within one pixel in the Wayland client', async () => {
    const cases = [
      { button: 'left', b: 272, at: [700, 120] },
      { button: 'right', b: 273, at: [20, 700] },
      { button: 'middle', b: 274, at: [1279, 0] },
    ];
    for (const c of cases) {
      const from = probe.lines.length;
      const [x, y, scale] = await clientPoint(s.page, ...c.at);
      await s.page.mouse.click(x, y, { button: c.button });
      await waitFor(() => probe.buttons(from).some((e) => !e.press && e.b === c.b), `${c.button} click to arrive`, 15000);
      const press = probe.buttons(from).find((e) => e.press);
      const slack = Math.max(1, Math.ceil(scale));
      assert.equal(press.b, c.b, `${c.button} button`);
      assert.ok(Math.abs(press.x - c.at[0]) <= slack && Math.abs(press.y - c.at[1]) <= slack,
        `${c.button} click at ${press.x}, ${press.y}, want ${c.at} (±${slack})`);
    }
  });

  test('keys typed on the page arrive as the same characters', async () => {
    const from = probe.lines.length;
    await s.page.keyboard.type('hello wayland 42');
    await s.page.keyboard.press('Shift+KeyA');
    const want = 'hello wayland 42A';
    await waitFor(() => probe.typed(from).length >= want.length, 'the typed keys to arrive', 15000);
    assert.equal(probe.typed(from), want);
  });

  test('text copied on the Wayland desktop is pasted on the viewer\'s side, and the other way', async () => {
    const fromHost = 'copied on wayland: Grüße ✓';
    copier = wlCopy(gnome.env, fromHost);
    await waitFor(() => xPaste(viewerX.display) === fromHost, 'the Wayland copy to reach the viewer', 20000, 200);
    copier.kill('SIGTERM');
    copier = null;
    const fromViewer = 'copied on the viewer: café 漢字';
    xCopy(viewerX.display, fromViewer);
    await waitFor(() => wlPaste(gnome.env) === fromViewer, 'the viewer\'s copy to reach the Wayland desktop', 20000, 200);
  });
});

describe('a host on a Wayland desktop it cannot share', { skip: binariesMissing() }, () => {
  let s;

  before(async () => {
    // A Wayland session whose bus offers no remote-desktop service (here: no bus at all).
    s = await startSession('', {
      hostEnv: { XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-none', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/wayland-e2e-bus' },
    });
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
  });

  test('the host says so in its log and the viewer hears the catalogue message', async () => {
    const refused = await waitFor(() => s.page.frames.find((f) => f.json?.t === 'status' && f.json.stage === 'error'),
      'the session to be refused', 20000);
    assert.equal(refused.json.msg, '@conn.desktopUnsupported');
    const log = hostLog(s.host.dataDir);
    assert.match(log, /this desktop cannot be shared: a Wayland session whose compositor offers no remote-desktop service/);
    assert.match(log, /refused: @conn\.desktopUnsupported/);
  });
});
