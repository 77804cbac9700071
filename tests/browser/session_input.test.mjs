// Mouse and keyboard input of the session page, the drawn remote pointer and the fit/1:1 layout, against
// a scripted viewer bridge. Positions are checked in remote pixels of a 200 x 100 remote screen.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { connectWithFrame, openSession, useStaticAndBrowser } from './session_harness.mjs';

const W = 200;
const H = 100;

describe('session page input', () => {
  const env = useStaticAndBrowser();

  async function connected() {
    const h = await openSession(env.browser, env.web);
    await connectWithFrame(h, { w: W, h: H });
    h.rect = await h.page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    // Client coordinates of a remote pixel.
    h.at = (x, y) => [h.rect.left + (x + 0.25) * h.rect.width / W, h.rect.top + (y + 0.25) * h.rect.height / H];
    return h;
  }

  // Sends a marker the page forwards at once (a quality choice), waits for it and returns the messages
  // sent before it; a check that something was NOT sent looks at everything up to the marker.
  async function untilMarker(h) {
    const q = await h.page.inputValue('#qualitySel');
    await h.page.selectOption('#qualitySel', q === '0' ? '3' : '0');
    const i = await h.waitSent((m) => m.t === 'quality', 'the marker', h.mark ?? 0);
    const before = h.sent.slice(h.mark ?? 0, i);
    h.mark = i + 1;
    return before;
  }

  test('fit layout scales the screen into the viewport, centred; 1:1 shows it at its own size', async () => {
    const h = await connected();
    const vp = await h.page.evaluate(() => {
      const r = document.getElementById('scroller').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const s = Math.min(vp.width / W, vp.height / H);
    assert.equal(h.rect.width, Math.floor(W * s));
    assert.equal(h.rect.height, Math.floor(H * s));
    assert.ok(Math.abs((h.rect.top - vp.top) - (vp.top + vp.height - h.rect.top - h.rect.height)) <= 1, 'centred');
    assert.equal(await h.text('#fitBtn'), 'Fit to window');

    await h.page.click('#fitBtn');
    const r1 = await h.page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return [r.width, r.height];
    });
    assert.deepEqual(r1, [W, H]);
    assert.equal(await h.text('#fitBtn'), 'Actual size');

    // A resized window is laid out again.
    await h.page.click('#fitBtn');
    await h.page.setViewportSize({ width: 800, height: 500 });
    const fitted = () => h.page.evaluate(([w, ht]) => {
      const v = document.getElementById('scroller');
      const c = document.getElementById('screen').getBoundingClientRect();
      const s = Math.min(v.clientWidth / w, v.clientHeight / ht);
      return [c.width, c.height, Math.floor(w * s), Math.floor(ht * s)];
    }, [W, H]);
    await waitFor(async () => {
      const [cw, ch, ew, eh] = await fitted();
      return cw === ew && ch === eh && cw <= 800;
    }, 'the canvas to follow the window');
    await h.page.close();
  });

  test('mouse moves within one display refresh are merged into one message with the latest position', async () => {
    const h = await connected();
    const points = [[10, 10], [20, 30], [150, 80], [199, 99]].map(([x, y]) => h.at(x, y));
    await h.page.evaluate((pts) => {
      const c = document.getElementById('screen');
      for (const [clientX, clientY] of pts) c.dispatchEvent(new MouseEvent('mousemove', { clientX, clientY, bubbles: true }));
    }, points);
    const moves = (await untilMarker(h)).filter((m) => m.t === 'm');
    assert.deepEqual(moves, [{ t: 'm', a: 'move', x: 199, y: 99 }]);

    // A press and a release right after a move, before the next refresh: the move still goes first
    // (sent after them, it would move the remote pointer without the button once the click is over).
    const [a, b] = [h.at(60, 20), h.at(61, 21)];
    await h.page.evaluate(([[ax, ay], [bx, by]]) => {
      const c = document.getElementById('screen');
      c.dispatchEvent(new MouseEvent('mousemove', { clientX: ax, clientY: ay, bubbles: true }));
      c.dispatchEvent(new MouseEvent('mousedown', { clientX: bx, clientY: by, button: 0, bubbles: true }));
      window.dispatchEvent(new MouseEvent('mouseup', { clientX: bx, clientY: by, button: 0, bubbles: true }));
    }, [a, b]);
    const clicked = (await untilMarker(h)).filter((m) => m.t === 'm');
    assert.deepEqual(clicked, [
      { t: 'm', a: 'move', x: 60, y: 20 },
      { t: 'm', a: 'down', b: 0, x: 61, y: 21 },
      { t: 'm', a: 'up', b: 0, x: 61, y: 21 },
    ]);

    // A real pointer move; positions outside the picture are clamped to its edge.
    await h.page.mouse.move(...h.at(37, 64));
    await h.waitSent((m) => m.t === 'm' && m.a === 'move' && m.x === 37 && m.y === 64, 'move to 37,64', h.mark);
    await h.page.close();
  });

  test('buttons: pressed on the canvas, released anywhere; releases of other buttons are not sent', async () => {
    const h = await connected();
    const cases = [['left', 0, [10, 20]], ['middle', 1, [100, 50]], ['right', 2, [190, 90]]];
    for (const [button, b, [x, y]] of cases) {
      await h.page.mouse.move(...h.at(x, y));
      await h.page.mouse.down({ button });
      await h.page.mouse.up({ button });
      const msgs = (await untilMarker(h)).filter((m) => m.t === 'm' && m.a !== 'move');
      assert.deepEqual(msgs, [{ t: 'm', a: 'down', b, x, y }, { t: 'm', a: 'up', b, x, y }], button);
    }

    // Pressed on the canvas, released over the toolbar above it: the position is clamped to the top edge.
    await h.page.mouse.move(...h.at(120, 40));
    await h.page.mouse.down();
    await h.page.mouse.move(h.rect.left + 120 * h.rect.width / W, 5);
    await h.page.mouse.up();
    let msgs = (await untilMarker(h)).filter((m) => m.t === 'm' && m.a !== 'move');
    assert.deepEqual(msgs, [{ t: 'm', a: 'down', b: 0, x: 120, y: 40 }, { t: 'm', a: 'up', b: 0, x: 120, y: 0 }]);

    // Pressed elsewhere (on the remote code in the toolbar) and released over the canvas: nothing.
    await h.page.mouse.move(...await h.page.evaluate(() => {
      const r = document.getElementById('remoteCode').getBoundingClientRect();
      return [r.left + 2, r.top + 2];
    }));
    await h.page.mouse.down();
    await h.page.mouse.move(...h.at(50, 50));
    await h.page.mouse.up();
    msgs = (await untilMarker(h)).filter((m) => m.t === 'm' && m.a !== 'move');
    assert.deepEqual(msgs, []);

    // The browser's context menu does not open over the canvas.
    const prevented = await h.page.evaluate(() => {
      const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById('screen').dispatchEvent(ev);
      return ev.defaultPrevented;
    });
    assert.equal(prevented, true);
    await h.page.close();
  });

  test('wheel amounts accumulate by unit to steps of 30', async () => {
    const cases = [
      // [wheel events as [deltaY, deltaX, deltaMode], wheel messages expected]
      [[[100, 0, 0]], [{ dy: -120, dx: 0 }]],
      [[[10, 0, 0]], []],
      [[[10, 0, 0], [10, 0, 0], [10, 0, 0]], [{ dy: -36, dx: 0 }]],
      [[[-3, 0, 1]], [{ dy: 144, dx: 0 }]],
      [[[0, 1, 1]], [{ dy: 0, dx: 48 }]],
      [[[0.05, 0, 2]], [{ dy: -48, dx: 0 }]],
      [[[20, 20, 0], [-20, 10, 0]], [{ dy: 0, dx: 36 }]],
      [[[40, 0, 0], [40, 0, 0]], [{ dy: -48, dx: 0 }, { dy: -48, dx: 0 }]],
    ];
    const h = await connected();
    for (const [events, want] of cases) {
      const prevented = await h.page.evaluate(([evs, pt]) => {
        const c = document.getElementById('screen');
        return evs.map(([deltaY, deltaX, deltaMode]) => {
          const ev = new WheelEvent('wheel', { deltaY, deltaX, deltaMode, clientX: pt[0], clientY: pt[1], bubbles: true, cancelable: true });
          c.dispatchEvent(ev);
          return ev.defaultPrevented;
        });
      }, [events, h.at(50, 50)]);
      assert.ok(prevented.every(Boolean), 'the page does not scroll');
      const got = (await untilMarker(h)).filter((m) => m.t === 'm').map(({ dy, dx, a }) => ({ a, dy, dx }));
      assert.deepEqual(got, want.map((w) => ({ a: 'wheel', ...w })), JSON.stringify(events));
      // Empty the accumulators with one large turn, so that the cases stay independent.
      await h.page.evaluate(([pt]) => {
        document.getElementById('screen').dispatchEvent(new WheelEvent('wheel', { deltaY: 1000, clientX: pt[0], clientY: pt[1] }));
      }, [h.at(50, 50)]);
      await untilMarker(h);
    }
    await h.page.close();
  });

  test('keys reach the host only while connected with the canvas focused and the file panel closed', async () => {
    const h = await connected();
    await h.page.focus('#screen');
    await h.page.keyboard.down('KeyA');
    await h.page.keyboard.up('KeyA');
    await h.page.keyboard.press('Enter');
    await h.page.keyboard.down('ShiftLeft');
    await h.page.keyboard.up('ShiftLeft');
    let keys = (await untilMarker(h)).filter((m) => m.t === 'k');
    assert.deepEqual(keys, [
      { t: 'k', code: 'KeyA', kc: 65, down: true }, { t: 'k', code: 'KeyA', kc: 65, down: false },
      { t: 'k', code: 'Enter', kc: 13, down: true }, { t: 'k', code: 'Enter', kc: 13, down: false },
      { t: 'k', code: 'ShiftLeft', kc: 16, down: true }, { t: 'k', code: 'ShiftLeft', kc: 16, down: false },
    ]);
    // The browser's own handling is suppressed (Tab would move the focus away).
    await h.page.keyboard.press('Tab');
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'screen');
    await untilMarker(h);

    // Chat text area focused: typing stays local.
    await h.page.click('#chatBtn');
    await h.page.focus('#chatText');
    await h.page.keyboard.type('hi');
    keys = (await untilMarker(h)).filter((m) => m.t === 'k');
    assert.deepEqual(keys, []);
    assert.equal(await h.page.inputValue('#chatText'), 'hi');
    await h.page.click('#chatBtn');

    // File panel open, even with the canvas focused: nothing.
    await h.page.click('#filesBtn');
    await h.page.focus('#screen');
    await h.page.keyboard.press('KeyB');
    keys = (await untilMarker(h)).filter((m) => m.t === 'k');
    assert.deepEqual(keys, []);
    await h.page.click('#filesBtn');
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'screen', 'closing the panel focuses the canvas');
    await h.page.keyboard.press('KeyC');
    keys = (await untilMarker(h)).filter((m) => m.t === 'k');
    assert.deepEqual(keys.map((k) => [k.code, k.down]), [['KeyC', true], ['KeyC', false]]);

    // Connection lost: neither keys nor mouse are sent.
    h.json({ t: 'status', stage: 'connecting', msg: '@conn.reconnecting' });
    await waitFor(async () => (await h.page.getAttribute('#statusDot', 'class')) === 'sdot off', 'reconnecting');
    await h.page.focus('#screen');
    await h.page.keyboard.press('KeyD');
    await h.page.mouse.move(...h.at(5, 5));
    await h.page.mouse.down();
    await h.page.mouse.up();
    const rest = (await untilMarker(h)).filter((m) => m.t === 'k' || m.t === 'm');
    assert.deepEqual(rest, []);
    await h.page.close();
  });

  test('losing the window focus sends "release", connected or not', async () => {
    const h = await connected();
    await h.page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    assert.deepEqual((await untilMarker(h)).filter((m) => m.t === 'release'), [{ t: 'release' }]);
    h.json({ t: 'status', stage: 'connecting', msg: '@conn.reconnecting' });
    await waitFor(async () => (await h.page.getAttribute('#statusDot', 'class')) === 'sdot off', 'reconnecting');
    await h.page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
    assert.deepEqual((await untilMarker(h)).filter((m) => m.t === 'release'), [{ t: 'release' }]);
    await h.page.close();
  });

  test('the remote pointer arrow follows "cur" and hides near the local pointer', async () => {
    const h = await connected();
    const arrow = async () => h.page.evaluate(() => {
      const el = document.getElementById('rcursor');
      if (el.hidden) return null;
      const r = el.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    });
    const expectAt = (x, y) => [h.rect.left + x * h.rect.width / W, h.rect.top + y * h.rect.height / H];
    const cursorStyle = () => h.page.evaluate(() => document.getElementById('screen').style.cursor);

    h.json({ t: 'cur', x: 50, y: 40, s: 'text', v: true });
    await waitFor(async () => (await arrow()) !== null, 'the arrow to show');
    const [l, tp, w, ht] = await arrow();
    const [ex, ey] = expectAt(50, 40);
    assert.ok(Math.abs(l - ex) < 1 && Math.abs(tp - ey) < 1, `arrow at ${l},${tp}; want ${ex},${ey}`);
    assert.deepEqual([w, ht], [18, 24]);
    assert.equal(await cursorStyle(), 'text');
    assert.equal(await h.page.evaluate(() => getComputedStyle(document.getElementById('rcursor')).pointerEvents), 'none');

    // The local pointer within 4 remote pixels hides it; farther away, or off the canvas, shows it.
    await h.page.mouse.move(...h.at(53, 37));
    await waitFor(async () => (await arrow()) === null, 'the arrow to hide near the local pointer');
    await h.page.mouse.move(...h.at(60, 40));
    await waitFor(async () => (await arrow()) !== null, 'the arrow to show again');
    await h.page.mouse.move(...h.at(50, 40));
    await waitFor(async () => (await arrow()) === null, 'hidden again');
    await h.page.mouse.move(5, 5);
    await waitFor(async () => (await arrow()) !== null, 'shown once the pointer left the canvas');

    // Invisible or outside the screen: no arrow; an empty shape means the default pointer.
    h.json({ t: 'cur', x: 50, y: 40, s: '', v: false });
    await waitFor(async () => (await arrow()) === null, 'hidden when not visible');
    assert.equal(await cursorStyle(), 'none');
    h.json({ t: 'cur', x: W + 5, y: 10, s: '', v: true });
    await waitFor(async () => (await cursorStyle()) === 'default', 'default pointer');
    assert.equal(await arrow(), null);

    // Not connected: no arrow.
    h.json({ t: 'cur', x: 20, y: 20, s: 'default', v: true });
    await waitFor(async () => (await arrow()) !== null, 'shown');
    h.json({ t: 'status', stage: 'connecting', msg: '@conn.reconnecting' });
    await waitFor(async () => (await arrow()) === null, 'hidden while reconnecting');
    await h.page.close();
  });
});
