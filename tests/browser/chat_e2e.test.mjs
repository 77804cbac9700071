// Chat end to end: a private Xvfb screen, corvane-rendezvous, a host corvane on that screen, a viewer
// corvane, the viewer's session page and the host's home page in Chromium. Lines travel both ways and
// appear in both pages; a host line over 4,000 bytes is neither sent nor recorded; the history keeps
// the last 100 lines; the host's /api/screenshot gives a picture of its screen, scaled down.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, newPage, stopAll, waitFor } from './harness.mjs';
import { canvasSize, e2eMissing, startSession, startXvfb, stopX } from './xsession.mjs';

const missing = e2eMissing();
// Wider than the screenshot's limit, so that the host's screenshot is scaled: 1000 * 1366 / 1600.
const W = 1600;
const H = 1000;
const en = catalogue('en');

// Width and height from a baseline JPEG's SOF0 segment.
function jpegSize(buf) {
  for (let i = 2; i + 9 < buf.length;) {
    if (buf[i] !== 0xff) break;
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker === 0xc0) return [buf.readUInt16BE(i + 7), buf.readUInt16BE(i + 5)];
    i += 2 + len;
  }
  return null;
}

describe('chat', { skip: missing }, () => {
  let s;
  let home;

  // The host's state, read on a main socket of its own.
  async function hostState() {
    return home.evaluate(() => new Promise((resolve, reject) => {
      const t = new URLSearchParams(location.search).get('t');
      const ws = new WebSocket(`ws://${location.host}/ws/main?t=${t}`);
      ws.onmessage = (e) => { resolve(JSON.parse(e.data)); ws.close(); };
      ws.onerror = () => reject(new Error('main socket failed'));
    }));
  }
  const hostChat = async () => (await hostState()).sessions[0]?.chat || [];
  const homeBubbles = () => home.locator('.sess-row .chat-log .bubble').allTextContents();
  const viewerBubbles = () => s.page.locator('#chatLog .bubble').allTextContents();
  const chatSent = () => s.page.sent.filter((m) => m.t === 'chat');
  const chatReceived = () => s.page.frames.filter((f) => f.json?.t === 'chat').map((f) => f.json);

  async function homeSay(text) {
    const input = home.locator('.sess-row .chat-form input');
    await input.fill(text);
    await input.press('Enter');
  }

  before(async () => {
    const xvfb = await startXvfb(W, H);
    s = await startSession(xvfb.display, { route: true });
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, 'the first picture', 20000);
    home = await newPage(s.browser);
    await home.goto(s.host.url, { timeout: 15000 });
    await home.waitForSelector('.sess-row', { timeout: 10000 });
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  test('lines go both ways and show in both pages', async () => {
    // The host user writes first, while the viewer's chat panel is closed: the button is marked unread.
    await homeSay('  Hello, who is this?  ');
    await waitFor(async () => (await viewerBubbles()).includes('Hello, who is this?'), 'the host line on the session page');
    assert.deepEqual(chatReceived(), [{ t: 'chat', text: 'Hello, who is this?', lang: 'en' }]);
    assert.equal(await s.page.textContent('#chatBtn'), en['s.chat'] + ' •');
    assert.equal(await s.page.isVisible('#chatPanel'), false);
    await waitFor(async () => (await homeBubbles()).includes('Hello, who is this?'), 'the own line on the home page');
    assert.equal(await home.locator('.sess-row .chat-log .bubble.me').count(), 1);

    // The viewer opens the panel (the mark goes) and answers with Enter; Shift+Enter makes a new line.
    await s.page.click('#chatBtn');
    assert.equal(await s.page.textContent('#chatBtn'), en['s.chat']);
    await s.page.locator('#chatText').fill('Your helpdesk.');
    await s.page.locator('#chatText').press('Shift+Enter');
    await s.page.locator('#chatText').type('Line two');
    await s.page.locator('#chatText').press('Enter');
    await waitFor(async () => (await homeBubbles()).includes('Your helpdesk.\nLine two'), 'the viewer line on the home page');
    assert.deepEqual(chatSent().map((m) => [m.text, m.tr]), [['Your helpdesk.\nLine two', '']]);
    assert.equal(await s.page.inputValue('#chatText'), '');
    assert.equal(await s.page.locator('#chatLog .bubble.me').count(), 1);

    const chat = await hostChat();
    assert.deepEqual(chat.map((m) => [m.from, m.text, m.orig]), [
      ['me', 'Hello, who is this?', undefined],
      ['admin', 'Your helpdesk.\nLine two', 'Your helpdesk.\nLine two'],
    ]);
    const now = Date.now() / 1000;
    for (const m of chat) assert.ok(Math.abs(m.time - now) < 120, `time ${m.time} is Unix seconds`);
    // The viewer's line is not the host user's own: drawn on the left.
    assert.equal(await home.locator('.sess-row .chat-log .bubble.me').count(), 1);
  });

  test('a viewer line with a translation shows the translation with the original below it', async () => {
    // What a translating session page sends (the form only translates with the AI service on): the
    // host user reads "tr", and "orig" keeps the viewer's words. An empty "text" is ignored.
    const before = (await hostChat()).length;
    s.page.inject({ t: 'chat', text: '', tr: 'ignored' });
    s.page.inject({ t: 'chat', text: 'Hola, soy yo', tr: 'Hello, it is me' });
    await waitFor(async () => (await hostChat()).length === before + 1, 'the translated line recorded');
    const last = (await hostChat()).at(-1);
    assert.deepEqual([last.from, last.text, last.orig], ['admin', 'Hello, it is me', 'Hola, soy yo']);
    const bubble = home.locator('.sess-row .chat-log .bubble').last();
    await waitFor(async () => (await bubble.textContent()).startsWith('Hello, it is me'), 'the translated bubble');
    assert.equal(await bubble.locator('.orig').textContent(), en['chat.orig'].replace('{0}', 'Hola, soy yo'));
  });

  test('a host line of 4,001 bytes is neither sent nor recorded; 4,000 bytes is', async () => {
    const euro = '€'; // three bytes in UTF-8
    const cases = [
      { text: euro.repeat(1333) + 'ab', bytes: 4001, sent: false },
      { text: euro.repeat(1333) + 'a', bytes: 4000, sent: true },
    ];
    for (const c of cases) {
      assert.equal(Buffer.byteLength(c.text), c.bytes);
      const before = { host: (await hostChat()).length, viewer: chatReceived().length };
      await homeSay(c.text);
      // A short line after it: once that one arrives, the long one has had its chance.
      const marker = `after ${c.bytes}`;
      await homeSay(marker);
      await waitFor(() => chatReceived().some((m) => m.text === marker), `"${marker}" on the session page`);
      const got = chatReceived().slice(before.viewer).map((m) => m.text);
      const recorded = (await hostChat()).slice(before.host).map((m) => m.text);
      const want = c.sent ? [c.text, marker] : [marker];
      assert.deepEqual(got, want, `${c.bytes} bytes sent`);
      assert.deepEqual(recorded, want, `${c.bytes} bytes recorded`);
    }
  });

  test('the history keeps the last 100 lines and the home page follows it', async () => {
    const earlier = await hostChat();
    const total = 101 - earlier.length; // the 101st line of the session is the last of these
    for (let i = 0; i < total; i++) await homeSay(`n${i}`);
    await waitFor(async () => (await hostChat()).at(-1)?.text === `n${total - 1}`, 'the last line recorded');
    const chat = await hostChat();
    assert.equal(chat.length, 100);
    await waitFor(async () => (await homeBubbles()).at(-1) === `n${total - 1}`, 'the last line drawn');
    const drawn = await homeBubbles();
    assert.equal(drawn.length, 100);
    // Each bubble: the text, and for a translated viewer line the "original" note after it.
    const note = (m) => (m.orig && m.orig !== m.text ? en['chat.orig'].replace('{0}', m.orig) : '');
    assert.deepEqual(drawn, chat.map((m) => m.text + note(m)));
    assert.equal(drawn.includes('Hello, who is this?'), false, 'the first line is gone');
    assert.deepEqual(chat[0], earlier[1], 'the second line is now the first');
    // Every line reached the viewer, in order.
    const got = chatReceived().map((m) => m.text).filter((t) => /^n\d+$/.test(t));
    assert.deepEqual(got, Array.from({ length: total }, (_, i) => `n${i}`));
  });

  test('the host\'s screenshot is its first screen as JPEG, at most 1366 pixels wide', async () => {
    const res = await fetch(`http://${s.host.addr}/api/screenshot?t=${s.host.token}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    const text = await res.text();
    assert.ok(text.endsWith('\n'));
    const { image } = JSON.parse(text);
    assert.match(image, /^[A-Za-z0-9+/]+={0,2}$/);
    const jpeg = Buffer.from(image, 'base64');
    assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8]);
    assert.deepEqual(jpegSize(jpeg), [1366, 853]);

    const refused = await fetch(`http://${s.host.addr}/api/screenshot?t=${'0'.repeat(32)}`);
    assert.equal(refused.status, 403);
  });
});
