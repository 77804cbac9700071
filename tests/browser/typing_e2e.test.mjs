// Typing in the user's own language, end to end: the viewer's Chromium runs with a window on an Xvfb
// screen of its own (with openbox), where xdotool types Thai and Chinese the way a keyboard layout or
// an input method hands them to the browser; the session page sends them through the viewer, the relay
// and the host corvane, whose text path types them into a second Xvfb screen, where corvane-xprobe
// (covering that screen and holding its keyboard focus) reports each character that arrives.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_FLAGS, newPage, stopAll, waitFor } from './harness.mjs';
import {
  canvasSize, clientPoint, e2eMissing, openViewerPage, startHost, startOpenbox, startProbe, startViewer, startXvfb, stopX,
} from './xsession.mjs';
import { startRendezvous } from './harness.mjs';
import { codeFromUI } from '../app/harness.mjs';

function missing() {
  const m = e2eMissing();
  if (m) return m;
  for (const prog of ['xdotool', 'openbox']) {
    if (spawnSync('sh', ['-c', `command -v ${prog}`]).status !== 0) return `${prog} is not installed`;
  }
  return false;
}

const ControlMask = 0x4;

describe('characters typed on the viewer in another language arrive exactly on the host', { skip: missing() }, () => {
  let hostX;
  let viewerX;
  let probe;
  let browser;
  let page;

  const typed = (from) => probe.keyPresses(from).filter((k) => k.text && !(k.state & ControlMask)).map((k) => k.text).join('');

  function xdotool(args) {
    const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: viewerX.display }, encoding: 'utf8', timeout: 30000 });
    if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  }

  before(async () => {
    hostX = await startXvfb(800, 600);
    probe = await startProbe(hostX.display);
    viewerX = await startXvfb(1280, 800);
    await startOpenbox(viewerX.display);
    const rdv = await startRendezvous();
    const host = await startHost(rdv, hostX.display, { machine: 'ux1-typing-host' });
    const code = await codeFromUI(host.addr, host.token);
    const viewer = await startViewer(rdv, { env: { DISPLAY: viewerX.display } });
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: false,
      args: [...CHROMIUM_FLAGS.filter((f) => f !== '--headless'), '--ozone-platform=x11', '--window-position=0,0'],
      env: { ...process.env, DISPLAY: viewerX.display },
    });
    page = await openViewerPage(browser, viewer, code, { viewport: { width: 1000, height: 700 } });
    await waitFor(async () => {
      const [w, h] = await canvasSize(page);
      return w === 800 && h === 600;
    }, 'the host screen on the canvas', 20000);
    // The window has the X keyboard focus (openbox gives it to new windows); a click gives the canvas the page's.
    const [x, y] = await clientPoint(page, 400, 300);
    await page.mouse.click(x, y);
    await probe.waitLine(/^button release b=1 /, 'the focusing click to arrive');
  });

  after(async () => {
    await browser?.close();
    await stopAll();
    await stopX();
  });

  // Gives each character of chars a key of its own on the viewer's screen (spare keycodes), as a
  // keyboard layout for the language would, and waits until the browser types them: xdotool then
  // presses those keys instead of remapping one spare key per character, which the browser reads
  // with the mapping it had before.
  async function keyboardFor(chars) {
    const free = xdotoolMap().filter(([, syms]) => syms === '').map(([kc]) => kc);
    const distinct = [...new Set(chars)];
    assert.ok(free.length >= distinct.length, `${free.length} spare keycodes`);
    const exprs = distinct.map((c, i) => `keycode ${free[i]} = U${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
    const r = spawnSync('xmodmap', exprs.flatMap((e) => ['-e', e]), { env: { ...process.env, DISPLAY: viewerX.display } });
    assert.equal(r.status, 0, String(r.stderr));
    const last = distinct[distinct.length - 1];
    const probeFrom = probe.lines.length;
    const sentFrom = page.sent.length;
    await waitFor(async () => {
      const from = page.sent.length;
      xdotool(['type', last]);
      const got = await waitFor(() => page.sent.slice(from).find((m) => m.t === 'text'), 'a calibration character', 3000)
        .catch(() => null);
      return got && got.text === last;
    }, 'the browser to read the new keyboard mapping', 20000, 100);
    // Every character typed while trying has reached the host before the cases start counting.
    const tries = [...page.sent.slice(sentFrom).filter((m) => m.t === 'text').map((m) => m.text).join('')].length;
    await waitFor(() => [...typed(probeFrom)].length >= tries, 'the trial characters to reach the host', 10000);
  }

  function xdotoolMap() {
    const r = spawnSync('xmodmap', ['-pke'], { env: { ...process.env, DISPLAY: viewerX.display }, encoding: 'utf8' });
    return r.stdout.split('\n').map((l) => l.match(/^keycode\s+(\d+) =\s*(.*)$/)).filter(Boolean)
      .map((m) => [Number(m[1]), m[2].trim()]).filter(([kc]) => kc >= 100);
  }

  test('Thai and Chinese typed with xdotool on the viewer\'s screen', async () => {
    const cases = [
      ['Thai', 'สวัสดีครับ'],
      ['Chinese', '中文输入'],
      ['mixed with keys a US layout has', 'ok กขค 42'],
    ];
    await keyboardFor([...cases.map(([, text]) => text).join('')].filter((c) => c > '~'));
    for (const [what, text] of cases) {
      const from = probe.lines.length;
      const sentFrom = page.sent.length;
      xdotool(['type', '--delay', '40', text]);
      await waitFor(() => typed(from).length >= [...text].length, `${what}: the characters to arrive`, 20000)
        .catch((e) => {
          e.message += `\nsent: ${JSON.stringify(page.sent.slice(sentFrom).filter((m) => m.t === 'k' || m.t === 'text'))}` +
            `\ntyped: ${JSON.stringify(typed(from))}`;
          throw e;
        });
      assert.equal(typed(from), text, what);
      const texts = page.sent.slice(sentFrom).filter((m) => m.t === 'text').map((m) => m.text).join('');
      // What a US layout has may go as keys; everything else went as text, in order.
      assert.equal(texts.replace(/[a-z0-9 ]/g, ''), text.replace(/[a-z0-9 ]/g, ''), `${what}: sent as text`);
    }
  });
});
