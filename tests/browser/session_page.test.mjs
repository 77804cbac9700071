// The session page against a scripted viewer bridge: connection states, host information and toolbar
// messages, and the assembly, drawing and acknowledgement of JPEG frames. The front-end files come from
// a small static server; the page's session socket is replaced in the browser.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { catalogue, waitFor } from './harness.mjs';
import {
  assertNear, begin, connectWithFrame, end, openSession, pixel, solidJpeg, tile, useStaticAndBrowser,
} from './session_harness.mjs';

const en = catalogue('en');
const SHOTS = process.env.CORVANE_SHOTS || '/tmp/corvane-shots';
const fill = (text, ...args) => text.replace(/\{(\d)\}/g, (_, d) => args[Number(d)] ?? '');

describe('session page', () => {
  const env = useStaticAndBrowser();

  async function overlay(h) {
    return {
      shown: await h.visible('#overlay'),
      text: await h.text('#overlayText'),
      spinner: await h.visible('#spinner'),
      close: await h.visible('#closeWinBtn'),
      dot: await h.page.getAttribute('#statusDot', 'class'),
    };
  }

  describe('connection states', () => {
    test('connecting, connected, reconnecting and a final error, each with its overlay and dot', async () => {
      const h = await openSession(env.browser, env.web);
      assert.deepEqual(await overlay(h),
        { shown: true, text: en['s.connecting'], spinner: true, close: false, dot: 'sdot wait' });
      assert.equal(await h.text('#remoteCode'), '123 456 789');
      assert.equal(await h.text('#hostName'), en['s.connecting']);

      h.json({ t: 'status', stage: 'auth', msg: '@conn.securing' });
      await waitFor(async () => (await h.text('#overlayText')) === en['conn.securing'], 'securing text');
      assert.deepEqual(await overlay(h),
        { shown: true, text: en['conn.securing'], spinner: true, close: false, dot: 'sdot off' });

      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      assert.deepEqual(await overlay(h),
        { shown: true, text: en['s.receiving'], spinner: true, close: false, dot: 'sdot on' });
      assert.deepEqual(h.of('caps'), [{ t: 'caps', h264: true }], 'this browser decodes H.264');

      // The first drawn frame uncovers the screen and gives the canvas the keyboard.
      const jpeg = await solidJpeg(h.page, 64, 48, [0, 160, 0]);
      h.bin(begin(1, 64, 48), tile(0, 0, 64, 48, jpeg), end(1));
      await waitFor(async () => !(await h.visible('#overlay')), 'the overlay to hide');
      assert.equal(await h.page.evaluate(() => document.activeElement.id), 'screen');

      // The viewer reconnects: spinner with its message, then "caps" again on the next "connected".
      h.json({ t: 'status', stage: 'connecting', msg: '@conn.reconnecting' });
      await waitFor(async () => (await h.text('#overlayText')) === en['conn.reconnecting'], 'reconnecting text');
      assert.deepEqual(await overlay(h),
        { shown: true, text: en['conn.reconnecting'], spinner: true, close: false, dot: 'sdot off' });
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await waitFor(() => h.of('caps').length === 2, 'a second caps');
      assert.equal((await overlay(h)).text, en['s.receiving']);

      // A final error with arguments: error form, statistics cleared; the socket closing keeps it.
      h.json({ t: 'codec', codec: 'jpeg' });
      await waitFor(async () => (await h.text('#stats')) !== '', 'statistics while connected', 4000);
      h.json({ t: 'status', stage: 'error', msg: '@conn.version|4|5' });
      const version = fill(en['conn.version'], '4', '5');
      await waitFor(async () => (await h.text('#overlayText')) === version, 'version error');
      assert.deepEqual(await overlay(h), { shown: true, text: version, spinner: false, close: true, dot: 'sdot off' });
      assert.equal(await h.text('#stats'), '');
      await h.socket().close();
      await h.pageSawClose();
      assert.equal((await overlay(h)).text, version, 'an error shown stays when the socket closes');
      assert.equal(h.page.errors, undefined);
      await h.page.close();
    });

    test('texts shown when the socket closes', async () => {
      const cases = [
        // [statuses before the close, text after it]
        [[], en['s.failed']],
        [[{ stage: 'waiting', msg: '@conn.waitAccept' }], en['s.failed']],
        [[{ stage: 'connected', msg: '@conn.connected' }], en['conn.closed']],
        [[{ stage: 'closed', msg: '@conn.closed' }], en['conn.closed']],
        [[{ stage: 'error', msg: 'socket: connection refused' }], 'socket: connection refused'],
      ];
      for (const [statuses, want] of cases) {
        const h = await openSession(env.browser, env.web);
        for (const s of statuses) h.json({ t: 'status', ...s });
        if (statuses.length) {
          const last = statuses[statuses.length - 1];
          const expect = last.stage === 'connected' ? en['s.receiving'] : (last.msg.startsWith('@') ? en[last.msg.slice(1)] : last.msg);
          await waitFor(async () => (await h.text('#overlayText')) === expect, `status ${last.stage}`);
        }
        await h.socket().close();
        await waitFor(async () => (await h.visible('#closeWinBtn')) && (await h.text('#overlayText')) === want,
          `"${want}" after ${JSON.stringify(statuses)}`);
        assert.equal(await h.page.getAttribute('#statusDot', 'class'), 'sdot off');
        await h.page.close();
      }
    });

    test('mode badge for a direct link and for the relay', async () => {
      const h = await openSession(env.browser, env.web);
      assert.equal(await h.visible('#modeBadge'), false);
      h.json({ t: 'mode', mode: 'p2p' });
      await waitFor(() => h.visible('#modeBadge'), 'badge shown');
      assert.equal(await h.text('#modeBadge'), en['s.p2pBadge']);
      assert.equal(await h.page.getAttribute('#modeBadge', 'title'), en['s.p2pTitle']);
      assert.match(await h.page.getAttribute('#modeBadge', 'class'), /\bp2p\b/);
      h.json({ t: 'mode', mode: 'relay' });
      await waitFor(async () => (await h.text('#modeBadge')) === en['sess.relay'], 'relay badge');
      assert.equal(await h.page.getAttribute('#modeBadge', 'title'), en['s.relayTitle']);
      assert.doesNotMatch(await h.page.getAttribute('#modeBadge', 'class'), /\bp2p\b/);
      // A relayed session names its reason in the tooltip; a key that is not a reason is not shown.
      h.json({ t: 'mode', mode: 'relay', why: 'p2p.whyPortsThere' });
      const withWhy = `${en['s.relayTitle']} · ${en['p2p.whyPortsThere']}`;
      await waitFor(async () => (await h.page.getAttribute('#modeBadge', 'title')) === withWhy, 'the reason in the tooltip');
      h.json({ t: 'mode', mode: 'relay', why: 'sess.warn' });
      await waitFor(async () => (await h.page.getAttribute('#modeBadge', 'title')) === en['s.relayTitle'], 'no foreign key');
      await h.page.close();
    });

    test('statistics: round-trip time, the direct link\'s loss and the relay reason', async () => {
      const h = await openSession(env.browser, env.web);
      await connectWithFrame(h);
      h.json({ t: 'codec', codec: 'jpeg' });
      h.json({ t: 'mode', mode: 'relay', why: 'p2p.whyTimeout' });
      h.json({ t: 'rtt', ms: 42 });
      const relayed = `JPEG · 0 fps · 0 kbps · ${en['s.rtt'].replace('{0}', '42')} · ${en['p2p.whyTimeout']}`;
      await waitFor(async () => (await h.text('#stats')) === relayed, `"${relayed}"`, 5000);
      h.json({ t: 'mode', mode: 'p2p' });
      h.json({ t: 'rtt', ms: 7, loss: 1.5 });
      const direct = `JPEG · 0 fps · 0 kbps · ${en['s.rtt'].replace('{0}', '7')} · ${en['s.loss'].replace('{0}', '1.5')}`;
      await waitFor(async () => (await h.text('#stats')) === direct, `"${direct}"`, 5000);
      await h.page.close();
    });

    test('statistics: codec, frames and received rate once a second, with the capture in the tooltip', async () => {
      const h = await openSession(env.browser, env.web);
      await connectWithFrame(h);
      h.json({ t: 'codec', codec: 'jpeg' });
      h.json({ t: 'capture', name: 'XShm' });
      await waitFor(async () => (await h.text('#stats')) === 'JPEG · 0 fps · 0 kbps', 'a quiet second', 5000);
      // One 200,000-byte message of an unknown kind: 1.6 Mbps in the second it arrived, no frames.
      h.bin(Buffer.concat([Buffer.from([9]), Buffer.alloc(199999)]));
      await waitFor(async () => (await h.text('#stats')) === 'JPEG · 0 fps · 1.6 Mbps', 'the Mbps form', 5000);
      assert.equal(await h.page.getAttribute('#stats', 'title'), 'codec: JPEG · ' + fill(en['s.capture'], 'XShm'));
      h.bin(Buffer.concat([Buffer.from([9]), Buffer.alloc(1999)]));
      await waitFor(async () => (await h.text('#stats')) === 'JPEG · 0 fps · 16 kbps', 'the kbps form', 5000);
      await waitFor(async () => (await h.text('#stats')) === 'JPEG · 0 fps · 0 kbps', 'counters reset', 5000);
      h.json({ t: 'codec', codec: 'h264' });
      await waitFor(async () => (await h.text('#stats')).startsWith('H.264 · '), 'the H.264 label', 5000);
      await h.page.close();
    });
  });

  describe('host information and toolbar choices', () => {
    test('info names the host, titles the window and fills the display selector from two displays', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'info', hostname: 'desk', lang: 'de', os: 'x', version: '4.6.1',
        displays: [{ index: 0, w: 1920, h: 1080 }] });
      await waitFor(async () => (await h.text('#hostName')) === 'desk', 'host name');
      assert.equal(await h.page.title(), 'desk (123 456 789) - Corvane');
      assert.equal(await h.visible('#displaySel'), false, 'one display: no selector');

      h.json({ t: 'info', hostname: 'desk', displays: [{ index: 0, w: 1920, h: 1080 }, { index: 1, w: 1280, h: 1024 }] });
      await waitFor(() => h.visible('#displaySel'), 'the display selector');
      assert.deepEqual(await h.page.locator('#displaySel option').allTextContents(),
        [fill(en.display, 1, 1920, 1080), fill(en.display, 2, 1280, 1024)]);
      assert.equal(await h.page.getAttribute('#displaySel', 'title'), en['s.selectDisplay']);

      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      await h.page.selectOption('#displaySel', { index: 1 });
      await h.waitSent((m) => m.t === 'display', 'display');
      assert.deepEqual(h.of('display'), [{ t: 'display', index: 1 }]);
      await h.page.close();
    });

    test('quality presets send their quality and frame rate; the default is not sent at start', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      assert.equal(await h.page.inputValue('#qualitySel'), '1');
      assert.deepEqual(await h.page.locator('#qualitySel option').allTextContents(),
        [en['q.smooth'], en['q.balanced'], en['q.sharp'], en['q.slow']]);
      const presets = [[0, 45, 60], [2, 85, 20], [3, 35, 10], [1, 60, 30]];
      for (const [index, quality, fps] of presets) {
        const n = h.of('quality').length;
        await h.page.selectOption('#qualitySel', { index });
        await waitFor(() => h.of('quality').length === n + 1, `preset ${index}`);
        assert.deepEqual(h.of('quality')[n], { t: 'quality', quality, fps });
      }
      await h.page.close();
    });

    test('shortcut menu: each entry sends its key combination and gives the canvas the keyboard', async () => {
      const h = await openSession(env.browser, env.web);
      await connectWithFrame(h);
      const cases = [
        [en['k.win'], ['MetaLeft']],
        ['Alt + Tab', ['AltLeft', 'Tab']],
        [en['k.taskmgr'], ['ControlLeft', 'ShiftLeft', 'Escape']],
        [en['k.winD'], ['MetaLeft', 'KeyD']],
        [en['k.winE'], ['MetaLeft', 'KeyE']],
        [en['k.winR'], ['MetaLeft', 'KeyR']],
        ['Alt + F4', ['AltLeft', 'F4']],
        [en['k.lang'], ['Backquote']],
      ];
      for (const [label, keys] of cases) {
        await h.page.focus('#qualitySel');
        await h.page.click('#shortcutsBtn');
        assert.equal(await h.visible('#shortcutsMenu'), true);
        const n = h.of('combo').length;
        await h.page.locator('#shortcutsMenu button', { hasText: label }).click();
        await waitFor(() => h.of('combo').length === n + 1, `combo ${label}`);
        assert.deepEqual(h.of('combo')[n], { t: 'combo', keys });
        assert.equal(await h.visible('#shortcutsMenu'), false);
        assert.equal(await h.page.evaluate(() => document.activeElement.id), 'screen');
      }
      // A click elsewhere closes the open menu without sending anything.
      await h.page.click('#shortcutsBtn');
      await h.page.click('#remoteCode');
      await waitFor(async () => !(await h.visible('#shortcutsMenu')), 'the menu to close');
      assert.equal(h.of('combo').length, cases.length);
      await h.page.close();
    });
  });

  describe('JPEG frames', () => {
    test('tiles are drawn at their places before the frame is acknowledged; the canvas takes the frame size', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      const red = await solidJpeg(h.page, 64, 32, [220, 20, 20]);
      const blue = await solidJpeg(h.page, 32, 32, [20, 20, 220]);
      await h.page.evaluate(() => { window.__probe = [[10, 10], [100, 50], [40, 50]]; });
      h.bin(begin(7, 160, 90), tile(0, 0, 64, 32, red), tile(96, 40, 32, 32, blue), end(7));
      await h.waitSent((m) => m.t === 'ack', 'ack');
      assert.deepEqual(h.of('ack'), [{ t: 'ack', seq: 7 }]);
      assert.deepEqual(await h.page.evaluate(() => [document.getElementById('screen').width,
        document.getElementById('screen').height]), [160, 90]);
      const [at] = await h.page.evaluate(() => window.__acks);
      assertNear(at.px[0], [220, 20, 20], 'red tile at the time of the ack');
      assertNear(at.px[1], [20, 20, 220], 'blue tile at the time of the ack');
      assert.deepEqual(at.px[2], [0, 0, 0], 'no tile there');
      await h.page.close();
    });

    test('frames are drawn and acknowledged in arrival order; later tiles replace only their rectangles', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      // A large first frame (slow to decode) followed at once by two small ones over part of it.
      const big = await solidJpeg(h.page, 1600, 1200, [200, 200, 0]);
      const a = await solidJpeg(h.page, 100, 100, [0, 200, 200]);
      const b = await solidJpeg(h.page, 50, 50, [200, 0, 200]);
      await h.page.evaluate(() => { window.__probe = [[20, 20], [75, 75], [500, 500]]; });
      h.bin(begin(1, 1600, 1200), tile(0, 0, 1600, 1200, big), end(1),
        begin(2, 1600, 1200), tile(0, 0, 100, 100, a), end(2),
        begin(3, 1600, 1200), tile(50, 50, 50, 50, b), end(3));
      await waitFor(() => h.of('ack').length === 3, 'three acks');
      assert.deepEqual(h.of('ack').map((m) => m.seq), [1, 2, 3]);
      const acks = await h.page.evaluate(() => window.__acks);
      assertNear(acks[0].px[0], [200, 200, 0], 'frame 1 drawn');
      assertNear(acks[1].px[0], [0, 200, 200], 'frame 2 over frame 1');
      assertNear(acks[1].px[2], [200, 200, 0], 'frame 1 kept outside frame 2');
      assertNear(acks[2].px[0], [0, 200, 200], 'frame 2 kept outside frame 3');
      assertNear(acks[2].px[1], [200, 0, 200], 'frame 3');
      await h.page.close();
    });

    test('a tile that is not JPEG is left out; the frame is still drawn and acknowledged', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      const g = await solidJpeg(h.page, 32, 32, [0, 200, 0]);
      const garbage = Buffer.from('this is not a JPEG picture at all');
      const truncated = g.subarray(0, 40);
      await h.page.evaluate(() => { window.__probe = [[5, 5], [40, 5], [75, 5], [110, 5]]; });
      h.bin(begin(3, 140, 40), tile(0, 0, 32, 32, g), tile(35, 0, 32, 32, garbage),
        tile(70, 0, 32, 32, truncated), tile(105, 0, 32, 32, g), end(3));
      await h.waitSent((m) => m.t === 'ack', 'ack');
      assert.deepEqual(h.of('ack'), [{ t: 'ack', seq: 3 }]);
      const [at] = await h.page.evaluate(() => window.__acks);
      assertNear(at.px[0], [0, 200, 0], 'first good tile');
      assert.deepEqual(at.px[1], [0, 0, 0], 'the garbage tile left out');
      assertNear(at.px[3], [0, 200, 0], 'last good tile');
      assert.equal(h.page.errors, undefined);
      await h.page.close();
    });

    test('a frame begin without an end is dropped; stray tiles and ends are ignored; the next frame works', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      const red = await solidJpeg(h.page, 32, 32, [220, 20, 20]);
      const green = await solidJpeg(h.page, 32, 32, [0, 200, 0]);
      await h.page.evaluate(() => { window.__probe = [[5, 5], [50, 5], [90, 5]]; });
      h.bin(
        tile(80, 0, 32, 32, red), end(4), // no frame current: ignored
        begin(5, 120, 40), tile(0, 0, 32, 32, red), // never ended
        begin(6, 120, 40), tile(40, 0, 32, 32, green), end(6),
        end(6), tile(80, 0, 32, 32, red), // after the end: ignored
        begin(7, 120, 40), end(7), // a frame without tiles
      );
      await waitFor(() => h.of('ack').length === 2, 'acks of frames 6 and 7');
      assert.deepEqual(h.of('ack').map((m) => m.seq), [6, 7]);
      const acks = await h.page.evaluate(() => window.__acks);
      assert.deepEqual(acks[0].px[0], [0, 0, 0], 'the dropped frame was not drawn');
      assertNear(acks[0].px[1], [0, 200, 0], 'frame 6');
      assert.deepEqual(acks[1].px[2], [0, 0, 0], 'stray tiles were not drawn');
      await h.page.close();
    });

    test('tiles decode in workers; without them, or when they fail, on the main thread, with the same frames', async () => {
      // The main thread's own decoding calls are counted: createImageBitmap with a Blob. (Init scripts
      // are given as text so that the cases can add to it.)
      const countMain = `window.__mainDecodes = 0;
        const native = window.createImageBitmap;
        window.createImageBitmap = function (src, ...rest) {
          if (src instanceof Blob) window.__mainDecodes++;
          return native.call(this, src, ...rest);
        };`;
      const workerSource = readFileSync(new URL('../../web/session_jpeg_worker.js', import.meta.url), 'utf8');
      const workerScript = (body) => async (page) => {
        await page.route('**/session_jpeg_worker.js', (r) => (body === null
          ? r.fulfill({ status: 404, body: 'not found' })
          : r.fulfill({ contentType: 'text/javascript', body })));
      };
      const cases = [
        { what: 'workers', init: countMain, onMain: false },
        { what: 'no Worker in the browser', init: countMain + 'delete window.Worker;', onMain: true },
        { what: 'the worker script missing', init: countMain, setup: workerScript(null), onMain: true },
        { what: 'workers failing on their first tile', init: countMain, setup: workerScript('onmessage = () => { throw new Error("broken"); };'), onMain: true },
        // Where ImageDecoder is missing, the workers decode with createImageBitmap.
        { what: 'workers without ImageDecoder', init: countMain, setup: workerScript('self.ImageDecoder = undefined;\n' + workerSource), onMain: false },
      ];
      for (const c of cases) {
        const h = await openSession(env.browser, env.web, { init: c.init, setup: c.setup });
        h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
        await h.waitSent((m) => m.t === 'caps', 'caps');
        const red = await solidJpeg(h.page, 64, 32, [220, 20, 20]);
        const blue = await solidJpeg(h.page, 32, 32, [20, 20, 220]);
        await h.page.evaluate(() => { window.__probe = [[10, 10], [100, 50], [40, 50]]; });
        h.bin(begin(1, 160, 90), tile(0, 0, 64, 32, red), tile(96, 40, 32, 32, Buffer.from('no JPEG')), end(1),
          begin(2, 160, 90), tile(96, 40, 32, 32, blue), end(2));
        await waitFor(() => h.of('ack').length === 2, `two acks (${c.what})`);
        assert.deepEqual(h.of('ack').map((m) => m.seq), [1, 2], c.what);
        const acks = await h.page.evaluate(() => window.__acks);
        assertNear(acks[0].px[0], [220, 20, 20], `red tile at the first ack (${c.what})`);
        assert.deepEqual(acks[0].px[1], [0, 0, 0], `the bad tile left out (${c.what})`);
        assertNear(acks[1].px[1], [20, 20, 220], `blue tile at the second ack (${c.what})`);
        assertNear(acks[1].px[0], [220, 20, 20], `red tile kept (${c.what})`);
        // solidJpeg's own encoding does not go through createImageBitmap, so these are the page's tiles.
        const mainDecodes = await h.page.evaluate(() => window.__mainDecodes);
        assert.equal(mainDecodes > 0, c.onMain, `${c.what}: ${mainDecodes} tiles decoded on the main thread`);
        assert.equal(h.page.errors, undefined, c.what);
        await h.page.close();
      }
    });

    test('unknown kinds, short messages and malformed JSON are ignored without page errors', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      for (const text of ['{', 'null', '[1,2]', '"status"', '42', '{"t":7}', '{"t":"nonsense","x":1}',
        '{"t":"info","displays":"none"}', '{"t":"cur"}', '{"t":"progress","job":"zz"}', '{"t":"ls_r","req":99}']) {
        h.socket().send(text);
      }
      h.bin(Buffer.alloc(0), Buffer.from([3, 0, 0]), Buffer.from([2, 0]), Buffer.from([9, 1, 2, 3]),
        Buffer.from([6, 1, 0, 0, 0, 1, 0, 64, 0]), Buffer.from([255]));
      const g = await solidJpeg(h.page, 32, 32, [0, 200, 0]);
      h.bin(begin(9, 32, 32), tile(0, 0, 32, 32, g), end(9));
      await h.waitSent((m) => m.t === 'ack', 'ack of the good frame');
      assert.deepEqual(h.sent.filter((m) => m.t !== 'caps'), [{ t: 'ack', seq: 9 }],
        'nothing but the acknowledgement; no key-frame request for the short video unit');
      assertNear(await pixel(h.page, 10, 10), [0, 200, 0], 'the good frame');
      assert.equal(h.page.errors, undefined);
      await h.page.close();
    });
  });

  describe('security code', () => {
    const bar = async (h) => ({
      shown: await h.visible('#scBar'),
      spinner: await h.visible('#scSpin'),
      code: await h.text('#scCode'),
      differ: await h.visible('#scDiffer'),
    });

    test('a spinner until the code comes, the code for the link, a new one after a reconnect', async () => {
      const h = await openSession(env.browser, env.web);
      assert.equal((await bar(h)).shown, false, 'nothing before a link');
      h.json({ t: 'status', stage: 'auth', msg: '@conn.securing' });
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await h.waitSent((m) => m.t === 'caps', 'caps');
      assert.deepEqual(await bar(h), { shown: true, spinner: true, code: en['sc.computing'], differ: false });
      assert.equal(await h.text('#scHint'), en['sc.hint']);
      mkdirSync(SHOTS, { recursive: true });
      await h.page.screenshot({ path: join(SHOTS, 'security-code-session-computing.png') });

      // Anything but 12 digits is no code.
      for (const code of ['48211937751', '4821193775123', '4821 1937 7512', 482119377512, null]) {
        h.json({ t: 'securityCode', code });
      }
      h.json({ t: 'securityCode', code: '482119377512' });
      await waitFor(async () => (await bar(h)).differ, 'the code');
      assert.deepEqual(await bar(h),
        { shown: true, spinner: false, code: fill(en['sc.code'], '4821 1937 7512'), differ: true });

      // A reconnect is a new handshake: the old code goes, the new one comes with the link.
      h.json({ t: 'status', stage: 'connecting', msg: '@conn.reconnecting' });
      await waitFor(async () => !(await bar(h)).shown, 'the bar to go while reconnecting');
      h.json({ t: 'status', stage: 'auth', msg: '@conn.securing' });
      h.json({ t: 'securityCode', code: '100091917777' });
      await waitFor(async () => (await bar(h)).differ, 'the new code');
      assert.equal((await bar(h)).code, fill(en['sc.code'], '1000 9191 7777'), 'shown even before "connected"');
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      await waitFor(() => h.of('caps').length === 2, 'a second caps');
      assert.equal((await bar(h)).code, fill(en['sc.code'], '1000 9191 7777'));
      assert.equal(h.page.errors, undefined);
      await h.page.close();
    });

    test('"Codes differ" tells the bridge, closes the socket and says why', async () => {
      const h = await openSession(env.browser, env.web);
      h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
      h.json({ t: 'securityCode', code: '482119377512' });
      await waitFor(async () => (await bar(h)).differ, 'the code');
      await h.page.click('#scDiffer');
      await h.waitSent((m) => m.t === 'codesDiffer', 'codesDiffer');
      assert.deepEqual(h.of('codesDiffer'), [{ t: 'codesDiffer' }]);
      assert.deepEqual(await overlay(h),
        { shown: true, text: en['sc.ended'], spinner: false, close: true, dot: 'sdot off' });
      assert.equal((await bar(h)).shown, false);
      assert.equal(h.page.errors, undefined);
      await h.page.close();
    });
  });
});
