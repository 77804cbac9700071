// The home page's handling of host states it cannot get from a fresh program (requests, alerts,
// sessions with chat, updates, AI help). The real program serves the page; the main socket is replaced
// in the browser by a scripted one that sends chosen states and records the page's commands.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  binariesMissing, catalogue, launchBrowser, newPage, startCorvane, startRendezvous, stopAll,
} from './harness.mjs';

const en = catalogue('en');
const SHOTS = process.env.CORVANE_SHOTS || '/tmp/corvane-shots';

function state(over = {}) {
  return {
    t: 'state', status: 'online', statusMsg: 'ready', code: '123456789', sessions: [], requests: [], alerts: [],
    ai: false, requireAccept: false, disableP2P: false, lang: 'en', version: '4.6.1', hostname: 'desk', ...over,
  };
}

// Opens the home page with a scripted main socket and a fake clock. Returns helpers to push states
// (resolving once the page has handled them), take the page's commands in order, count tones and move
// time.
async function openScripted(browser, app, { locale = 'en-US', permissions = [] } = {}) {
  const page = await newPage(browser, { locale });
  if (permissions.length) await page.context().grantPermissions(permissions, { origin: 'http://' + app.addr });
  const commands = [];
  let taken = 0;
  let sent = 0;
  let socket = null;
  await page.routeWebSocket(/\/ws\/main/, (ws) => {
    socket = ws;
    ws.onMessage((m) => commands.push(JSON.parse(m)));
  });
  await page.addInitScript(() => {
    // Tones: every oscillator started, with its type and frequency.
    window.__tones = [];
    const start = OscillatorNode.prototype.start;
    OscillatorNode.prototype.start = function (when) {
      window.__tones.push({ type: this.type, freq: this.frequency.value, when });
      return start.apply(this, arguments);
    };
    // Messages the page's own handler has finished with.
    window.__handled = 0;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      set onmessage(fn) {
        super.onmessage = (ev) => {
          try {
            fn.call(this, ev);
          } finally {
            window.__handled++;
          }
        };
      }
      get onmessage() {
        return super.onmessage;
      }
    };
  });
  // Page time stands still unless a test moves it.
  const t0 = Date.now();
  await page.clock.install({ time: t0 });
  await page.clock.pauseAt(t0 + 1000);
  await page.goto(app.url);
  for (let i = 0; i < 500 && !socket; i++) await page.waitForTimeout(10);
  assert.ok(socket, 'the page opened its main socket');
  return {
    page,
    commands,
    push: async (s) => {
      const n = ++sent;
      socket.send(JSON.stringify(s));
      await page.waitForFunction((k) => window.__handled >= k, n, { polling: 20 });
    },
    // The page's next command (waits for it to arrive).
    next: async () => {
      for (let i = 0; i < 500 && commands.length <= taken; i++) await page.waitForTimeout(10);
      assert.ok(commands.length > taken, 'the page sent a command');
      return commands[taken++];
    },
    tones: () => page.evaluate(() => window.__tones.length),
    tick: (ms) => page.clock.runFor(ms),
    text: async (sel) => (await page.locator(sel).textContent()) ?? '',
    visible: (sel) => page.locator(sel).isVisible(),
  };
}

// Waits until the English table is in and the state has been drawn.
async function pushAndDraw(h, s) {
  await h.push(s);
  await h.page.waitForFunction(() => document.getElementById('connectBtn').textContent !== '');
}

describe('home page states', () => {
  let rdv;
  let app;
  let browser;

  before(async () => {
    const missing = binariesMissing();
    if (missing) throw new Error(missing);
    mkdirSync(SHOTS, { recursive: true });
    rdv = await startRendezvous();
    app = await startCorvane({ server: rdv.url });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await stopAll();
  });

  test('before the first state nothing is translated; then the status follows the state', async () => {
    const h = await openScripted(browser, app);
    await h.page.waitForFunction(() => document.getElementById('statusText').textContent !== '');
    assert.equal(await h.text('#statusText'), en['app.starting']);
    assert.equal(await h.text('#connectBtn'), '', 'marked texts stay empty until the first state');
    assert.equal(await h.text('#code'), '— — —');

    const cases = [
      [{ status: 'online' }, en['st.online'], 'dot online', '123 456 789'],
      [{ status: 'connecting', code: '' }, en['st.connecting'], 'dot connecting', '— — —'],
      [{ status: 'offline', code: '' }, en['st.offline'], 'dot offline', '— — —'],
      [{ status: 'sleeping', code: '' }, en['st.connecting'], 'dot sleeping', '— — —'],
      [{ status: 'online', code: '987-654-321' }, en['st.online'], 'dot online', '987 654 321'],
    ];
    for (const [over, shown, dot, code] of cases) {
      await pushAndDraw(h, state(over));
      assert.equal(await h.text('#statusText'), shown, JSON.stringify(over));
      assert.equal(await h.page.locator('#statusDot').getAttribute('class'), dot, JSON.stringify(over));
      assert.equal(await h.text('#code'), code, JSON.stringify(over));
    }
    assert.equal(await h.text('#connectBtn'), en['ctl.connect']);
    await h.page.context().close();
  });

  test('a request counts down every second, beeps once, and the buttons answer it', async () => {
    const h = await openScripted(browser, app);
    const now = await h.page.evaluate(() => Math.floor(Date.now() / 1000));
    const req = { rid: '0123456789abcdef', peer: '203.0.113.5', expires: now + 10 };
    await pushAndDraw(h, state({ requests: [req, { rid: 'ffffffffffffffff', peer: '198.51.100.1', expires: now + 20 }] }));
    assert.equal(await h.visible('#reqDlg'), true);
    assert.equal(await h.text('#reqInfo'), en['req.info'].replace('{0}', '203.0.113.5').replace('{1}', '10'));
    assert.equal(await h.tones(), 1);
    assert.deepEqual(await h.page.evaluate(() => window.__tones[0].freq), 880);

    await h.tick(3000); // no new state: the page counts down by itself
    assert.equal(await h.text('#reqInfo'), en['req.info'].replace('{0}', '203.0.113.5').replace('{1}', '7'));
    await h.tick(30000);
    assert.equal(await h.text('#reqInfo'), en['req.info'].replace('{0}', '203.0.113.5').replace('{1}', '0'));

    // The same request in a new state does not beep again.
    await h.push(state({ requests: [req] }));
    assert.equal(await h.tones(), 1);

    await h.page.locator('#reqAllow').click();
    assert.deepEqual(await h.next(), { t: 'answer', rid: req.rid, allow: true });
    await h.page.locator('#reqDeny').click();
    assert.deepEqual(await h.next(), { t: 'answer', rid: req.rid, allow: false });
    assert.equal(await h.visible('#reqDlg'), true, 'the dialog waits for a state without the request');
    await h.push(state({ requests: [] }));
    assert.equal(await h.visible('#reqDlg'), false);
    await h.page.context().close();
  });

  test('alerts: only the first is shown, each new one beeps twice, allow only for hidden screens', async () => {
    const h = await openScripted(browser, app);
    const bank = { id: 'aaaaaaaaaaaa', sid: 's1', kind: 'bank', detail: 'My Bank - Online', time: 1 };
    const tool = { id: 'bbbbbbbbbbbb', sid: 's1', kind: 'remotetool', detail: 'othertool.exe', time: 2 };
    await pushAndDraw(h, state({ alerts: [bank, tool] }));
    assert.equal(await h.visible('#alertDlg'), true);
    assert.equal(await h.text('#alertTitle'), en['alert.bank.title']);
    assert.equal(await h.text('#alertText'), en['alert.bank.text']);
    assert.equal(await h.visible('#alertAllow'), true);
    assert.equal(await h.tones(), 1);
    await h.tick(300);
    assert.equal(await h.tones(), 2, 'a second tone 300 ms later');

    for (const [id, action] of [['#alertAllow', 'allow'], ['#alertDismiss', 'dismiss'], ['#alertDisconnect', 'disconnect']]) {
      await h.page.locator(id).click();
      assert.deepEqual(await h.next(), { t: 'alert', id: bank.id, action });
    }

    await h.push(state({ alerts: [tool] }));
    assert.equal(await h.text('#alertTitle'), en['alert.remotetool.title']);
    assert.equal(await h.text('#alertText'), en['alert.remotetool.text'].replace('{0}', 'othertool.exe'));
    assert.equal(await h.visible('#alertAllow'), false);
    await h.tick(300);
    assert.equal(await h.tones(), 4);

    const scam = { id: 'cccccccccccc', sid: 's1', kind: 'scamchat', detail: 'asks for a gift card', time: 3 };
    await h.push(state({ alerts: [scam] }));
    assert.equal(await h.visible('#alertAllow'), false);
    assert.equal(await h.text('#alertText'), en['alert.scamchat.text'].replace('{0}', 'asks for a gift card'));
    await h.push(state({ alerts: [] }));
    assert.equal(await h.visible('#alertDlg'), false);
    await h.page.context().close();
  });

  test('session rows: texts, chat bubbles, disconnect and chat commands, removal', async () => {
    const h = await openScripted(browser, app);
    const since = 1700000000;
    const chat = [
      { from: 'admin', text: 'Hello, I am from support', orig: 'Hola, soy de soporte', time: since + 5 },
      { from: 'me', text: 'ok', time: since + 6 },
      { from: 'admin', text: 'same', orig: 'same', time: since + 7 },
    ];
    await pushAndDraw(h, state({ sessions: [{ sid: 'sid-a', peer: '198.51.100.7', mode: 'p2p', since, chat: null },
      { sid: 'sid-b', peer: '192.0.2.1', mode: 'relay', why: 'p2p.whyNoProbe', since, chat }] }));
    const rows = h.page.locator('.sess-row');
    assert.equal(await rows.count(), 2);
    const a = h.page.locator('.sess-row[data-sid="sid-a"]');
    const b = h.page.locator('.sess-row[data-sid="sid-b"]');
    const time = await h.page.evaluate((s) => new Date(s * 1000).toLocaleTimeString('en', { hour: '2-digit', minute: '2-digit' }), since);
    assert.equal(await a.locator('.sess-from').textContent(),
      en['sess.from'].replace('{0}', '198.51.100.7').replace('{1}', time).replace('{2}', en['sess.p2p']));
    assert.ok((await b.locator('.sess-from').textContent()).endsWith(`${en['sess.relay']} (${en['p2p.whyNoProbe']})`),
      'the relayed row gives its reason');
    assert.equal(await a.locator('.sess-warn').textContent(), '⚠ ' + en['sess.warn']);
    assert.equal(await a.locator('.chat-log').isVisible(), false, 'no chat lines and an empty input: no chat box');
    assert.equal(await b.locator('.chat-log').isVisible(), true);

    const bubbles = b.locator('.bubble');
    assert.equal(await bubbles.count(), 3);
    assert.deepEqual(await bubbles.evaluateAll((bs) => bs.map((x) => x.className)), ['bubble', 'bubble me', 'bubble']);
    assert.equal(await bubbles.nth(0).locator('.orig').textContent(), en['chat.orig'].replace('{0}', 'Hola, soy de soporte'));
    assert.equal(await bubbles.nth(2).locator('.orig').count(), 0, 'an original equal to the text is not repeated');

    await a.locator('.sess-kick').click();
    assert.deepEqual(await h.next(), { t: 'kick', sid: 'sid-a' });
    await b.locator('.chat-form input').fill('   ');
    await b.locator('.chat-form button').click(); // a blank line is not sent...
    await b.locator('.chat-form input').fill('  thanks  ');
    await b.locator('.chat-form input').press('Enter');
    assert.deepEqual(await h.next(), { t: 'chat', sid: 'sid-b', text: 'thanks' }, '...so this is the next command');
    assert.equal(await b.locator('.chat-form input').inputValue(), '');

    // The history keeps its last 100 lines: a new line with the same count is still drawn.
    const full = Array.from({ length: 100 }, (_, i) => ({ from: 'admin', text: 'line ' + i, time: since + i }));
    await h.push(state({ sessions: [{ sid: 'sid-b', peer: '192.0.2.1', mode: 'relay', since, chat: full }] }));
    assert.equal(await rows.count(), 1, 'the row of the ended session is removed');
    assert.equal(await b.locator('.bubble').last().textContent(), 'line 99');
    const shifted = full.slice(1).concat([{ from: 'me', text: 'line 100', time: since + 100 }]);
    await h.push(state({ sessions: [{ sid: 'sid-b', peer: '192.0.2.1', mode: 'relay', since, chat: shifted }] }));
    assert.equal(await b.locator('.bubble').count(), 100);
    assert.equal(await b.locator('.bubble').last().textContent(), 'line 100');
    await h.push(state({ sessions: [] }));
    assert.equal(await rows.count(), 0);
    await h.page.context().close();
  });

  test('session rows: the security code after a spinner, "Codes differ" for that session', async () => {
    const h = await openScripted(browser, app);
    const sess = { sid: 'sid-a', peer: '203.0.113.5', mode: 'relay', since: 1700000000, chat: null };
    const sc = () => Promise.all([h.visible('.sess-row .sc-spin'), h.text('.sess-row .sc-code'),
      h.visible('.sess-row .sc-differ')]);
    // Absent, or anything but 12 digits: still being computed.
    for (const securityCode of [undefined, '', '48211937751', '4821 1937 7512', 482119377512]) {
      await pushAndDraw(h, state({ sessions: [{ ...sess, securityCode }] }));
      assert.deepEqual(await sc(), [true, en['sc.computing'], false], JSON.stringify(securityCode));
    }
    assert.equal(await h.text('.sess-row .sc-hint'), en['sc.hint']);
    await h.page.screenshot({ path: join(SHOTS, 'security-code-home-computing.png') });
    await pushAndDraw(h, state({ sessions: [{ ...sess, securityCode: '482119377512' }] }));
    assert.deepEqual(await sc(), [false, en['sc.code'].replace('{0}', '4821 1937 7512'), true]);
    assert.equal(await h.text('.sess-row .sc-differ'), en['sc.differ']);
    await h.page.click('.sess-row .sc-differ');
    assert.deepEqual(await h.next(), { t: 'codesDiffer', sid: 'sid-a' });
    // In a language with long words the row still holds everything.
    await pushAndDraw(h, state({ lang: 'my', sessions: [{ ...sess, securityCode: '482119377512' }] }));
    const my = catalogue('my');
    await h.page.waitForFunction((want) => document.querySelector('.sess-row .sc-differ').textContent === want,
      my['sc.differ']);
    assert.equal(await h.text('.sess-row .sc-code'), my['sc.code'].replace('{0}', '4821 1937 7512'));
    await h.page.screenshot({ path: join(SHOTS, 'security-code-home-my.png') });
    await h.page.context().close();
  });

  test('update badge and dialog: later, a newer version, progress and errors', async () => {
    const h = await openScripted(browser, app, { locale: 'de-DE' });
    const de = catalogue('de');
    const offer = (over) => state({ lang: 'de', update: { version: '4.7.0', stage: 'available', pct: 0, notes: { en: 'Fixes', de: 'Fehlerbehebungen' }, ...over } });
    await h.push(offer({}));
    await h.page.waitForFunction(() => document.documentElement.lang === 'de' && document.getElementById('updText').textContent !== '');
    assert.equal(await h.text('#updBadge'), de['upd.badge'].replace('{0}', '4.7.0'));
    assert.equal(await h.visible('#updDlg'), true);
    assert.equal(await h.text('#updText'), de['upd.text'].replace('{0}', '4.7.0').replace('{1}', '4.6.1'));
    assert.equal(await h.text('#updNotes'), 'Fehlerbehebungen');

    await h.page.locator('#updLater').click();
    assert.equal(await h.visible('#updDlg'), false);
    await h.push(offer({}));
    assert.equal(await h.visible('#updDlg'), false, '"Later" holds for that version across pushes');
    assert.equal(await h.visible('#updBadge'), true);
    await h.page.locator('#updBadge').click();
    assert.equal(await h.visible('#updDlg'), true, 'the badge opens it again');
    await h.page.locator('#updLater').click();
    await h.push(offer({ version: '4.8.0', notes: { en: 'Only English' } }));
    assert.equal(await h.visible('#updDlg'), true, 'a newer version opens it again');
    assert.equal(await h.text('#updNotes'), 'Only English');

    await h.page.locator('#updNow').click();
    assert.deepEqual(await h.next(), { t: 'update' });

    await h.push(offer({ version: '4.8.0', stage: 'downloading', pct: 42 }));
    assert.equal(await h.visible('#updProgress'), true);
    assert.equal(await h.page.locator('#updBar').evaluate((e) => e.style.width), '42%');
    assert.equal(await h.text('#updStatus'), de['upd.downloading'].replace('{0}', '42'));
    assert.equal(await h.page.locator('#updNow').isDisabled(), true);
    assert.equal(await h.visible('#updLater'), false);
    await h.push(offer({ version: '4.8.0', stage: 'installing', pct: 100 }));
    assert.equal(await h.text('#updStatus'), de['upd.installing']);

    await h.push(offer({ version: '4.8.0', stage: 'error', err: '@upd.busy' }));
    assert.equal(await h.text('#updErr'), de['upd.busy']);
    assert.equal(await h.visible('#updProgress'), false);
    await h.push(offer({ version: '4.8.0', stage: 'error', err: 'disk full' }));
    assert.equal(await h.text('#updErr'), de['upd.failed'].replace('{0}', 'disk full'));
    await h.push(state({ lang: 'de' }));
    assert.equal(await h.visible('#updBadge'), false);
    assert.equal(await h.visible('#updDlg'), false);
    await h.page.context().close();
  });

  test('the AI troubleshooter is offered only with AI and reports what the service says', async () => {
    const h = await openScripted(browser, app);
    const calls = [];
    let check = { history: false, allowed: true };
    let answer = { status: 200, body: { answer: 'Restart the printer spooler.', from_history: true } };
    await h.page.route(/\/api\/(ai|screenshot)/, async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      calls.push({ path: url.pathname, query: url.search, token: req.headers()['x-hv-token'], body: req.method() === 'POST' ? req.postDataJSON() : null });
      if (url.pathname === '/api/screenshot') return route.fulfill({ json: { image: 'AAAA' } });
      const body = req.postDataJSON();
      if (body.op === 'check') return route.fulfill({ json: check });
      return route.fulfill({ status: answer.status, json: answer.body });
    });
    await pushAndDraw(h, state({ ai: false }));
    assert.equal(await h.visible('#helpBtn'), false);
    await h.push(state({ ai: true }));
    assert.equal(await h.visible('#helpBtn'), true);

    // No history yet: the question field is closed.
    await h.page.locator('#helpBtn').click();
    await h.page.waitForFunction(() => document.getElementById('helpText').disabled);
    assert.equal(await h.text('#helpAnswer'), en['help.noHistory']);
    assert.equal(await h.page.locator('#helpAsk').isDisabled(), true);
    await h.page.locator('#helpCancel').click();

    // Allowed: ask with the screenshot attached.
    check = { history: true, allowed: true };
    const checks = calls.length;
    await h.page.locator('#helpBtn').click();
    for (let i = 0; i < 500 && calls.length === checks; i++) await h.page.waitForTimeout(10);
    assert.deepEqual(calls.at(-1).body, { lang: 'en', op: 'check' });
    assert.equal(await h.page.locator('#helpText').isDisabled(), false);
    await h.page.locator('#helpText').fill('  The printer does not print  ');
    await h.page.locator('#helpAsk').click();
    await h.page.waitForFunction(() => document.getElementById('helpSolved').offsetParent !== null);
    assert.equal(await h.text('#helpAnswer'), en['help.fromHistory'] + '\n\nRestart the printer spooler.');
    const ask = calls.filter((c) => c.path === '/api/ai').at(-1);
    assert.equal(ask.query, '?kind=selfhelp');
    assert.equal(ask.token, app.token);
    assert.deepEqual(ask.body, { lang: 'en', text: 'The printer does not print', image: 'AAAA' });
    assert.equal(calls.filter((c) => c.path === '/api/screenshot').length, 1);

    // A refusal shows the catalogue text of its code; no code gives ai.failed.
    for (const [status, body, shown] of [[429, { code: 'ai.quota' }, en['ai.quota']], [500, 'oops', en['ai.failed']]]) {
      answer = { status, body };
      await h.page.locator('#helpAttach').uncheck();
      await h.page.locator('#helpAsk').click();
      await h.page.waitForFunction(() => document.getElementById('helpErr').textContent !== '');
      assert.equal(await h.text('#helpErr'), shown);
      assert.equal(await h.visible('#helpAnswer'), false);
      assert.equal(calls.at(-1).body.image, '', 'nothing attached');
      assert.equal(await h.page.locator('#helpAsk').isDisabled(), false);
    }
    await h.page.context().close();
  });

  test('copy puts the bare digits on the clipboard; footer links ask the program to open the site', async () => {
    const h = await openScripted(browser, app, { permissions: ['clipboard-read', 'clipboard-write'] });
    await pushAndDraw(h, state({ code: '' }));
    await h.page.locator('#copyBtn').click();
    assert.equal(await h.visible('#toast'), false, 'without a code copy does nothing');
    await h.push(state({ code: '456789123' }));
    await h.page.locator('#copyBtn').click();
    await h.page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal(await h.text('#toast'), en['toast.copied']);
    assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), '456789123');
    await h.tick(1900);
    assert.equal(await h.visible('#toast'), false, 'the toast goes after 1.8 s');

    // The footer links show when the program has a web site.
    await h.push(state({ code: '456789123', site: true }));
    const url = h.page.url();
    await h.page.locator('#poweredLink').click();
    assert.deepEqual(await h.next(), { t: 'openurl' });
    await h.page.locator('#contactLink').click();
    assert.deepEqual(await h.next(), { t: 'openurl' });
    assert.equal(h.page.url(), url, 'the links do not navigate');
    await h.page.context().close();
  });

  test('a later state with another language switches the page without the picker', async () => {
    const h = await openScripted(browser, app);
    await pushAndDraw(h, state({ lang: 'en' }));
    await h.push(state({ lang: 'ko' }));
    const ko = catalogue('ko');
    await h.page.waitForFunction((s) => document.getElementById('connectBtn').textContent === s, ko['ctl.connect']);
    assert.equal(await h.visible('#langDlg'), false);
    assert.equal(await h.page.locator('#langSel').inputValue(), 'ko');
    await h.page.context().close();
  });

  test('the 920-pixel block is scaled to fit the window', async () => {
    for (const [w, hgt] of [[640, 420], [1100, 760], [1900, 1200]]) {
      const h = await openScripted(browser, app);
      await h.page.setViewportSize({ width: w, height: hgt });
      await pushAndDraw(h, state());
      await h.page.waitForTimeout(50);
      const box = await h.page.locator('#app').boundingBox();
      const natural = await h.page.locator('#app').evaluate((e) => ({ w: e.offsetWidth, h: e.offsetHeight }));
      const s = Math.min(w / natural.w, hgt / natural.h, 1.3);
      assert.ok(Math.abs(box.width - natural.w * s) < 1, `${w}x${hgt}: width ${box.width} vs ${natural.w * s}`);
      assert.ok(box.x >= -0.5 && box.x + box.width <= w + 0.5, `${w}x${hgt}: fits across`);
      assert.ok(box.y >= -0.5 && box.y + box.height <= hgt + 0.5, `${w}x${hgt}: fits down`);
      assert.ok(Math.abs(box.x + box.width / 2 - w / 2) < 1, `${w}x${hgt}: centred`);
      assert.ok(Math.abs(box.y - Math.max(0, (hgt - natural.h * s) / 2)) < 1, `${w}x${hgt}: top`);
      await h.page.context().close();
    }
  });
});
