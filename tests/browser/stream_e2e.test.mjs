// Screen streaming end to end: a private Xvfb screen with two monitors, corvane-xprobe painting a known
// picture on it, a host corvane capturing it, a viewer corvane and the session page in Chromium. What
// the page's session socket receives is watched through Playwright's WebSocket events; what the page
// shows is read back from its canvas.
//
// Screen 1280 x 720, split into a primary monitor 768 x 720 at (0, 0) and a second one 512 x 720 at
// (768, 0); the session streams the primary one first.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { stopAll, waitFor } from './harness.mjs';
import {
  canvasPixels, canvasSize, e2eMissing, jpegFrames, patternColour, startProbe, startSession, startXvfb, stopX,
  xrandr,
} from './xsession.mjs';

const missing = e2eMissing();
const PRIMARY = { x: 0, y: 0, w: 768, h: 720 };
const SECOND = { x: 768, y: 0, w: 512, h: 720 };
const JPEG_TOLERANCE = 16; // per channel, at the middle of a flat 128 x 128 block

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pictures = (frames, from = 0) => frames.slice(from).filter((f) => f.kind === 2 || f.kind === 3 || f.kind === 4);

// Waits until the page has received no picture message for quietMs.
async function quiet(page, quietMs = 600, timeoutMs = 15000) {
  await waitFor(() => {
    const last = pictures(page.frames).at(-1);
    return !last || Date.now() - last.at >= quietMs;
  }, 'the stream to go quiet', timeoutMs, 50);
}

function assertNear(got, want, what) {
  const off = got.map((v, i) => Math.abs(v - want[i]));
  assert.ok(Math.max(...off) <= JPEG_TOLERANCE, `${what}: got rgb(${got}), want about rgb(${want})`);
}

// Block centres inside display d, in display pixels.
function blockCentres(d) {
  const pts = [];
  for (let y = 64; y < d.y + d.h; y += 128) {
    for (let x = 64; x < d.x + d.w; x += 128) {
      if (x >= d.x && y >= d.y) pts.push([x - d.x, y - d.y]);
    }
  }
  return pts;
}

// The full picture of a w x h display: 256-row strips across the whole width.
function strips(w, h) {
  const out = [];
  for (let y = 0; y < h; y += 256) out.push({ x: 0, y, w, h: Math.min(256, h - y) });
  return out;
}
const rects = (frame) => frame.tiles.map(({ x, y, w, h }) => ({ x, y, w, h }));

describe('screen streaming to the session page', { skip: missing }, () => {
  let xvfb;
  let probe;
  let s;

  before(async () => {
    xvfb = await startXvfb(1280, 720);
    xrandr(xvfb.display, ['--setmonitor', '*A', '768/100x720/100+0+0', 'screen']);
    xrandr(xvfb.display, ['--setmonitor', 'B', '512/100x720/100+768+0', 'none']);
    probe = await startProbe(xvfb.display);
    s = await startSession(xvfb.display);
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === PRIMARY.w && h === PRIMARY.h;
    }, 'the canvas to take the size of the primary display', 20000);
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  test('the first picture is the whole display in strips and the canvas shows it', async () => {
    const first = jpegFrames(s.page.frames)[0];
    assert.equal(first.seq, 1);
    assert.deepEqual([first.w, first.h], [PRIMARY.w, PRIMARY.h]);
    assert.deepEqual(rects(first), strips(PRIMARY.w, PRIMARY.h));
    await waitFor(() => s.page.sent.some((m) => m.t === 'ack' && m.seq === 1), 'the page to acknowledge frame 1');

    await quiet(s.page);
    const pts = blockCentres(PRIMARY);
    const got = await canvasPixels(s.page, pts);
    pts.forEach(([x, y], i) => assertNear(got[i], patternColour(x, y), `canvas pixel (${x}, ${y})`));
  });

  test('a change of one small area is sent as one frame of one tile', async () => {
    await quiet(s.page);
    const from = s.page.frames.length;
    // 20 x 20 pixels inside the tile at (192, 128).
    await probe.cmd('fill 200 136 20 20 ff0000');
    await waitFor(() => jpegFrames(s.page.frames.slice(from)).length >= 1, 'a frame with the change');
    await sleep(800); // anything else the change might cause
    const frames = jpegFrames(s.page.frames.slice(from));
    assert.equal(frames.length, 1, 'exactly one frame');
    assert.deepEqual(rects(frames[0]), [{ x: 192, y: 128, w: 64, h: 64 }]);
    assert.ok(frames[0].tiles[0].bytes < 4000, `a 64 x 64 tile is small (${frames[0].tiles[0].bytes} bytes)`);
    await waitFor(() => s.page.sent.some((m) => m.t === 'ack' && m.seq === frames[0].seq), 'its ack');

    const [inside, outside] = await canvasPixels(s.page, [[210, 146], [240, 180]]);
    assertNear(inside, [255, 0, 0], 'the changed area');
    assertNear(outside, patternColour(240, 180), 'the rest of the tile');
  });

  test('a static screen sends no pictures while pointer moves still send "cur"', async () => {
    await quiet(s.page);
    const from = s.page.frames.length;
    const spots = [[100, 100], [300, 200], [500, 400], [700, 650]];
    for (const [x, y] of spots) {
      await probe.cmd(`warp ${x} ${y}`);
      const curAt = (f) => f.json?.t === 'cur' && f.json.x === x && f.json.y === y;
      await waitFor(() => s.page.frames.slice(from).some(curAt), `"cur" at ${x}, ${y}`);
    }
    await sleep(1000);
    assert.deepEqual(pictures(s.page.frames, from).map((f) => f.kind), [], 'no picture messages');
  });

  test('with two monitors the display selector switches to a full picture of the other one', async () => {
    const sel = s.page.locator('#displaySel');
    await waitFor(() => sel.isVisible(), 'the display selector to show', 10000);
    assert.equal(await sel.locator('option').count(), 2);
    await quiet(s.page);
    const from = s.page.frames.length;
    const sentFrom = s.page.sent.length;
    await sel.selectOption({ index: 1 });
    await waitFor(() => s.page.sent.slice(sentFrom).find((m) => m.t === 'display'), 'the page to send "display"');
    assert.equal(s.page.sent.slice(sentFrom).find((m) => m.t === 'display').index, 1);

    const frame = await waitFor(() => jpegFrames(s.page.frames.slice(from))[0], 'a picture of the second display');
    assert.deepEqual([frame.w, frame.h], [SECOND.w, SECOND.h]);
    assert.deepEqual(rects(frame), strips(SECOND.w, SECOND.h));
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === SECOND.w && h === SECOND.h;
    }, 'the canvas to take the size of the second display');
    await quiet(s.page);
    const pts = blockCentres(SECOND);
    const got = await canvasPixels(s.page, pts);
    pts.forEach(([x, y], i) => assertNear(got[i], patternColour(SECOND.x + x, y), `canvas pixel (${x}, ${y})`));
  });
});
