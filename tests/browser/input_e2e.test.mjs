// Input end to end: keys, text, clicks and wheel turns made on the session page in Chromium travel
// through the viewer, the relay and the host corvane into a private Xvfb screen, where corvane-xprobe
// (covering the whole screen and holding the keyboard focus) reports what arrives.
//
// Screen 1280 x 720 with a primary monitor 768 x 720 at (0, 0) and a second one 512 x 720 at (768, 0).
// The page's session socket passes through the test, which can so add a "text" message of its own.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { stopAll, waitFor } from './harness.mjs';
import {
  canvasSize, clientPoint, e2eMissing, startProbe, startSession, startXvfb, stopX, xrandr,
} from './xsession.mjs';

const missing = e2eMissing();
const SECOND = { x: 768, y: 0, w: 512, h: 720 };
const ControlMask = 0x4;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('input from the session page reaches the host screen', { skip: missing }, () => {
  let xvfb;
  let probe;
  let s;

  // The characters typed since probe line `from` (key presses without Control that give a character).
  const typed = (from) => probe.keyPresses(from).filter((k) => k.text && !(k.state & ControlMask))
    .map((k) => k.text).join('');

  async function canvasIs(w, h) {
    await waitFor(async () => {
      const [cw, ch] = await canvasSize(s.page);
      return cw === w && ch === h;
    }, `the canvas to be ${w} x ${h}`, 20000);
  }

  before(async () => {
    xvfb = await startXvfb(1280, 720);
    xrandr(xvfb.display, ['--setmonitor', '*A', '768/100x720/100+0+0', 'screen']);
    xrandr(xvfb.display, ['--setmonitor', 'B', '512/100x720/100+768+0', 'none']);
    probe = await startProbe(xvfb.display);
    s = await startSession(xvfb.display, { route: true });
    await canvasIs(768, 720);
    // A click gives the canvas the keyboard focus.
    const [x, y] = await clientPoint(s.page, 384, 360);
    await s.page.mouse.click(x, y);
    await probe.waitLine(/^button release b=1 /, 'the focusing click to arrive');
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  test('keys typed on the focused canvas arrive as the same characters', async () => {
    const from = probe.lines.length;
    await s.page.keyboard.type('hello world 42');
    await s.page.keyboard.press('Shift+KeyA');
    await s.page.keyboard.press('Shift+Digit1');
    await s.page.keyboard.press('Enter');
    const want = 'hello world 42A!\n';
    await waitFor(() => typed(from).length >= want.length, 'the typed keys to arrive', 15000);
    await sleep(300);
    assert.equal(typed(from), want);
    const sent = s.page.sent.filter((m) => m.t === 'k');
    assert.ok(sent.some((m) => m.code === 'KeyH' && m.down === true), 'the page sent key messages');
  });

  test('Ctrl+A pressed on the page arrives as A with Control held', async () => {
    const from = probe.lines.length;
    await s.page.keyboard.press('Control+KeyA');
    const press = await waitFor(() => probe.keyPresses(from).find((k) => k.sym === 'a'), 'the A of Ctrl+A');
    assert.ok(press.state & ControlMask, `state 0x${press.state.toString(16)} has Control`);
    assert.ok(probe.keyPresses(from).some((k) => k.sym === 'Control_L'), 'Control itself was pressed');
    await waitFor(() => probe.lines.slice(from).some((l) => /^key release keysym=Control_L /.test(l)),
      'Control to be released');
  });

  test('text with accented letters arrives exactly', async () => {
    // The page's own keyboard has no key for these on a US layout; the session's "text" message types
    // them through spare keycodes on the host.
    const from = probe.lines.length;
    const text = 'Grüße, café à l’été €5';
    s.page.inject({ t: 'text', text });
    await waitFor(() => typed(from).length >= [...text].length, 'the text to arrive', 15000);
    await sleep(300);
    assert.equal(typed(from), text);
  });

  test('clicks on the second monitor land on the matching host pixel', async () => {
    await s.page.selectOption('#displaySel', { index: 1 });
    await canvasIs(SECOND.w, SECOND.h);
    const cases = [
      { button: 'left', b: 1, at: [300, 400] },
      { button: 'right', b: 3, at: [20, 700] },
      { button: 'middle', b: 2, at: [511, 0] },
    ];
    for (const c of cases) {
      const from = probe.lines.length;
      const [x, y, scale] = await clientPoint(s.page, ...c.at);
      await s.page.mouse.click(x, y, { button: c.button });
      await waitFor(() => probe.buttons(from).some((e) => !e.press && e.b === c.b), `${c.button} click to arrive`);
      const press = probe.buttons(from).find((e) => e.press);
      // One canvas pixel in the page may stand for a little more than one remote pixel.
      const slack = Math.max(1, Math.ceil(scale));
      const want = [SECOND.x + c.at[0], SECOND.y + c.at[1]];
      assert.equal(press.b, c.b, `${c.button} button number`);
      assert.ok(Math.abs(press.x - want[0]) <= slack && Math.abs(press.y - want[1]) <= slack,
        `${c.button} click at ${press.x}, ${press.y}, want ${want} (±${slack})`);
    }
  });

  test('wheel turns arrive as buttons 4 and 5, horizontal ones as 6 and 7', async () => {
    const [cx, cy] = await clientPoint(s.page, 200, 200);
    await s.page.mouse.move(cx, cy);
    const cases = [
      { dx: 0, dy: 100, b: 5, what: 'down' },
      { dx: 0, dy: -100, b: 4, what: 'up' },
      { dx: -100, dy: 0, b: 6, what: 'left' },
      { dx: 100, dy: 0, b: 7, what: 'right' },
    ];
    for (const c of cases) {
      const from = probe.lines.length;
      await s.page.mouse.wheel(c.dx, c.dy);
      await waitFor(() => probe.buttons(from).some((e) => e.press && e.b >= 4), `the wheel turn ${c.what}`);
      await sleep(300);
      const wheel = probe.buttons(from).filter((e) => e.press && e.b >= 4).map((e) => e.b);
      assert.deepEqual(wheel, [c.b], `one notch ${c.what}`);
    }
  });
});
