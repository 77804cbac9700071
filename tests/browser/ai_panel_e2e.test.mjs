// The AI panel end to end: the session page in Chromium, the viewer corvane's /api/ai relay,
// corvane-rendezvous with its AI service, and the scripted model server behind it; a host corvane on a
// private Xvfb screen where corvane-xprobe (covering the screen, holding the keyboard focus) reports
// the input that arrives.
//
// Screen 1600 x 900: the AI's pictures are 1366 x 768, so the agent's picture scale is 1366 / 1600.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, startRendezvous, stopAll, waitFor } from './harness.mjs';
import { codeFromUI } from '../app/harness.mjs';
import {
  canvasSize, e2eMissing, openViewerPage, startHost, startProbe, startSession, startViewer, startXvfb, stopX,
} from './xsession.mjs';
import { requestImages, requestText, startModelServer } from '../tools/model_server.mjs';

const missing = e2eMissing();
const en = catalogue('en');
const W = 1600;
const H = 900;
const SCALE = 1366 / 1600;
const STEP_LIMIT = 3;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function jpegSize(b64) {
  const b = Buffer.from(b64, 'base64');
  assert.equal(b.readUInt16BE(0), 0xffd8, 'JPEG start marker');
  for (let i = 2; i + 9 < b.length;) {
    const marker = b.readUInt16BE(i);
    if (marker >= 0xffc0 && marker <= 0xffc3) return { w: b.readUInt16BE(i + 7), h: b.readUInt16BE(i + 5) };
    i += 2 + b.readUInt16BE(i + 2);
  }
  throw new Error('no frame header in the JPEG');
}

const computer = (args, id) => ({ name: 'computer', arguments: args, ...(id ? { id } : {}) });

// Sends a chat line from the host's user to the session's viewer through the host's main socket.
async function hostChat(host, text) {
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`ws://${host.addr}/ws/main?t=${host.token}`);
  try {
    const sid = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no session in the host state')), 15000);
      ws.on('message', (data) => {
        let m;
        try { m = JSON.parse(String(data)); } catch { return; }
        const s = m.t === 'state' && Array.isArray(m.sessions) ? m.sessions[0] : null;
        if (s && s.sid) { clearTimeout(timer); resolve(s.sid); }
      });
      ws.on('error', (e) => { clearTimeout(timer); reject(e); });
    });
    ws.send(JSON.stringify({ t: 'chat', sid, text }));
    await new Promise((r) => ws.once('message', r));
  } finally {
    ws.close();
  }
}

describe('AI panel through the real chain', { skip: missing }, () => {
  let xvfb;
  let probe;
  let model;
  let s;

  const page = () => s.page;
  const input = (p) => p.sent.filter((m) => ['m', 'k', 'combo', 'text'].includes(m.t));
  const agentAsks = () => model.requests.filter((r) => Array.isArray(r.body.tools) && r.body.tools.length);
  const bubbles = (p, log) => p.locator(`#${log} .ai-bubble`).evaluateAll((els) => els.map((e) => [e.className.replace('ai-bubble ', ''), e.textContent]));
  const typed = (from) => probe.keyPresses(from).filter((k) => k.text && !(k.state & 0x4)).map((k) => k.text).join('');

  async function connected(p) {
    await waitFor(async () => {
      const [w, h] = await canvasSize(p);
      return w === W && h === H;
    }, `the canvas to be ${W} x ${H}`, 20000);
    await waitFor(async () => p.locator('#aiBtn').isVisible(), 'the AI button', 10000);
  }

  async function openTab(p, tab) {
    if (!(await p.locator('#aiPanel').isVisible())) await p.click('#aiBtn');
    await p.click(`.ai-tab[data-tab="${tab}"]`);
  }

  async function startTask(p, goal) {
    await openTab(p, 'agent');
    await p.fill('#agentText', goal);
    await p.click('#agentStart');
  }

  before(async () => {
    xvfb = await startXvfb(W, H);
    probe = await startProbe(xvfb.display);
    model = await startModelServer({ rules: [] });
    s = await startSession(xvfb.display, {
      route: true,
      rdvArgs: ['--ai-url', model.url, '--ai-agent-steps', String(STEP_LIMIT)],
    });
    await connected(s.page);
  });

  after(async () => {
    await s?.browser.close();
    await model?.close();
    await stopAll();
    await stopX();
  });

  test('the assistant answers with the remote screen attached as a 1366 x 768 JPEG', async () => {
    model.setRules([{ match: 'Which window is open?', tools: false, reply: 'A grey test pattern fills the screen.' }]);
    model.reset();
    await openTab(page(), 'copilot');
    await page().fill('#copilotText', 'Which window is open?');
    await page().click('#copilotForm button[type="submit"]');
    await waitFor(async () => (await bubbles(page(), 'copilotLog')).some((b) => b[0] === 'answer'), 'the answer', 20000);
    assert.deepEqual((await bubbles(page(), 'copilotLog')).at(-1), ['answer', 'A grey test pattern fills the screen.']);
    const asked = model.requests.find((r) => requestText(r.body).includes('Which window is open?'));
    const images = requestImages(asked.body);
    assert.equal(images.length, 1);
    const m = /^data:image\/jpeg;base64,(.+)$/.exec(images[0]);
    assert.ok(m, 'the picture is a JPEG data URL');
    assert.deepEqual(jpegSize(m[1]), { w: 1366, h: 768 });
  });

  test('a proposed click runs only after approval and reaches the host at the scaled point', async () => {
    model.setRules([
      { match: 'Click the known spot', tools: true, times: 1, tool_calls: [computer({ action: 'left_click', coordinate: [683, 384] })] },
      { match: 'Click the known spot', tools: true, reply: 'Clicked it.' },
    ]);
    model.reset();
    const from = probe.lines.length;
    const sentFrom = page().sent.length;
    await startTask(page(), 'Click the known spot');
    await waitFor(async () => page().locator('#agentStep').isVisible(), 'the proposed step', 20000);
    assert.equal(await page().locator('#agentMarker').isVisible(), true);
    // Proposed but not approved: nothing reaches the host.
    await sleep(1000);
    assert.deepEqual(probe.buttons(from), []);
    assert.deepEqual(input({ sent: page().sent.slice(sentFrom) }), []);

    await page().click('#agentApprove');
    await waitFor(() => probe.buttons(from).length >= 2, 'the click on the host', 15000);
    const want = [Math.round(683 / SCALE), Math.round(384 / SCALE)];
    assert.deepEqual(probe.buttons(from), [{ press: true, b: 1, x: want[0], y: want[1] }, { press: false, b: 1, x: want[0], y: want[1] }]);
    await waitFor(async () => (await bubbles(page(), 'agentLog')).at(-1)[1] === en['agent.done'], 'the task to finish', 20000);
    // The model was told the action's outcome.
    const last = agentAsks().at(-1).body.messages;
    assert.ok(last.some((m) => m.role === 'tool' && /OK/.test(typeof m.content === 'string' ? m.content : JSON.stringify(m.content))),
      'the click result reached the model');
  });

  test('a typing step types into the focused host window', async () => {
    model.setRules([
      { match: 'Type the greeting', tools: true, times: 1, tool_calls: [computer({ action: 'type', text: 'Hallo, Café 42' })] },
      { match: 'Type the greeting', tools: true, reply: 'Typed.' },
    ]);
    const from = probe.lines.length;
    await startTask(page(), 'Type the greeting');
    await waitFor(async () => page().locator('#agentStep').isVisible(), 'the proposed step', 20000);
    await page().click('#agentApprove');
    await waitFor(() => typed(from).length >= 14, 'the text on the host', 15000);
    assert.equal(typed(from), 'Hallo, Café 42');
    await waitFor(async () => (await bubbles(page(), 'agentLog')).at(-1)[1] === en['agent.done'], 'the task to finish', 20000);
  });

  test('stop ends the task: the held key is released and the model is asked nothing more', async () => {
    model.setRules([{ match: 'Hold shift a while', tools: true, tool_calls: [computer({ action: 'hold_key', text: 'shift', duration: 10 })] }]);
    model.reset();
    const from = probe.lines.length;
    await startTask(page(), 'Hold shift a while');
    await waitFor(async () => page().locator('#agentStep').isVisible(), 'the proposed step', 20000);
    await page().click('#agentApprove');
    await probe.waitLine(/^key press keysym=Shift_L /, 'shift to go down', 10000, from);
    await page().click('#agentBusyStop');
    await probe.waitLine(/^key release keysym=Shift_L /, 'shift to come up', 5000, from);
    const asks = agentAsks().length;
    assert.equal((await bubbles(page(), 'agentLog')).at(-1)[1], en['agent.stopped']);
    await sleep(1000);
    assert.equal(agentAsks().length, asks, 'no step after the stop');
    assert.equal(await page().isDisabled('#agentStart'), false);
  });

  test('auto-approve runs the steps without asking until the service\'s step limit ends the task', async () => {
    model.setRules([{ match: 'Keep clicking', tools: true, tool_calls: [computer({ action: 'left_click', coordinate: [100, 100] })] }]);
    const from = probe.lines.length;
    await startTask(page(), 'Keep clicking');
    await waitFor(async () => page().locator('#agentStep').isVisible(), 'the first step', 20000);
    await page().check('#agentAuto');
    await page().click('#agentApprove');
    await waitFor(async () => (await bubbles(page(), 'agentLog')).at(-1)[1] === en['agent.done'], 'the step limit', 40000);
    const presses = probe.buttons(from).filter((e) => e.press);
    assert.equal(presses.length, STEP_LIMIT);
    assert.ok(presses.every((e) => e.x === Math.round(100 / SCALE) && e.y === Math.round(100 / SCALE)));
    await page().uncheck('#agentAuto').catch(() => {});
  });

  test('a report accepted at disconnect joins the history of this computer only', async () => {
    model.setRules([
      { system: 'case report', reply: '# Printer queue cleared\n## Problem\nThe printer was stuck.' },
      { system: 'translate', reply: { texts: ['unused'] } },
    ]);
    // A page whose clock can be moved past the guard's first minute.
    const p = await openViewerPage(s.browser, s.viewer, s.code, { route: true, setup: (pg) => pg.clock.install() });
    await connected(p);
    p.on('dialog', (d) => d.accept().catch(() => {}));
    await p.clock.fastForward(61000);
    await p.click('#disconnectBtn');
    await waitFor(async () => (await p.locator('#sumBox h1').first().textContent().catch(() => '')).startsWith('Printer queue cleared'), 'the report', 30000);
    const sum = model.requests.find((r) => requestText(r.body).includes('case report'));
    assert.ok(sum, 'the model was asked for the report');
    assert.ok(requestText(sum.body).includes(s.code), 'the report request names the remote code');
    assert.ok(requestImages(sum.body).length >= 1, 'the report request carries the screen');
    assert.equal(p.sent.filter((m) => m.t === 'disconnect').length, 0, 'the first press wrote the report');
    await p.click('#disconnectBtn');
    await waitFor(() => p.sent.some((m) => m.t === 'disconnect') || p.isClosed(), 'the second press to disconnect');

    // A later session with the same computer lists the case; another computer has none.
    const later = await openViewerPage(s.browser, s.viewer, s.code, { route: true });
    await connected(later);
    await waitFor(async () => later.locator('#histNote').isVisible(), 'the history note', 15000);
    await later.click('#histNote');
    const titles = await later.locator('.hist-case summary').allTextContents();
    assert.equal(titles.length, 1);
    assert.match(titles[0], / · Printer queue cleared$/);

    const other = await startHost(s.rdv, xvfb.display, { machine: 'e2e-other-' + process.pid });
    const otherCode = await codeFromUI(other.addr, other.token);
    const elsewhere = await openViewerPage(s.browser, s.viewer, otherCode, { route: true });
    await connected(elsewhere);
    await waitFor(async () => (await elsewhere.locator('#histList').textContent()) === en['hist.empty'], 'the empty history', 15000);
    assert.equal(await elsewhere.locator('.ai-tab[data-tab="history"]').textContent(), en['hist.tab']);
    assert.equal(await elsewhere.locator('#histNote').isVisible(), false);
    await Promise.all([later.close(), elsewhere.close()]);
  });

  // Texts of the chat lines shown (a line may wait hidden for its translation).
  const chatTexts = (p) => p.locator('#chatLog .bubble').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.textContent));

  test('chat with a host of another language shows both texts while AI is on', async () => {
    model.setRules([
      { system: 'translate', match: 'Guten Tag', reply: { texts: ['Good day'] } },
      { system: 'translate', match: 'The printer works again', reply: { texts: ['Der Drucker geht wieder'] } },
    ]);
    const host = await startHost(s.rdv, xvfb.display, { machine: 'e2e-de-' + process.pid, lang: 'de' });
    const code = await codeFromUI(host.addr, host.token);
    const p = await openViewerPage(s.browser, s.viewer, code, { route: true });
    await connected(p);
    await hostChat(host, 'Guten Tag');
    await waitFor(async () => (await chatTexts(p)).length === 1, 'the host line', 20000);
    assert.deepEqual(await chatTexts(p), ['Good day' + en['chat.orig'].replace('{0}', 'Guten Tag')]);
    await p.click('#chatBtn');
    await p.fill('#chatText', 'The printer works again');
    await p.press('#chatText', 'Enter');
    const line = await waitFor(() => p.sent.find((m) => m.t === 'chat'), 'the viewer line', 20000);
    assert.equal(line.text, 'The printer works again');
    assert.equal(line.tr, 'Der Drucker geht wieder');
    await p.close();
  });

  test('with AI off on the server nothing is translated and the AI button stays hidden', async () => {
    const rdv = await startRendezvous();
    const host = await startHost(rdv, xvfb.display, { machine: 'e2e-off-' + process.pid, lang: 'de' });
    const viewer = await startViewer(rdv);
    const code = await codeFromUI(host.addr, host.token);
    const asked = model.requests.length;
    const p = await openViewerPage(s.browser, viewer, code, { route: true });
    await waitFor(async () => {
      const [w, h] = await canvasSize(p);
      return w === W && h === H;
    }, 'the screen', 20000);
    await hostChat(host, 'Guten Tag');
    await waitFor(async () => (await chatTexts(p)).length === 1, 'the host line', 20000);
    assert.deepEqual(await chatTexts(p), ['Guten Tag']);
    await p.click('#chatBtn');
    await p.fill('#chatText', 'Hello');
    await p.press('#chatText', 'Enter');
    const line = await waitFor(() => p.sent.find((m) => m.t === 'chat'), 'the viewer line', 20000);
    assert.deepEqual([line.text, line.tr], ['Hello', '']);
    assert.equal(await p.locator('#aiBtn').isVisible(), false);
    assert.equal(model.requests.length, asked, 'the model was not asked');
    await p.close();
  });
});
