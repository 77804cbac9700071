// The security code end to end: a private Xvfb screen, corvane-rendezvous, a host corvane on that
// screen, a viewer corvane, the viewer's session page and the host's home page in Chromium.
//  - With nothing in the middle both pages show the same code, and it is the host state's.
//  - corvane-mitm (tests/tools/mitm_server.cpp), a lying server that runs one handshake with each side
//    and reseals everything between them, leaves both sessions working, but the two pages show
//    different codes: each the one of its own handshake with the tool. "Codes differ" on the home page
//    ends the session and is logged without the code.
//  - A reconnect (the relay fails) shows the new handshake's code on both sides.
//  - A session that moves to the direct link keeps its relay handshake's code: through the tool, the
//    two sides go direct with each other and still show the tool's two codes.
// Screenshots of both pages go to $CORVANE_SHOTS (default /tmp/corvane-shots).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  BIN_DIR, catalogue, launchBrowser, newPage, startRendezvous, stopAll, waitFor,
} from './harness.mjs';
import {
  canvasSize, e2eMissing, hostLog, openViewerPage, startHost, startViewer, startXvfb, stopX,
} from './xsession.mjs';
import { codeFromUI } from '../app/harness.mjs';

const SHOTS = process.env.CORVANE_SHOTS || '/tmp/corvane-shots';
const MITM = join(BIN_DIR, 'corvane-mitm');
const W = 800;
const H = 600;
const en = catalogue('en');
const missing = e2eMissing() || (existsSync(MITM) ? false : `missing in ${BIN_DIR}: corvane-mitm (build the corvane-mitm target)`);

// corvane-mitm in front of rdv; resolves with { url, lines, stop }.
async function startMitm(rdv) {
  const proc = spawn(MITM, ['--upstream', rdv.url], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let partial = '';
  let err = '';
  proc.stdout.on('data', (d) => {
    partial += d;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((r) => proc.once('exit', r));
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(t);
  };
  const line = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`corvane-mitm exited: ${err}`);
    return lines.find((l) => l.startsWith('listening '));
  }, 'corvane-mitm to listen', 10000);
  return { url: 'ws://' + line.split(' ')[1], lines, stop, err: () => err, drop: () => proc.kill('SIGUSR1') };
}

const digits = (text) => (text || '').replace(/\D/g, '');

// The 12 digits the session page shows, once it shows them.
async function viewerCode(page) {
  return waitFor(async () => {
    const d = digits(await page.locator('#scCode').textContent());
    return d.length === 12 && await page.locator('#scDiffer').isVisible() ? d : '';
  }, 'the security code on the session page', 30000);
}

// The 12 digits of the host's one session row, once they show.
async function hostCode(home) {
  return waitFor(async () => {
    const row = home.locator('.sess-row .sc-code');
    if (await row.count() !== 1) return '';
    const d = digits(await row.textContent());
    return d.length === 12 ? d : '';
  }, 'the security code on the home page', 30000);
}

// The host's state, read on a main socket of its own.
async function hostState(home) {
  return home.evaluate(() => new Promise((resolve, reject) => {
    const t = new URLSearchParams(location.search).get('t');
    const ws = new WebSocket(`ws://${location.host}/ws/main?t=${t}`);
    ws.onmessage = (e) => { resolve(JSON.parse(e.data)); ws.close(); };
    ws.onerror = () => reject(new Error('main socket failed'));
  }));
}

// Server (or the tool in front of it), host, viewer, session page and home page.
async function session(browser, display, server, { p2p = false, machine } = {}) {
  const host = await startHost(server, display, { p2p, machine });
  const code = await codeFromUI(host.addr, host.token);
  const viewer = await startViewer(server, { p2p });
  const page = await openViewerPage(browser, viewer, code);
  const home = await newPage(browser);
  await home.goto(host.url, { timeout: 15000 });
  await home.waitForSelector('.sess-row', { timeout: 30000 });
  return { host, viewer, page, home, code };
}

const securityCodeMessages = (page) => page.frames.filter((f) => f.json?.t === 'securityCode').map((f) => f.json);

describe('security code', { skip: missing }, () => {
  let xvfb;
  let rdv;
  let browser;
  const mitms = [];

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    xvfb = await startXvfb(W, H);
    rdv = await startRendezvous();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const m of mitms) await m.stop();
    await stopAll();
    await stopX();
  });

  test('with nothing in the middle both pages show the same code', { timeout: 90000 }, async () => {
    const s = await session(browser, xvfb.display, rdv, { machine: 'sc-plain-' + process.pid });
    const atViewer = await viewerCode(s.page);
    const atHost = await hostCode(s.home);
    assert.equal(atViewer, atHost);
    for (let i = 0; i < 12; i += 4) {
      const n = Number(atViewer.slice(i, i + 4));
      assert.ok(n >= 1000 && n <= 9191, `group ${n} in 1000..9191`);
    }
    assert.equal(await s.page.textContent('#scCode'),
      en['sc.code'].replace('{0}', atViewer.replace(/(\d{4})(?=\d)/g, '$1 ')));
    const st = await hostState(s.home);
    assert.equal(st.sessions[0].securityCode, atHost, 'the state carries the 12 digits without spaces');
    assert.deepEqual(securityCodeMessages(s.page), [{ t: 'securityCode', code: atViewer }]);
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, 'the first picture', 20000);
    await s.page.screenshot({ path: join(SHOTS, 'security-code-session.png') });
    await s.home.screenshot({ path: join(SHOTS, 'security-code-home.png') });
    assert.equal(hostLog(s.host.dataDir).includes(atHost), false, 'the code is never logged');
    await s.page.close();
    await s.home.close();
    await s.viewer.stop();
    await s.host.stop();
  });

  test('a server in the middle leaves both sessions working, but the codes differ', { timeout: 90000 }, async () => {
    const mitm = await startMitm(rdv);
    mitms.push(mitm);
    const s = await session(browser, xvfb.display, mitm, { machine: 'sc-mitm-' + process.pid });
    const atViewer = await viewerCode(s.page);
    const atHost = await hostCode(s.home);
    const line = await waitFor(() => mitm.lines.find((l) => l.startsWith('intercepted ')), 'the tool in the middle');
    const [, mitmViewerSide, mitmHostSide] = line.split(' ');
    assert.notEqual(atViewer, atHost, 'the two pages show different codes');
    assert.equal(atViewer, mitmViewerSide, 'the viewer sees the code of its handshake with the tool');
    assert.equal(atHost, mitmHostSide, 'the host sees the code of its handshake with the tool');

    // Both sessions work through the tool: the picture arrives, and a chat line crosses it.
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, 'the first picture through the tool', 20000);
    const input = s.home.locator('.sess-row .chat-form input');
    await input.fill('hello through the middle');
    await input.press('Enter');
    await waitFor(async () => (await s.page.locator('#chatLog .bubble').allTextContents())
      .includes('hello through the middle'), 'the host line on the session page');
    await s.page.screenshot({ path: join(SHOTS, 'security-code-mitm-session.png') });
    await s.home.screenshot({ path: join(SHOTS, 'security-code-mitm-home.png') });

    // The host user compares, finds them different and ends it.
    await s.home.click('.sess-row .sc-differ');
    await waitFor(async () => await s.home.locator('.sess-row').count() === 0, 'the session row to go');
    await waitFor(() => /session \w+: the host user reported that the security codes differ/.test(hostLog(s.host.dataDir)),
      'the host log line');
    await waitFor(async () => (await s.page.textContent('#overlayText')) === en['conn.closed'] + ' ' + en['end.hostEnded'],
      'the viewer to end, saying the host ended it');
    const log = hostLog(s.host.dataDir);
    assert.equal(log.includes(atHost) || log.includes(atViewer), false, 'no code in the log');
    await s.page.close();
    await s.home.close();
    await s.viewer.stop();
    await s.host.stop();
  });

  test('a reconnect shows the new handshake\'s code on both sides', { timeout: 90000 }, async () => {
    const mitm = await startMitm(rdv);
    mitms.push(mitm);
    const s = await session(browser, xvfb.display, mitm, { machine: 'sc-again-' + process.pid });
    const first = (await waitFor(() => mitm.lines.find((l) => l.startsWith('intercepted ')), 'the first session'))
      .split(' ');
    assert.equal(await viewerCode(s.page), first[1]);
    assert.equal(await hostCode(s.home), first[2]);
    // The relay fails; the viewer reconnects on its own and runs a new handshake (through the tool again).
    mitm.drop();
    const second = (await waitFor(() => mitm.lines.filter((l) => l.startsWith('intercepted '))[1],
      'the reconnected session', 30000)).split(' ');
    assert.notEqual(second[1], first[1]);
    await waitFor(async () => digits(await s.page.locator('#scCode').textContent()) === second[1],
      'the new code on the session page', 30000);
    await waitFor(async () => {
      const st = await hostState(s.home);
      return st.sessions.length === 1 && st.sessions[0].securityCode === second[2];
    }, 'the new session with its code on the host', 30000);
    assert.equal(await hostCode(s.home), second[2]);
    assert.deepEqual(securityCodeMessages(s.page).map((m) => m.code), [first[1], second[1]]);

    // Now the viewer's person finds the codes differ: the session ends on both sides, and stays ended.
    await s.page.click('#scDiffer');
    assert.equal(await s.page.textContent('#overlayText'), en['sc.ended']);
    await waitFor(async () => await s.home.locator('.sess-row').count() === 0, 'the host\'s session row to go', 30000);
    await waitFor(() => /viewer: the user reported that the security codes differ/.test(hostLog(s.viewer.dataDir)),
      'the viewer log line');
    const viewerLog = hostLog(s.viewer.dataDir);
    assert.equal(viewerLog.includes(first[1]) || viewerLog.includes(second[1]), false, 'no code in the log');
    await s.page.close();
    await s.home.close();
    await s.viewer.stop();
    await s.host.stop();
  });

  test('a session moved to the direct link keeps its relay handshake\'s code', { timeout: 90000 }, async () => {
    // Through the tool, the two sides exchange their addresses, go direct and run the direct link's
    // handshake with each other; were the code the direct link's, the two pages would now agree.
    const mitm = await startMitm(rdv);
    mitms.push(mitm);
    const s = await session(browser, xvfb.display, mitm, { p2p: true, machine: 'sc-p2p-' + process.pid });
    await waitFor(() => s.page.frames.some((f) => f.json?.t === 'mode' && f.json.mode === 'p2p'), 'mode p2p', 30000);
    await waitFor(async () => (await hostState(s.home)).sessions[0]?.mode === 'p2p', 'the host in p2p', 15000);
    await waitFor(() => mitm.lines.includes('relay ended'), 'the relay to go quiet', 15000);
    const line = mitm.lines.find((l) => l.startsWith('intercepted '));
    const [, mitmViewerSide, mitmHostSide] = line.split(' ');
    assert.equal(await viewerCode(s.page), mitmViewerSide);
    assert.equal(await hostCode(s.home), mitmHostSide);
    assert.deepEqual(securityCodeMessages(s.page), [{ t: 'securityCode', code: mitmViewerSide }],
      'one code for the link, none after the move');
    // The session still works on the direct link.
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, 'the picture over the direct link', 20000);
    await s.page.close();
    await s.home.close();
    await s.viewer.stop();
    await s.host.stop();
  });
});
