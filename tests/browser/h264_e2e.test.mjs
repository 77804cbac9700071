// H.264 streaming end to end: a private Xvfb screen with two monitors painted by corvane-xprobe, a
// host corvane that loads the system's OpenH264, a viewer corvane and the session page in Chromium,
// which decodes the kind-6 units with WebCodecs. A second page of the same viewer that reports no H.264
// gets JPEG tiles from the same host.
//
// Screen 1280 x 720: a primary monitor 768 x 720 at (0, 0) and a second one 512 x 720 at (768, 0).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { newPage, stopAll, waitFor } from './harness.mjs';
import {
  canvasPixels, canvasSize, e2eMissing, hostLog, jpegFrames, patternColour, startProbe, startSession, startXvfb,
  stopX, xrandr,
} from './xsession.mjs';

const missing = e2eMissing();
const PRIMARY = { x: 0, y: 0, w: 768, h: 720 };
const SECOND = { x: 768, y: 0, w: 512, h: 720 };
const TOLERANCE = 20; // per channel, at the middle of a flat 128 x 128 block

// Kind-6 messages among received ones: [{ key, seq, w, h, bytes }].
function units(frames) {
  return frames.filter((f) => f.kind === 6 && f.body.length >= 9).map((f) => ({
    key: (f.body[0] & 1) === 1, seq: f.body.readUInt32BE(1), w: f.body.readUInt16BE(5), h: f.body.readUInt16BE(7),
    bytes: f.body.length + 1,
  }));
}
// Waits until the page has received no unit for quietMs.
async function quiet(page, quietMs = 600, timeoutMs = 15000) {
  await waitFor(() => {
    const last = page.frames.filter((f) => f.kind === 6).at(-1);
    return !last || Date.now() - last.at >= quietMs;
  }, 'the stream to go quiet', timeoutMs, 50);
}
const codecs = (frames) => frames.filter((f) => f.json?.t === 'codec').map((f) => f.json.codec);

function assertNear(got, want, what) {
  const off = got.map((v, i) => Math.abs(v - want[i]));
  assert.ok(Math.max(...off) <= TOLERANCE, `${what}: got rgb(${got}), want about rgb(${want})`);
}

function blockCentres(d) {
  const pts = [];
  for (let y = 64; y < d.y + d.h; y += 128) {
    for (let x = 64; x < d.x + d.w; x += 128) {
      if (x >= d.x && y >= d.y) pts.push([x - d.x, y - d.y]);
    }
  }
  return pts;
}

// The canvas shows display d's pattern within the tolerance (waits for it: later units sharpen it).
async function showsPattern(page, d) {
  const pts = blockCentres(d);
  let last = [];
  try {
    await waitFor(async () => {
      last = await canvasPixels(page, pts);
      return pts.every(([x, y], i) => patternColour(d.x + x, y).every((v, k) => Math.abs(v - last[i][k]) <= TOLERANCE));
    }, 'the canvas to show the pattern', 10000, 100);
  } catch (e) {
    pts.forEach(([x, y], i) => assertNear(last[i], patternColour(d.x + x, y), `canvas pixel (${x}, ${y})`));
    throw e;
  }
}

async function canvasIs(page, d) {
  await waitFor(async () => {
    const [w, h] = await canvasSize(page);
    return w === d.w && h === d.h;
  }, `the canvas to be ${d.w} x ${d.h}`, 20000);
}

describe('H.264 streaming to the session page', { skip: missing }, () => {
  let probe;
  let s;

  before(async () => {
    const xvfb = await startXvfb(1280, 720);
    xrandr(xvfb.display, ['--setmonitor', '*A', '768/100x720/100+0+0', 'screen']);
    xrandr(xvfb.display, ['--setmonitor', 'B', '512/100x720/100+768+0', 'none']);
    probe = await startProbe(xvfb.display);
    s = await startSession(xvfb.display, { hostEnv: { HV_NO_H264: '', HV_CODEC: 'h264' } });
    await canvasIs(s.page, PRIMARY);
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  test('the session negotiates H.264 and the canvas shows the host\'s pattern', async () => {
    assert.match(hostLog(s.host.dataDir), /H\.264 encoder ready \(OpenH264 2\.3\.\d+\)/);
    assert.deepEqual(s.page.sent.filter((m) => m.t === 'caps').map((m) => m.h264), [true]);
    assert.deepEqual(codecs(s.page.frames), ['h264']);
    assert.deepEqual(jpegFrames(s.page.frames), [], 'no JPEG frames');
    const first = units(s.page.frames)[0];
    assert.deepEqual(first && [first.key, first.seq, first.w, first.h], [true, 1, PRIMARY.w, PRIMARY.h]);
    await waitFor(() => s.page.sent.some((m) => m.t === 'ack' && m.seq === 1), 'the page to acknowledge unit 1');
    await showsPattern(s.page, PRIMARY);
    assert.deepEqual(s.page.sent.filter((m) => m.t === 'keyframe'), [], 'the stream decoded without trouble');
  });

  test('a change on the screen reaches the canvas', async () => {
    await quiet(s.page);
    const from = s.page.frames.length;
    await probe.cmd('fill 200 136 40 40 ff0000');
    await waitFor(() => units(s.page.frames.slice(from)).length >= 1, 'a unit with the change');
    await waitFor(async () => {
      const [px] = await canvasPixels(s.page, [[220, 156]]);
      return px[0] > 200 && px[1] < 50 && px[2] < 50;
    }, 'the red square on the canvas', 10000, 100);
    await probe.cmd('pattern');
  });

  test('a quality change yields a key frame', async () => {
    await quiet(s.page);
    const from = s.page.frames.length;
    const sentFrom = s.page.sent.length;
    await s.page.selectOption('#qualitySel', { index: 2 });
    await waitFor(() => s.page.sent.slice(sentFrom).some((m) => m.t === 'quality'), 'the page to send "quality"');
    const u = await waitFor(() => units(s.page.frames.slice(from))[0], 'a unit after the quality change');
    assert.equal(u.key, true, 'the first unit after the change is a key frame');
    assert.deepEqual([u.w, u.h], [PRIMARY.w, PRIMARY.h]);
    await waitFor(() => s.page.sent.some((m) => m.t === 'ack' && m.seq === u.seq), 'its ack');
    await showsPattern(s.page, PRIMARY);
  });

  test('a display switch sends a key frame of the other display', async () => {
    const sel = s.page.locator('#displaySel');
    await waitFor(() => sel.isVisible(), 'the display selector to show', 10000);
    await quiet(s.page);
    const from = s.page.frames.length;
    await sel.selectOption({ index: 1 });
    const u = await waitFor(() => units(s.page.frames.slice(from)).find((x) => x.w === SECOND.w), 'a unit of display 2');
    assert.equal(u.key, true);
    assert.equal(u.h, SECOND.h);
    await canvasIs(s.page, SECOND);
    await showsPattern(s.page, SECOND);
    assert.deepEqual(s.page.sent.filter((m) => m.t === 'keyframe'), []);
  });

  test('a page that reports no H.264 gets JPEG tiles from the same host', async () => {
    await s.page.close();
    const res = await fetch(`http://${s.viewer.addr}/api/prepare`, {
      method: 'POST',
      headers: { 'X-HV-Token': s.viewer.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ code: s.code }),
      signal: AbortSignal.timeout(10000),
    });
    assert.equal(res.status, 200);
    const { k } = await res.json();
    const page = await newPage(s.browser);
    await page.addInitScript(() => { delete window.VideoDecoder; });
    const frames = [];
    const sent = [];
    page.on('websocket', (ws) => {
      if (!ws.url().includes('/ws/view')) return;
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload === 'string') frames.push({ json: JSON.parse(payload) });
        else { const b = Buffer.from(payload); frames.push({ kind: b[0], body: b.subarray(1) }); }
      });
      ws.on('framesent', ({ payload }) => { if (typeof payload === 'string') sent.push(JSON.parse(payload)); });
    });
    await page.goto(`http://${s.viewer.addr}/session.html?t=${s.viewer.token}&k=${k}&id=${s.code}&lang=en`);
    await waitFor(() => jpegFrames(frames).length >= 1, 'a JPEG frame', 20000);
    assert.deepEqual(sent.filter((m) => m.t === 'caps').map((m) => m.h264), [false]);
    assert.deepEqual(codecs(frames), ['jpeg']);
    assert.deepEqual(units(frames), [], 'no H.264 units');
    await canvasIs(page, PRIMARY);
    await showsPattern(page, PRIMARY);
    await page.close();
  });
});

// The host's adaptive codec on a real screen: JPEG tiles while the screen is still, H.264 from a key
// frame while the whole screen keeps moving, and JPEG again, from a whole picture, once it calms down.
describe('the adaptive codec end to end', { skip: missing }, () => {
  let probe;
  let s;

  before(async () => {
    const xvfb = await startXvfb(640, 480);
    probe = await startProbe(xvfb.display);
    s = await startSession(xvfb.display, { hostEnv: { HV_NO_H264: '' } });
  });

  after(async () => {
    await probe?.cmd('animate 0').catch(() => {});
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  test('a moving screen switches to H.264 and a still one back to JPEG, with whole pictures', async () => {
    const WHOLE = { x: 0, y: 0, w: 640, h: 480 };
    await canvasIs(s.page, WHOLE);
    await showsPattern(s.page, WHOLE);
    assert.deepEqual(codecs(s.page.frames), ['jpeg'], 'a still screen starts and stays on JPEG');

    await probe.cmd('animate 30');
    const up = await waitFor(() => {
      const i = s.page.frames.findIndex((f) => f.json?.t === 'codec' && f.json.codec === 'h264');
      return i >= 0 ? i + 1 : 0;
    }, 'the switch to H.264', 20000) - 1;
    const first = await waitFor(() => units(s.page.frames.slice(up))[0], 'a unit after the switch');
    assert.equal(first.key, true, 'the switch starts with a key frame');
    assert.deepEqual([first.w, first.h], [640, 480]);

    await probe.cmd('animate 0');
    await probe.cmd('pattern');
    const down = await waitFor(() => {
      const i = s.page.frames.findIndex((f, j) => j > up && f.json?.t === 'codec' && f.json.codec === 'jpeg');
      return i >= 0 ? i + 1 : 0;
    }, 'the switch back to JPEG', 20000) - 1;
    const back = await waitFor(() => jpegFrames(s.page.frames.slice(down))[0], 'a JPEG frame after the switch');
    const area = back.tiles.reduce((a, t) => a + t.w * t.h, 0);
    assert.equal(area, 640 * 480, 'the switch back repaints the whole picture');
    await waitFor(() => s.page.sent.some((m) => m.t === 'ack' && m.seq === back.seq), 'its ack');
    await showsPattern(s.page, WHOLE);
    assert.deepEqual(codecs(s.page.frames), ['jpeg', 'h264', 'jpeg'], 'no flapping');
    assert.deepEqual(s.page.sent.filter((m) => m.t === 'keyframe'), [], 'no key frame had to be asked for');
    assert.equal(await s.page.evaluate(() => document.getElementById('screenVideo').hidden), true,
      'the video is hidden on JPEG');
  });
});
