// Host CPU while a session streams a static screen with the screen guard running.
//
// Run by hand (not part of the tests), after building the programs:
//
//   cd /work/main && nice cmake --build build -j 2 --target corvane corvane-rendezvous corvane-xprobe
//   node bench/web/guard_cpu.mjs [--seconds 20]
//
// It starts a private 1920 x 1080 Xvfb screen with openbox and corvane-xprobe painting a still picture,
// the rendezvous server, a host corvane on that screen, a viewer corvane and the session page in
// headless Chromium. Once the first picture is drawn and 3 s have passed, it reads the host process's
// user and system CPU time from /proc/PID/stat at the start and end of --seconds and prints the share
// of one core; it does the same for the Xvfb server, which answers the guard's window queries. A second
// window with an ordinary title stays in front the whole time, so every guard tick reads a real
// window's title and process. Needs Xvfb, openbox and /usr/bin/chromium; everything it starts is
// stopped on every way out.

import { readFileSync } from 'node:fs';
import { stopAll, waitFor } from '../../tests/browser/harness.mjs';
import {
  activeWindowName, canvasSize, e2eMissing, startOpenbox, startProbe, startSession, startXvfb, stopX,
} from '../../tests/browser/xsession.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0) return fallback;
  const v = Number(process.argv[i + 1]);
  if (!Number.isFinite(v)) throw new Error(`--${name} needs a number`);
  return v;
}

// utime + stime of a process, in clock ticks (fields 14 and 15 of /proc/PID/stat).
function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

const TICKS_PER_SECOND = 100; // _SC_CLK_TCK on Linux

async function main() {
  const missing = e2eMissing();
  if (missing) throw new Error(missing);
  const seconds = option('seconds', 20);
  const xvfb = await startXvfb(1920, 1080);
  const desktop = await startProbe(xvfb.display);
  await startOpenbox(xvfb.display);
  await desktop.cmd('lower');
  await startProbe(xvfb.display, '600x400+200+200', { title: 'Notes - Text Editor' });
  await waitFor(() => activeWindowName(xvfb.display) === 'Notes - Text Editor', 'the window in front');
  const s = await startSession(xvfb.display, { watch: false });
  try {
    await waitFor(async () => (await canvasSize(s.page))[0] === 1920, 'the first picture', 20000);
    await new Promise((r) => setTimeout(r, 3000));
    const hostPid = s.host.proc.pid;
    const xPid = xvfb.proc.pid;
    const h0 = cpuTicks(hostPid);
    const x0 = cpuTicks(xPid);
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const wall = (Date.now() - t0) / 1000;
    const host = (cpuTicks(hostPid) - h0) / TICKS_PER_SECOND / wall;
    const x = (cpuTicks(xPid) - x0) / TICKS_PER_SECOND / wall;
    console.log(`static screen, ${wall.toFixed(1)} s: host corvane ${(host * 100).toFixed(2)} % of a core, ` +
      `Xvfb ${(x * 100).toFixed(2)} % of a core`);
  } finally {
    await s.browser.close();
    await stopAll();
    await stopX();
  }
}

main().catch(async (e) => {
  console.error(e);
  await stopAll();
  await stopX();
  process.exit(1);
});
