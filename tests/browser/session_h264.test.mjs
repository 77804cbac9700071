// The session page's H.264 path against a scripted viewer bridge: the capability it reports, decoding
// and drawing kind-6 units with acknowledgements, and the key-frame requests that keep a broken stream
// moving. The units are made by the browser's own H.264 encoder (WebCodecs, Annex B).

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import {
  assertNear, begin, end, near, openSession, pixel, shownPixel, solidJpeg, tile, useStaticAndBrowser,
} from './session_harness.mjs';

// One kind-6 message: flags (bit 0 key frame), sequence number, width, height, Annex B data.
function unit(key, seq, w, h, data) {
  const b = Buffer.alloc(10);
  b[0] = 6;
  b[1] = key ? 1 : 0;
  b.writeUInt32BE(seq, 2);
  b.writeUInt16BE(w, 6);
  b.writeUInt16BE(h, 8);
  return Buffer.concat([b, Buffer.from(data)]);
}

// n pictures of w x h in the colours given (one per picture, the last repeated), encoded as H.264
// Baseline in Annex B form: [{ key, data }], the first a key frame.
async function encodeUnits(page, w, h, colours, n = colours.length) {
  const chunks = await page.evaluate(async ([w, h, colours, n]) => {
    const out = [];
    let failure = null;
    const enc = new VideoEncoder({
      output: (c) => {
        const a = new Uint8Array(c.byteLength);
        c.copyTo(a);
        out.push({ key: c.type === 'key', data: Array.from(a) });
      },
      error: (e) => { failure = String(e); },
    });
    enc.configure({ codec: 'avc1.42E01E', width: w, height: h, avc: { format: 'annexb' }, latencyMode: 'realtime' });
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext('2d');
    for (let i = 0; i < n; i++) {
      const rgb = colours[Math.min(i, colours.length - 1)];
      g.fillStyle = `rgb(${rgb[0]},${rgb[1]},${rgb[2]})`;
      g.fillRect(0, 0, w, h);
      const f = new VideoFrame(c, { timestamp: i * 33000 });
      enc.encode(f, { keyFrame: i === 0 });
      f.close();
    }
    await enc.flush();
    enc.close();
    if (failure) throw new Error(failure);
    return out;
  }, [w, h, colours, n]);
  return chunks.map((c) => ({ key: c.key, data: Buffer.from(c.data) }));
}

const RED = [200, 40, 40];
const BLUE = [40, 60, 200];
const GREEN = [40, 180, 60];
const YELLOW = [220, 200, 40];
const GREY = [128, 128, 128];

describe('session page H.264', () => {
  const env = useStaticAndBrowser();

  async function connected(opts) {
    const h = await openSession(env.browser, env.web, opts);
    h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
    await h.waitSent((m) => m.t === 'caps', 'caps');
    return h;
  }

  test('"caps" tells whether the browser decodes H.264', async () => {
    const h = await connected();
    assert.deepEqual(h.of('caps'), [{ t: 'caps', h264: true }]);
    await h.page.close();

    for (const init of [
      () => { delete window.VideoDecoder; },
      () => { VideoDecoder.isConfigSupported = async () => ({ supported: false }); },
      () => { VideoDecoder.isConfigSupported = async () => { throw new Error('no'); }; },
    ]) {
      const n = await connected({ init });
      assert.deepEqual(n.of('caps'), [{ t: 'caps', h264: false }], String(init));
      await n.page.close();
    }
  });

  // Pictures reach the screen through a video element over the canvas where the browser can make a
  // video track from them, and are drawn on the canvas otherwise.
  const NO_GENERATOR = () => { delete window.MediaStreamTrackGenerator; };

  test('units are decoded, drawn on the canvas at the top left and acknowledged after drawing', async () => {
    const h = await connected({ init: NO_GENERATOR });
    h.json({ t: 'codec', codec: 'h264' });
    const units = await encodeUnits(h.page, 160, 96, [RED, RED, BLUE]);
    assert.ok(units[0].key && !units[1].key, 'a key frame, then deltas');
    await h.page.evaluate(() => { window.__probe = [[80, 48]]; });
    units.forEach((u, i) => h.bin(unit(u.key, 10 + i, 160, 96, u.data)));
    await waitFor(() => h.of('ack').length === 3, 'three acks');
    assert.deepEqual(h.of('ack').map((m) => m.seq), [10, 11, 12]);
    assert.deepEqual(h.of('keyframe'), []);
    const acks = await h.page.evaluate(() => window.__acks);
    assertNear(acks[0].px[0], RED, 'first picture drawn before its ack');
    assertNear(acks[2].px[0], BLUE, 'third picture drawn before its ack');
    assert.equal(await h.visible('#screenVideo'), false, 'no video without a track generator');
    assert.deepEqual(await h.page.evaluate(() => [document.getElementById('screen').width,
      document.getElementById('screen').height]), [160, 96]);
    await waitFor(async () => !(await h.visible('#overlay')), 'the overlay to hide');
    await waitFor(async () => (await h.text('#stats')).startsWith('H.264 · '), 'the codec label');
    await h.page.close();
  });

  test('with a track generator, units are shown by the video over the canvas, in its box, and acknowledged', async () => {
    const h = await connected();
    h.json({ t: 'codec', codec: 'h264' });
    const units = await encodeUnits(h.page, 160, 96, [RED, RED, BLUE]);
    // A single picture, then a still screen: the picture shows although the video may not be ready
    // for the first pictures written to it.
    h.bin(unit(units[0].key, 10, 160, 96, units[0].data));
    await h.waitSent((m) => m.t === 'ack' && m.seq === 10, 'ack 10');
    assertNear(await shownPixel(h.page, 80, 48), RED, 'the first picture on the screen at its ack');
    units.slice(1).forEach((u, i) => h.bin(unit(u.key, 11 + i, 160, 96, u.data)));
    await waitFor(() => h.of('ack').length === 3, 'three acks');
    assert.deepEqual(h.of('ack').map((m) => m.seq), [10, 11, 12]);
    await waitFor(() => h.visible('#screenVideo'), 'the video to show');
    await waitFor(async () => near(await shownPixel(h.page, 80, 48), BLUE), 'the third picture on the screen');
    const boxes = await h.page.evaluate(() => ['screen', 'screenVideo'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    }));
    assert.deepEqual(boxes[1], boxes[0], 'the video covers the canvas exactly');
    assert.equal(await h.page.evaluate(() => getComputedStyle(document.getElementById('screenVideo')).pointerEvents),
      'none', 'input goes to the canvas');
    await waitFor(async () => (await h.text('#stats')).startsWith('H.264 · '), 'the codec label');

    // A switch to JPEG copies the last picture onto the canvas and hides the video: JPEG frames that
    // carry only the changed tiles then land on the right picture.
    h.json({ t: 'codec', codec: 'jpeg' });
    await waitFor(async () => !(await h.visible('#screenVideo')), 'the video to hide');
    assertNear(await pixel(h.page, 80, 48), BLUE, 'the canvas holds the last H.264 picture');
    await h.page.close();
  });

  // The host's adaptive codec switches mid-session: JPEG tiles, then H.264 from a key frame, then JPEG
  // again from a whole picture followed by changed tiles only. At every ack the screen shows exactly
  // the frame acknowledged, on the canvas and with the video over it.
  test('a switch JPEG -> H.264 -> JPEG keeps the picture exact at each ack', async () => {
    for (const [name, init] of [['canvas', NO_GENERATOR], ['video', undefined]]) {
      const h = await connected({ init });
      const W = 160, H = 96;
      const A = [16, 16], B = [120, 60]; // inside the small tile, and outside it
      await h.page.evaluate(([a, b]) => { window.__probe = [a, b]; }, [A, B]);
      // What the screen shows once frame seq is acknowledged, at A and at B.
      const shown = async (seq) => {
        await h.waitSent((m) => m.t === 'ack' && m.seq === seq, `${name}: ack ${seq}`);
        const atAck = (await h.page.evaluate((s) => window.__acks.find((a) => a.seq === s), seq)).px;
        return { atAck, now: [await shownPixel(h.page, ...A), await shownPixel(h.page, ...B)] };
      };
      const check = (got, want, what) => {
        for (const [i, w] of want.entries()) assertNear(got[i], w, `${name}: ${what} at ${i ? 'B' : 'A'}`);
      };

      h.json({ t: 'codec', codec: 'jpeg' });
      h.bin(begin(1, W, H), tile(0, 0, W, H, await solidJpeg(h.page, W, H, RED)), end(1));
      let s = await shown(1);
      check(s.atAck, [RED, RED], 'JPEG frame 1 at its ack');
      h.bin(begin(2, W, H), tile(0, 0, 32, 32, await solidJpeg(h.page, 32, 32, GREEN)), end(2));
      s = await shown(2);
      check(s.atAck, [GREEN, RED], 'JPEG frame 2 (one tile) at its ack');

      h.json({ t: 'codec', codec: 'h264' });
      const units = await encodeUnits(h.page, W, H, [BLUE, YELLOW]);
      assert.ok(units[0].key && !units[1].key);
      h.bin(unit(true, 3, W, H, units[0].data));
      s = await shown(3);
      // On the canvas the picture is there at the ack; the video shows it once the compositor has it.
      if (name === 'canvas') check(s.atAck, [BLUE, BLUE], 'H.264 key frame at its ack');
      else await waitFor(async () => near(await shownPixel(h.page, ...B), BLUE), `${name}: key frame shown`);
      h.bin(unit(false, 4, W, H, units[1].data));
      s = await shown(4);
      if (name === 'canvas') check(s.atAck, [YELLOW, YELLOW], 'H.264 delta at its ack');
      else await waitFor(async () => near(await shownPixel(h.page, ...B), YELLOW), `${name}: delta shown`);
      await waitFor(async () => (await h.text('#stats')).startsWith('H.264 · '), `${name}: the H.264 label`);

      h.json({ t: 'codec', codec: 'jpeg' });
      // The switch's whole picture, in two tiles, then one changed tile.
      h.bin(begin(5, W, H), tile(0, 0, W, 64, await solidJpeg(h.page, W, 64, GREY)),
        tile(0, 64, W, 32, await solidJpeg(h.page, W, 32, GREY)), end(5));
      s = await shown(5);
      check(s.atAck, [GREY, GREY], 'the whole JPEG picture after the switch at its ack');
      check(s.now, [GREY, GREY], 'what shows after the switch back');
      h.bin(begin(6, W, H), tile(0, 0, 32, 32, await solidJpeg(h.page, 32, 32, GREEN)), end(6));
      s = await shown(6);
      check(s.atAck, [GREEN, GREY], 'a changed tile after the switch back at its ack');
      check(s.now, [GREEN, GREY], 'what shows after the changed tile');
      assert.equal(await h.visible('#screenVideo'), false, `${name}: the video is hidden on JPEG`);
      await waitFor(async () => (await h.text('#stats')).startsWith('JPEG · '), `${name}: the JPEG label`);
      assert.deepEqual(h.of('keyframe'), [], `${name}: no key frame asked for`);
      await h.page.close();
    }
  });

  test('deltas before a key frame ask for one once and are acknowledged; the key frame then decodes', async () => {
    const h = await connected();
    const units = await encodeUnits(h.page, 160, 96, [RED, RED, RED]);
    h.bin(unit(false, 1, 160, 96, units[1].data));
    h.bin(unit(false, 2, 160, 96, units[2].data));
    await waitFor(() => h.of('ack').length === 2, 'two acks');
    assert.deepEqual(h.sent.filter((m) => m.t === 'ack' || m.t === 'keyframe'),
      [{ t: 'keyframe' }, { t: 'ack', seq: 1 }, { t: 'ack', seq: 2 }]);
    h.bin(unit(true, 3, 160, 96, units[0].data));
    await h.waitSent((m) => m.t === 'ack' && m.seq === 3, 'ack 3');
    assert.equal(h.of('keyframe').length, 1);
    // After the key frame a new gap asks again.
    const other = await encodeUnits(h.page, 96, 64, [BLUE, BLUE]);
    h.bin(unit(false, 4, 96, 64, other[1].data));
    await h.waitSent((m) => m.t === 'ack' && m.seq === 4, 'ack 4');
    assert.equal(h.of('keyframe').length, 2, 'a size change in a delta unit asks for a key frame');
    h.bin(unit(true, 5, 96, 64, other[0].data));
    await h.waitSent((m) => m.t === 'ack' && m.seq === 5, 'ack 5');
    assert.deepEqual(await h.page.evaluate(() => [document.getElementById('screen').width,
      document.getElementById('screen').height]), [96, 64], 'the new size');
    await h.page.close();
  });

  test('a unit the decoder cannot decode asks for a key frame and acknowledges; decoding then resumes', async () => {
    const h = await connected({ init: NO_GENERATOR }); // pictures read back at their acks
    const units = await encodeUnits(h.page, 160, 96, [RED, BLUE]);
    h.bin(unit(true, 1, 160, 96, units[0].data));
    await h.waitSent((m) => m.t === 'ack' && m.seq === 1, 'ack 1');
    // Garbage claiming to be a key frame: the decoder fails on it.
    h.bin(unit(true, 2, 160, 96, Buffer.from([0, 0, 0, 1, 0x65, 0xff, 0x00, 0x13, 0x37, 0xde, 0xad])));
    await h.waitSent((m) => m.t === 'keyframe', 'a key frame request');
    await h.waitSent((m) => m.t === 'ack' && m.seq === 2, 'ack 2');
    // A further delta is only acknowledged; the next key frame decodes on a new decoder.
    h.bin(unit(false, 3, 160, 96, units[1].data));
    await h.waitSent((m) => m.t === 'ack' && m.seq === 3, 'ack 3');
    const blue = await encodeUnits(h.page, 160, 96, [BLUE]);
    await h.page.evaluate(() => { window.__probe = [[80, 48]]; });
    h.bin(unit(true, 4, 160, 96, blue[0].data));
    await h.waitSent((m) => m.t === 'ack' && m.seq === 4, 'ack 4');
    const acks = await h.page.evaluate(() => window.__acks);
    assertNear(acks.at(-1).px[0], BLUE, 'the new key frame drawn');
    assert.equal(h.of('keyframe').length, 1, 'one request for the one failure');
    await h.page.close();
  });

  test('a reconnection or a switch to JPEG drops the decoder, so the next delta asks for a key frame', async () => {
    for (const drop of [
      { t: 'status', stage: 'connected', msg: '@conn.connected' },
      { t: 'codec', codec: 'jpeg' },
    ]) {
      const h = await connected();
      const units = await encodeUnits(h.page, 160, 96, [RED, RED, RED]);
      h.bin(unit(true, 1, 160, 96, units[0].data), unit(false, 2, 160, 96, units[1].data));
      await waitFor(() => h.of('ack').length === 2, 'two acks');
      assert.deepEqual(h.of('keyframe'), [], drop.t);
      h.json(drop);
      h.bin(unit(false, 3, 160, 96, units[2].data));
      await h.waitSent((m) => m.t === 'ack' && m.seq === 3, 'ack 3');
      assert.equal(h.of('keyframe').length, 1, drop.t);
      await h.page.close();
    }
  });
});
