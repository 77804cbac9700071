// Frames drawn by the session page while the whole host screen keeps changing.
//
// Run by hand (not part of the tests), after building the programs:
//
//   cd /work/main && nice cmake --build build -j 2 --target corvane corvane-rendezvous corvane-xprobe
//   node bench/web/drawn_fps.mjs [--seconds 10] [--fps 60] [--quality-preset N] [--p2p]
//
// It starts a private 1920 x 1080 Xvfb screen with corvane-xprobe animating full-screen content on it
// (a moving gradient, a band of fine texture and bright bars, so every tile changes every frame), the
// rendezvous server, a host corvane on that screen, a viewer corvane and the session page in headless
// Chromium. After a warm-up of 2 s it counts, for --seconds, the frames the page reports as drawn (the
// "ack" messages it sends) and the picture bytes it receives (kinds 2, 3 and 4, kind byte included),
// and prints frames per second, bytes per frame and the bit rate. --quality-preset picks an entry of
// the page's quality menu by position (0-based); without it the session keeps its starting preset.
// --p2p allows the direct link; by default the session goes through the relay. Needs Xvfb and
// /usr/bin/chromium; everything it starts is stopped on every way out.

import { stopAll, waitFor } from '../../tests/browser/harness.mjs';
import {
  canvasSize, e2eMissing, jpegFrames, startProbe, startSession, startXvfb, stopX,
} from '../../tests/browser/xsession.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0) return fallback;
  if (typeof fallback === 'boolean') return true;
  const v = Number(process.argv[i + 1]);
  if (!Number.isFinite(v)) throw new Error(`--${name} needs a number`);
  return v;
}

const seconds = option('seconds', 10);
const fps = option('fps', 60);
const preset = option('quality-preset', -1);
const p2p = option('p2p', false);
const W = 1920;
const H = 1080;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const missing = e2eMissing();
  if (missing) throw new Error(missing);
  const xvfb = await startXvfb(W, H);
  const probe = await startProbe(xvfb.display);
  const s = await startSession(xvfb.display, { p2p });
  try {
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, `the canvas to show the ${W} x ${H} screen`, 30000);
    if (preset >= 0) await s.page.selectOption('#qualitySel', { index: preset });
    await probe.cmd(`animate ${fps}`);
    const tAnim = Date.now();
    await sleep(2000);

    const f0 = s.page.frames.length;
    const a0 = s.page.sent.length;
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const t1 = Date.now();
    const f1 = s.page.frames.length;
    const a1 = s.page.sent.length;
    const p0 = probe.lines.length;
    await probe.cmd('animate 0');
    const painted = Number(probe.lines.slice(p0).find((l) => l.startsWith('frames '))?.slice(7));
    const paintedFor = (Date.now() - tAnim) / 1000;

    const elapsed = (t1 - t0) / 1000;
    const acks = s.page.sent.slice(a0, a1).filter((m) => m.t === 'ack').length;
    const window = s.page.frames.slice(f0, f1);
    const pictureBytes = window.filter((f) => f.kind === 2 || f.kind === 3 || f.kind === 4)
      .reduce((n, f) => n + f.body.length + 1, 0);
    const frames = jpegFrames(window);
    const tiles = frames.reduce((n, f) => n + f.tiles.length, 0);
    const codec = s.page.frames.find((f) => f.json?.t === 'codec')?.json.codec ?? '?';
    const mode = s.page.frames.find((f) => f.json?.t === 'mode')?.json.mode ?? '?';
    const quality = preset >= 0 ? await s.page.locator('#qualitySel option:checked').textContent() : 'start preset';
    const stats = await s.page.locator('#stats').textContent().catch(() => '');

    console.log(`screen ${W}x${H}, probe animating at ${fps} fps, codec ${codec}, ${mode}, quality ${quality}`);
    console.log(`measured ${elapsed.toFixed(2)} s; the probe painted ${(painted / paintedFor).toFixed(1)} frames/s`);
    console.log(`frames drawn (acks):      ${acks}  = ${(acks / elapsed).toFixed(1)} fps`);
    const perFrame = (n) => n / Math.max(1, frames.length);
    console.log(`complete frames received: ${frames.length}  (${perFrame(tiles).toFixed(1)} tiles each)`);
    console.log(`picture bytes received:   ${pictureBytes}  = ${(pictureBytes * 8 / elapsed / 1e6).toFixed(2)} Mbit/s`);
    console.log(`bytes per frame:          ${Math.round(perFrame(pictureBytes))}`);
    console.log(`page statistics text:     ${stats}`);
  } finally {
    await s.browser.close().catch(() => {});
  }
}

let code = 0;
process.once('SIGINT', async () => {
  await stopAll();
  await stopX();
  process.exit(130);
});
try {
  await main();
} catch (e) {
  console.error(e.stack || String(e));
  code = 1;
} finally {
  await stopAll();
  await stopX();
}
process.exit(code);
