// Monitors added and removed during a session, end to end: a private Xvfb screen (started -noreset, so
// its RandR monitors can be redefined), a host and a viewer corvane and the viewer's session page. Each
// change reaches the page in a new "info", its display menu follows, the stream shows the chosen monitor,
// and the session never reconnects.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { stopAll, waitFor } from './harness.mjs';
import { canvasSize, e2eMissing, startProbe, startSession, startXvfb, stopX, xrandr } from './xsession.mjs';

const missing = e2eMissing();

describe('monitors changing during a session', { skip: missing }, () => {
  let xvfb;
  let s;

  before(async () => {
    xvfb = await startXvfb(1280, 720);
    await startProbe(xvfb.display, '1280x720+0+0');
    s = await startSession(xvfb.display);
  });

  after(async () => {
    await s?.browser?.close();
    await stopAll();
    await stopX();
  });

  const infos = () => s.page.frames.filter((f) => f.json?.t === 'info').map((f) => f.json.displays.map((d) => [d.x, d.y, d.w, d.h]));
  const options = () => s.page.locator('#displaySel option').allTextContents();

  test('the display menu follows monitors added and removed without reconnecting', async () => {
    await waitFor(() => infos().length === 1, 'the first info', 20000);
    assert.deepEqual(infos()[0], [[0, 0, 1280, 720]]);
    await waitFor(async () => (await canvasSize(s.page))[0] === 1280, 'the first picture', 20000);
    assert.equal(await s.page.locator('#displaySel').isVisible(), false, 'one display: no menu');

    // Two monitors side by side.
    xrandr(xvfb.display, ['--setmonitor', '*A', '768/100x720/100+0+0', 'screen']);
    xrandr(xvfb.display, ['--setmonitor', 'B', '512/100x720/100+768+0', 'none']);
    await waitFor(() => infos().length === 2 && infos()[1].length === 2, 'an info with two displays', 15000);
    assert.deepEqual(infos()[1], [[0, 0, 768, 720], [768, 0, 512, 720]]);
    await waitFor(async () => (await options()).length === 2, 'two entries in the menu');
    assert.equal(await s.page.locator('#displaySel').isVisible(), true);
    // The stream is on the first monitor now, and the second can be chosen.
    await waitFor(async () => (await canvasSize(s.page))[0] === 768, 'a picture of the first monitor', 15000);
    await s.page.selectOption('#displaySel', { index: 1 });
    await waitFor(async () => (await canvasSize(s.page))[0] === 512, 'a picture of the second monitor', 15000);

    // The chosen monitor goes: back to the one left, menu hidden again.
    xrandr(xvfb.display, ['--delmonitor', 'B']);
    await waitFor(() => infos().length === 3, 'an info with one display', 15000);
    assert.deepEqual(infos()[2], [[0, 0, 768, 720]]);
    await waitFor(async () => (await canvasSize(s.page))[0] === 768, 'a picture of the remaining monitor', 15000);
    await waitFor(async () => !(await s.page.locator('#displaySel').isVisible()), 'the menu to hide');

    const connected = s.page.frames.filter((f) => f.json?.t === 'status' && f.json.stage === 'connected');
    assert.equal(connected.length, 1, 'one connection for the whole test');
    assert.equal(s.page.frames.filter((f) => f.json?.t === 'status' && f.json.stage === 'reconnecting').length, 0);
  });
});
