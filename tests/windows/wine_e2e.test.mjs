// The Windows build end to end under Wine, with the Linux programs on the other side.
//
// Wine host: corvane.exe under Wine registers with a Linux corvane-rendezvous; a Linux corvane viewer
// (with a private Xvfb display for its clipboard) and its session page in headless Chromium see the
// Wine screen, where corvane-e2e-target.exe covers the screen with the block pattern, reports clicks
// and characters, and copies and pastes on the Windows clipboard. A payment title on the target's
// window hides the screen until it goes.
//
// Wine viewer: a Linux host corvane on a private Xvfb screen painted by corvane-xprobe; corvane.exe
// under Wine as the viewer, its UI server answering the Linux Chromium's session page.
//
// Also: corvane.exe with a data folder named "Überweisung €", and a Wine host session that moves to
// the direct link (QUIC over UDP on loopback) instead of the relay.
//
// scripts/check runs this file in its Windows stage, after the Windows unit tests.

import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import WebSocket from 'ws';
import { launchBrowser, startRendezvous, stopAll, waitFor } from '../browser/harness.mjs';
import {
  canvasPixels, canvasSize, clientPoint, e2eMissing, hostLog, jpegFrames, openViewerPage, patternColour, startHost,
  startProbe, startViewer, startXvfb, stopX,
} from '../browser/xsession.mjs';
import { codeFromUI } from '../app/harness.mjs';
import {
  WIN_BUILD, startTarget, startWine, startWineCorvane, stopWine, wineMissing,
} from './wine.mjs';

const missing = wineMissing() || e2eMissing()
  || (spawnSync('sh', ['-c', 'command -v xclip'], { stdio: 'ignore' }).status !== 0 && 'xclip is not installed');
// The Windows stage of scripts/check runs this file; a missing piece there is a failure, not a skip.
test('the Windows build, Wine and the Linux programs are all here', () => {
  assert.equal(missing, false);
});

const W = 1920; // scripts/wine-run's screen
const H = 1080;
const TOLERANCE = 24; // JPEG
const LOCK_BG = [24, 28, 36];
const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= TOLERANCE);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Wine is slow to start and slower on a loaded machine: waits for events get minutes, not seconds.
const LONG = 90000;

// A point in each of a spread of blocks: neighbouring blocks differ in colour, so a shifted, scaled or
// uniform picture fails.
const PATTERN_POINTS = [[64, 64], [200, 64], [64, 200], [700, 330], [1000, 600], [1300, 200], [1850, 100],
  [300, 900], [900, 1000], [1500, 700]];

function copyOn(display, text) {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-i'], {
    input: text, env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'], timeout: 15000,
  });
  if (r.status !== 0) throw new Error(`xclip -i on ${display} failed: ${r.error || r.status}`);
}

function pasteOn(display) {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'UTF8_STRING'], {
    env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 15000,
  });
  return r.status === 0 ? r.stdout : '';
}

// A key press and release of a keyboard layout other than the browser's own: ev.key is the character
// the layout gives, ev.code the physical key.
async function layoutKey(page, key, code, keyCode) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const base = { key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode };
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: key, unmodifiedText: key, ...base });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  } finally {
    await cdp.detach();
  }
}

async function patternShown(page, points, w, h) {
  const px = await canvasPixels(page, points);
  return px.every((p, i) => near(p, patternColour(...points[i])))
    && points.every(([x, y]) => x < w && y < h);
}

async function canvasIs(page, w, h, what) {
  await waitFor(async () => {
    const [cw, ch] = await canvasSize(page);
    return cw === w && ch === h;
  }, what, LONG);
}

let rdv;
let browser;

before(async () => {
  if (missing) return;
  rdv = await startRendezvous();
  browser = await launchBrowser();
  await startWine();
});

after(async () => {
  await browser?.close();
  await stopWine();
  await stopAll();
  await stopX();
});

describe('corvane.exe under Wine as the host of a Linux viewer', { skip: missing }, () => {
  let target;
  let host;
  let viewerX;
  let page;
  const guards = () => page.frames.filter((f) => f.json?.t === 'guard').map((f) => f.json);
  const diagnosis = () => `host log:\n${hostLog(host.dataDir).slice(-3000)}\ntarget:\n${target.proc.tail()}`;

  before(async () => {
    target = await startTarget();
    host = await startWineCorvane(rdv, `wine-e2e-host-${process.pid}`);
    const code = await codeFromUI(host.addr, host.token, { timeoutMs: LONG });
    viewerX = await startXvfb(320, 240);
    copyOn(viewerX.display, 'viewer text from before');
    const viewer = await startViewer(rdv, { env: { DISPLAY: viewerX.display } });
    page = await openViewerPage(browser, viewer, code, { route: true });
    await canvasIs(page, W, H, 'the Wine screen\'s first picture');
  });

  test('the viewer shows the target\'s pattern from the Wine screen', async () => {
    await waitFor(() => patternShown(page, PATTERN_POINTS, W, H), 'the block pattern on the canvas', LONG)
      .catch(async (e) => {
        throw new Error(`${e.message}: ${JSON.stringify(await canvasPixels(page, PATTERN_POINTS))}\n${diagnosis()}`);
      });
    // The picture the integrator looks at: the Linux session page showing the Wine host.
    await page.screenshot({ path: join(WIN_BUILD, 'e2e-viewer.png') });
  });

  test('the host says it is Windows, and the page offers the Windows key combinations', async () => {
    const info = page.frames.find((f) => f.json?.t === 'info')?.json;
    assert.equal(info?.os, 'windows', JSON.stringify(info));
    const offered = await page.evaluate(() => [...document.querySelectorAll('#shortcutsMenu [data-os]')]
      .filter((b) => !b.hidden).map((b) => b.dataset.os));
    assert.ok(offered.length > 0, 'system key combinations are offered');
    assert.deepEqual([...new Set(offered)], ['windows']);
  });

  test('clicks on the canvas reach the target window at the matching pixel', async () => {
    const cases = [
      { button: 'left', b: 1, at: [400, 300] },
      { button: 'right', b: 3, at: [1700, 900] },
      { button: 'left', b: 1, at: [5, 1075] },
      { button: 'middle', b: 2, at: [1919, 0] },
    ];
    for (const c of cases) {
      const from = target.lines.length;
      const [x, y, scale] = await clientPoint(page, ...c.at);
      await page.mouse.click(x, y, { button: c.button });
      const press = await waitFor(() => target.presses(from)[0], `the ${c.button} click at ${c.at}`, LONG);
      const slack = Math.max(1, Math.ceil(scale));
      assert.equal(press.b, c.b, `${c.button} button`);
      assert.ok(Math.abs(press.x - c.at[0]) <= slack && Math.abs(press.y - c.at[1]) <= slack,
        `${c.button} click at ${press.x}, ${press.y}, want ${c.at} (±${slack})`);
    }
  });

  test('"aBé€" typed on the page arrives as those characters', async () => {
    // The last click gave the canvas the keyboard; the target has had the Windows focus all along.
    const from = target.lines.length;
    await page.keyboard.type('aB');
    // The other two as a French keyboard gives them (é on the 2 key, € on AltGr+E): the page sends a
    // character that the US layout's key would not give as text.
    await layoutKey(page, 'é', 'Digit2', 50);
    await layoutKey(page, '€', 'KeyE', 69);
    await waitFor(() => target.typed(from).length >= 4, 'the typed characters', LONG);
    await sleep(500);
    assert.equal(target.typed(from), 'aBé€');
    assert.ok(page.sent.some((m) => m.t === 'text' && m.text === '€'), 'the € went as text');
  });

  test('clipboard text goes from the Wine host to the viewer and back', async () => {
    assert.equal(pasteOn(viewerX.display), 'viewer text from before', 'nothing was sent at the start');
    const fromHost = 'Überweisung € — 漢字 from Wine';
    await target.copy(fromHost);
    await waitFor(() => pasteOn(viewerX.display) === fromHost, 'the host\'s text in the viewer\'s clipboard', LONG, 200);
    await waitFor(() => page.frames.some((f) => f.json?.t === 'clipped'), 'the page\'s "clipped" notice');

    const fromViewer = 'Grüße, café ✓ from Linux';
    copyOn(viewerX.display, fromViewer);
    await waitFor(async () => (await target.paste()) === fromViewer, 'the viewer\'s text on the Wine clipboard', LONG, 300);
  });

  test('a PayPal-titled window in front hides the screen and drops input until it goes', async () => {
    assert.match(await target.cmd('front'), /fg=1/, 'the target is the foreground window');
    const before = guards().length;
    await target.setTitle('Pay with PayPal - Checkout');
    const hidden = await waitFor(() => guards()[before], 'the guard notice', LONG);
    assert.deepEqual(hidden, { t: 'guard', hidden: true, reason: 'bank' });
    // Everywhere but the padlock in the middle, the lock picture is its background colour.
    const outsideLock = PATTERN_POINTS.filter(([x, y]) => Math.abs(x - W / 2) > 200 || Math.abs(y - H / 2) > 200);
    await waitFor(async () => (await canvasPixels(page, outsideLock)).every((p) => near(p, LOCK_BG)),
      'the lock picture over the whole canvas', LONG).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await canvasPixels(page, outsideLock))}`);
    });

    // A click while hidden is dropped; the first to arrive is one made after the screen shows again.
    const from = target.lines.length;
    // The host handles the page's messages in order: the full picture that answers the "refresh" sent
    // after the click tells that the click was handled (dropped) before the title changes back.
    const [hx, hy] = await clientPoint(page, 500, 500);
    const sentBefore = page.sent.length;
    await page.mouse.click(hx, hy);
    await waitFor(() => page.sent.slice(sentBefore).some((m) => m.t === 'm' && m.a === 'up'), 'the page to send the click');
    const framesBefore = page.frames.length;
    page.inject({ t: 'refresh' });
    await waitFor(() => jpegFrames(page.frames.slice(framesBefore)).length > 0, 'the refreshed picture', LONG);
    await target.setTitle('Corvane e2e target');
    const shown = await waitFor(() => guards()[before + 1], 'the second guard notice', LONG);
    assert.deepEqual(shown, { t: 'guard', hidden: false, reason: '' });
    await waitFor(() => patternShown(page, PATTERN_POINTS, W, H), 'the pattern again', LONG);
    const [sx, sy] = await clientPoint(page, 1200, 800);
    await page.mouse.click(sx, sy);
    await waitFor(() => target.presses(from).length > 0, 'the click after the screen shows again', LONG);
    // Input arrives in order: had the hidden click got through, it would come first.
    const presses = target.presses(from);
    assert.ok(Math.abs(presses[0].x - 1200) <= 2 && Math.abs(presses[0].y - 800) <= 2, JSON.stringify(presses[0]));
  });

  after(async () => {
    await page?.close();
    if (target?.proc.running()) await target.quit().catch(() => {});
    await host?.stop();
  });
});

describe('corvane.exe under Wine as the viewer of a Linux host', { skip: missing }, () => {
  const LW = 1024;
  const LH = 768;
  let probe;
  let page;

  before(async () => {
    const xvfb = await startXvfb(LW, LH);
    probe = await startProbe(xvfb.display);
    const host = await startHost(rdv, xvfb.display);
    const code = await codeFromUI(host.addr, host.token);
    const viewer = await startWineCorvane(rdv, `wine-e2e-viewer-${process.pid}`);
    page = await openViewerPage(browser, viewer, code, { route: true });
    await canvasIs(page, LW, LH, 'the Linux screen\'s first picture');
  });

  test('the page on corvane.exe\'s UI shows the Linux screen and drives it', async () => {
    const points = [[64, 64], [200, 64], [64, 200], [500, 400], [900, 700], [1000, 100]];
    await waitFor(() => patternShown(page, points, LW, LH), 'the probe\'s pattern on the canvas', LONG);
    const from = probe.lines.length;
    const [x, y, scale] = await clientPoint(page, 600, 300);
    await page.mouse.click(x, y);
    const press = await waitFor(() => probe.buttons(from).find((e) => e.press), 'the click on the Linux screen', LONG);
    const slack = Math.max(1, Math.ceil(scale));
    assert.equal(press.b, 1);
    assert.ok(Math.abs(press.x - 600) <= slack && Math.abs(press.y - 300) <= slack, JSON.stringify(press));
  });
});

describe('corvane.exe under Wine with a data folder whose name is not ASCII', { skip: missing }, () => {
  test('its settings are read from there, and its log and address file are written there', async () => {
    const folder = 'Überweisung €';
    const wine = await startWineCorvane(rdv, `wine-e2e-utf8-${process.pid}`, { folder, config: { lang: 'de' } });
    assert.ok(wine.dataDir.endsWith(folder));
    // The home page's first state carries the language that config.json set.
    const state = await new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://${wine.addr}/ws/main?t=${wine.token}`);
      const timer = setTimeout(() => { ws.close(); reject(new Error('no state from corvane.exe')); }, LONG);
      ws.on('message', (data) => {
        const m = JSON.parse(String(data));
        if (m.t === 'state') { clearTimeout(timer); ws.close(); resolve(m); }
      });
      ws.on('error', (e) => { clearTimeout(timer); reject(e); });
    });
    assert.equal(state.lang, 'de', 'the language from config.json');
    await waitFor(() => /Corvane \S+ starting/.test(hostLog(wine.dataDir)), 'the log in the folder', LONG);
    assert.equal(readFileSync(join(wine.dataDir, 'ui.url'), 'utf8').trim(), wine.url);
    await wine.stop();
    // Nothing went to a folder of a garbled name beside it.
    assert.deepEqual(readdirSync(dirname(wine.dataDir)), [folder]);
  });
});

describe('corvane.exe under Wine as the host over the direct link', { skip: missing }, () => {
  let target;
  let host;
  let page;

  before(async () => {
    target = await startTarget();
    host = await startWineCorvane(rdv, `wine-e2e-p2p-${process.pid}`, { config: { disableP2P: false } });
    const code = await codeFromUI(host.addr, host.token, { timeoutMs: LONG });
    const viewer = await startViewer(rdv, { p2p: true });
    page = await openViewerPage(browser, viewer, code);
    await canvasIs(page, W, H, 'the Wine screen\'s first picture');
  });

  test('the session moves to the direct link and shows and drives the Wine screen over it', async () => {
    await waitFor(() => page.frames.some((f) => f.json?.t === 'mode' && f.json.mode === 'p2p'), 'mode p2p', LONG)
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(page.frames.filter((f) => f.json?.t === 'mode'))}\n${hostLog(host.dataDir).slice(-2000)}`); });
    await waitFor(() => patternShown(page, PATTERN_POINTS, W, H), 'the block pattern on the canvas', LONG);
    const from = target.lines.length;
    const [x, y, scale] = await clientPoint(page, 800, 450);
    await page.mouse.click(x, y);
    const press = await waitFor(() => target.presses(from)[0], 'the click over the direct link', LONG);
    const slack = Math.max(1, Math.ceil(scale));
    assert.ok(Math.abs(press.x - 800) <= slack && Math.abs(press.y - 450) <= slack, JSON.stringify(press));
  });

  after(async () => {
    await page?.close();
    if (target?.proc.running()) await target.quit().catch(() => {});
    await host?.stop();
  });
});
