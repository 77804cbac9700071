// The session page's file panel, chat, clipboard switch, guard banner and disconnect, against a scripted
// viewer bridge that records the page's messages.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, waitFor } from './harness.mjs';
import { connectWithFrame, openSession, useStaticAndBrowser } from './session_harness.mjs';

const en = catalogue('en');
const fill = (text, ...args) => text.replace(/\{(\d)\}/g, (_, d) => args[Number(d)] ?? '');

describe('session page panels', () => {
  const env = useStaticAndBrowser();

  async function connected() {
    const h = await openSession(env.browser, env.web);
    await connectWithFrame(h);
    const alerts = [];
    h.page.on('dialog', (d) => {
      alerts.push(d.message());
      d.dismiss().catch(() => {});
    });
    h.alerts = alerts;
    return h;
  }

  const pane = (side) => (side === 'local' ? '#paneLocal' : '#paneRemote');
  const rows = (h, side) => h.page.locator(`${pane(side)} .entry`);
  // The icon column reads 'dir' or 'file': icons drawn by the page (SVG), no characters that would need
  // an emoji font.
  const rowTexts = async (h, side) => (await rows(h, side).evaluateAll((els) => els.map((e) => [
    (({ tagName, textContent, dataset }) => (tagName === 'svg' && textContent === '' ? dataset.icon : 'text:' + textContent))(
      e.querySelector('.entry-icon')), e.querySelector('.entry-name').textContent,
    e.querySelector('.entry-size').textContent, e.classList.contains('sel')])));

  // Waits for the next listing request of a pane and answers it.
  async function answer(h, t, listing, from = 0) {
    const i = await h.waitSent((m) => m.t === t, `a "${t}" request`, from);
    const req = h.sent[i].req;
    h.json({ t: t + '_r', req, listing });
    return { index: i, msg: h.sent[i] };
  }

  const top = { path: '', parent: '', entries: [{ name: '/', path: '/', dir: true, size: 0, mtime: 0 }] };
  const home = {
    path: '/home/u',
    parent: '/home',
    entries: [
      { name: 'docs', path: '/home/u/docs', dir: true, size: 0, mtime: 1 },
      { name: 'a.txt', path: '/home/u/a.txt', dir: false, size: 500, mtime: 1 },
      { name: 'b.bin', path: '/home/u/b.bin', dir: false, size: 1536, mtime: 1 },
      { name: 'big.iso', path: '/home/u/big.iso', dir: false, size: 20 * 1024 * 1024, mtime: 1 },
    ],
  };

  test('panes load the top level on first opening and browse by answer, buttons and typed path', async () => {
    const h = await connected();
    await h.page.click('#filesBtn');
    assert.equal(await h.visible('#filePanel'), true);
    assert.match(await h.page.getAttribute('#filesBtn', 'class'), /\bon\b/);
    const l = await answer(h, 'lls', top);
    const r = await answer(h, 'ls', top);
    assert.deepEqual([l.msg, r.msg], [{ t: 'lls', path: '', req: l.msg.req }, { t: 'ls', path: '', req: r.msg.req }]);
    assert.notEqual(l.msg.req, r.msg.req);
    await waitFor(async () => (await rows(h, 'remote').count()) === 1, 'the remote top level');
    assert.equal(await h.page.inputValue('#paneLocal .pane-path'), en['f.homeView']);

    // In the top-level view a click selects nothing; a double click on a folder opens it.
    await rows(h, 'local').first().click();
    assert.deepEqual(await rowTexts(h, 'local'), [['dir', '/', '', false]]);
    let from = h.sent.length;
    await rows(h, 'local').first().dblclick();
    await answer(h, 'lls', home, from);
    await waitFor(async () => (await rows(h, 'local').count()) === 4, 'the folder listing');
    assert.deepEqual(await rowTexts(h, 'local'), [
      ['dir', 'docs', '', false], ['file', 'a.txt', '500 B', false], ['file', 'b.bin', '1.5 KB', false],
      ['file', 'big.iso', '20 MB', false],
    ]);
    assert.equal(await h.page.inputValue('#paneLocal .pane-path'), '/home/u');

    // Up, home, refresh and a typed path (spaces trimmed) ask for the right folders.
    const asks = [
      [() => h.page.click('#paneLocal [data-act="up"]'), '/home'],
      [() => h.page.click('#paneLocal [data-act="home"]'), ''],
      [() => h.page.click('#paneLocal [data-act="refresh"]'), '/home/u'],
      [async () => {
        await h.page.fill('#paneLocal .pane-path', '  /tmp/x  ');
        await h.page.press('#paneLocal .pane-path', 'Enter');
      }, '/tmp/x'],
    ];
    for (const [act, path] of asks) {
      from = h.sent.length;
      await act();
      const i = await h.waitSent((m) => m.t === 'lls', `lls ${path}`, from);
      assert.equal(h.sent[i].path, path);
    }
    // Answers to the asks above are never sent; a late answer to an unknown request is ignored.
    h.json({ t: 'lls_r', req: 999, listing: top });

    // An error answer shows only the error; the pane keeps its path and entries state.
    from = h.sent.length;
    await h.page.click('#paneRemote [data-act="refresh"]');
    await answer(h, 'ls', { path: '', parent: '', entries: [], err: 'open /root: permission denied' }, from);
    await waitFor(async () => (await h.text('#paneRemote .pane-err')) === 'open /root: permission denied', 'the error');
    assert.equal(await rows(h, 'remote').count(), 0);

    // Closing gives the keyboard back to the canvas; opening again loads nothing new.
    await h.page.click('#filesBtn');
    assert.equal(await h.visible('#filePanel'), false);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'screen');
    from = h.sent.length;
    await h.page.click('#filesBtn');
    await h.page.selectOption('#qualitySel', '0');
    await h.waitSent((m) => m.t === 'quality', 'marker', from);
    assert.deepEqual(h.sent.slice(from).filter((m) => m.t === 'ls' || m.t === 'lls'), []);
    assert.equal(h.page.errors, undefined);
    await h.page.close();
  });

  test('selection, transfers, progress rows and the reload of the destination', async () => {
    const h = await connected();
    await h.page.click('#filesBtn');
    await answer(h, 'lls', home);
    await answer(h, 'ls', top);
    await waitFor(async () => (await rows(h, 'local').count()) === 4, 'local listing');
    assert.equal(await h.page.getAttribute('#transfers', 'data-empty'), en['f.none']);

    // Nothing selected, then no remote folder open: the browser alerts and nothing is sent.
    await h.page.click('#sendBtn');
    await waitFor(() => h.alerts.length === 1, 'an alert');
    assert.equal(h.alerts[0], en['f.selLocal']);
    await rows(h, 'local').nth(1).click();
    await rows(h, 'local').nth(2).click({ modifiers: ['Control'] });
    assert.deepEqual((await rowTexts(h, 'local')).map((r) => r[3]), [false, true, true, false]);
    await h.page.click('#sendBtn');
    await waitFor(() => h.alerts.length === 2, 'a second alert');
    assert.equal(h.alerts[1], en['f.openRemote']);
    await h.page.click('#recvBtn');
    await waitFor(() => h.alerts.length === 3, 'a third alert');
    assert.equal(h.alerts[2], en['f.selRemote']);
    assert.deepEqual(h.of('upload'), []);

    // A plain click selects only the clicked entry; Ctrl-click adds and removes.
    await rows(h, 'local').nth(3).click();
    assert.deepEqual((await rowTexts(h, 'local')).map((r) => r[3]), [false, false, false, true]);
    await rows(h, 'local').nth(1).click({ modifiers: ['Control'] });
    await rows(h, 'local').nth(3).click({ modifiers: ['Control'] });
    await rows(h, 'local').nth(2).click({ modifiers: ['Control'] });
    assert.deepEqual((await rowTexts(h, 'local')).map((r) => r[3]), [false, true, true, false]);

    // Open a remote folder, then send.
    let from = h.sent.length;
    await h.page.fill('#paneRemote .pane-path', 'C:\\Users\\ann');
    await h.page.press('#paneRemote .pane-path', 'Enter');
    await answer(h, 'ls', { path: 'C:\\Users\\ann', parent: 'C:\\Users', entries: [
      { name: 'x.doc', path: 'C:\\Users\\ann\\x.doc', dir: false, size: 3 * 1024 * 1024 * 1024, mtime: 1 },
    ] }, from);
    await waitFor(async () => (await rows(h, 'remote').count()) === 1, 'remote folder');
    assert.equal((await rowTexts(h, 'remote'))[0][2], '3.0 GB');
    await h.page.click('#sendBtn');
    const ui = await h.waitSent((m) => m.t === 'upload', 'upload');
    const up = h.sent[ui];
    assert.match(up.job, /^[0-9a-z]{8}$/);
    assert.deepEqual(up, { t: 'upload', job: up.job, paths: ['/home/u/a.txt', '/home/u/b.bin'], dest: 'C:\\Users\\ann' });
    const row = h.page.locator('#transfers .xfer').first();
    assert.equal(await row.locator('.xfer-name').textContent(), '⬆ ' + fill(en['f.more'], 'a.txt', 1));
    assert.equal(await row.locator('.xfer-status').textContent(), en['f.wait']);

    // Receive the remote file into the local folder: a second row on top.
    await rows(h, 'remote').first().click();
    await h.page.click('#recvBtn');
    const di = await h.waitSent((m) => m.t === 'download', 'download');
    const down = h.sent[di];
    assert.deepEqual(down, { t: 'download', job: down.job, paths: ['C:\\Users\\ann\\x.doc'], dest: '/home/u' });
    assert.notEqual(down.job, up.job);
    assert.deepEqual(await h.page.locator('#transfers .xfer-name').allTextContents(), ['⬇ x.doc', '⬆ ' + fill(en['f.more'], 'a.txt', 1)]);

    // Progress of the upload, then its end with a total of 0 bytes.
    const upRow = h.page.locator('#transfers .xfer').nth(1);
    h.json({ t: 'progress', job: up.job, dir: 'up', name: 'a.txt', bytes: 512, total: 2048 });
    await waitFor(async () => (await upRow.locator('.xfer-status').textContent()) === '25% · 512 B', 'progress text');
    assert.equal(await upRow.locator('.bar').evaluate((e) => e.style.width), '25%');
    from = h.sent.length;
    h.json({ t: 'progress', job: up.job, dir: 'up', bytes: 0, total: 0, done: true });
    await waitFor(async () => (await upRow.locator('.xfer-status').textContent()) === fill(en['f.done'], '0 B'), 'done text');
    assert.equal(await upRow.locator('.bar').evaluate((e) => e.style.width), '100%');
    assert.equal(await upRow.locator('.xfer-cancel').count(), 0);
    assert.match(await upRow.getAttribute('class'), /\bdone\b/);
    // The remote pane reloads its folder shortly after.
    const ri = await h.waitSent((m) => m.t === 'ls', 'the remote reload', from);
    assert.equal(h.sent[ri].path, 'C:\\Users\\ann');
    // Progress for a finished (forgotten) job changes nothing.
    h.json({ t: 'progress', job: up.job, dir: 'up', bytes: 1, total: 2 });

    // The download's cancel button, and its end with an error key.
    const downRow = h.page.locator('#transfers .xfer').first();
    assert.equal(await downRow.locator('.xfer-cancel').getAttribute('title'), en['f.cancel']);
    await downRow.locator('.xfer-cancel').click();
    const ci = await h.waitSent((m) => m.t === 'cancel', 'cancel');
    assert.deepEqual(h.sent[ci], { t: 'cancel', job: down.job });
    from = h.sent.length;
    h.json({ t: 'progress', job: down.job, dir: 'down', bytes: 10, total: 40, done: true, err: '@fx.cancelled' });
    await waitFor(async () => (await downRow.locator('.xfer-status').textContent()) === en['fx.cancelled'], 'error text');
    assert.equal(await downRow.locator('.xfer-status').getAttribute('title'), en['fx.cancelled']);
    assert.match(await downRow.getAttribute('class'), /\bfailed\b/);
    const li = await h.waitSent((m) => m.t === 'lls', 'the local reload', from);
    assert.equal(h.sent[li].path, '/home/u');
    assert.equal(await upRow.locator('.xfer-status').textContent(), fill(en['f.done'], '0 B'));
    await h.page.close();
  });

  test('chat: Enter sends the trimmed text, Shift+Enter breaks the line; incoming lines mark the button', async () => {
    const h = await connected();
    h.json({ t: 'info', hostname: 'desk', lang: 'th', displays: [] });
    h.json({ t: 'chat', text: 'hello from there', lang: 'th' });
    await waitFor(async () => (await h.text('#chatBtn')) === en['s.chat'] + ' •', 'the unread mark');
    assert.match(await h.page.getAttribute('#chatBtn', 'class'), /\bon\b/);

    await h.page.click('#chatBtn');
    assert.equal(await h.visible('#chatPanel'), true);
    assert.equal(await h.text('#chatBtn'), en['s.chat']);
    assert.deepEqual(await h.page.locator('#chatLog .bubble').allTextContents(), ['hello from there']);

    await h.page.focus('#chatText');
    await h.page.keyboard.type('  line one');
    await h.page.keyboard.press('Shift+Enter');
    await h.page.keyboard.type('line two  ');
    assert.deepEqual(h.of('chat'), []);
    await h.page.keyboard.press('Enter');
    await h.waitSent((m) => m.t === 'chat', 'chat');
    assert.deepEqual(h.of('chat'), [{ t: 'chat', text: 'line one\nline two', tr: '' }]);
    assert.equal(await h.page.inputValue('#chatText'), '');
    const mine = h.page.locator('#chatLog .bubble.me');
    assert.equal(await mine.textContent(), 'line one\nline two');

    // Blank text, or not connected: nothing is sent and the text stays.
    await h.page.keyboard.type('   ');
    await h.page.keyboard.press('Enter');
    h.json({ t: 'status', stage: 'connecting', msg: '@conn.reconnecting' });
    await waitFor(async () => (await h.page.getAttribute('#statusDot', 'class')) === 'sdot off', 'reconnecting');
    await h.page.fill('#chatText', 'later');
    await h.page.click('#chatSend', { force: true });
    h.json({ t: 'status', stage: 'connected', msg: '@conn.connected' });
    await waitFor(() => h.of('caps').length === 2, 'connected again');
    assert.equal(h.of('chat').length, 1);
    assert.equal(await h.page.inputValue('#chatText'), 'later');

    // While the panel is shown an incoming line sets no mark; the button hides the panel again.
    h.json({ t: 'chat', text: 'second', lang: 'th' });
    await waitFor(async () => (await h.page.locator('#chatLog .bubble').count()) === 3, 'the second line');
    assert.equal(await h.text('#chatBtn'), en['s.chat']);
    await h.page.click('#chatBtn');
    assert.equal(await h.visible('#chatPanel'), false);
    assert.doesNotMatch(await h.page.getAttribute('#chatBtn', 'class'), /\bon\b/);
    await h.page.close();
  });

  test('clipboard switch and the flash on received text', async () => {
    const h = await connected();
    assert.match(await h.page.getAttribute('#clipBtn', 'class'), /\bon\b/);
    await h.page.click('#clipBtn');
    await h.waitSent((m) => m.t === 'clipboard', 'clipboard off');
    assert.doesNotMatch(await h.page.getAttribute('#clipBtn', 'class'), /\bon\b/);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'screen');
    await h.page.click('#clipBtn');
    await waitFor(() => h.of('clipboard').length === 2, 'clipboard on');
    assert.deepEqual(h.of('clipboard'), [{ t: 'clipboard', on: false }, { t: 'clipboard', on: true }]);

    h.json({ t: 'clipped' });
    await waitFor(async () => (await h.text('#clipBtn')) === en['s.clipGot'], 'the flash');
    await waitFor(async () => (await h.text('#clipBtn')) === en['s.clip'], 'back to the label', 4000);
    await h.page.close();
  });

  test('guard banner follows the host\'s "guard" messages', async () => {
    const h = await connected();
    assert.equal(await h.visible('#guardBanner'), false);
    h.json({ t: 'guard', hidden: true, reason: 'bank' });
    await waitFor(() => h.visible('#guardBanner'), 'the banner');
    assert.equal(await h.text('#guardBanner'), en['s.guardHidden']);
    h.json({ t: 'guard', hidden: false, reason: '' });
    await waitFor(async () => !(await h.visible('#guardBanner')), 'the banner to hide');
    await h.page.close();
  });

  test('disconnect sends "disconnect" and closes the socket', async () => {
    const h = await connected();
    await h.page.click('#disconnectBtn');
    await waitFor(() => h.closedByPage(), 'the page to close its socket');
    assert.deepEqual(h.of('disconnect'), [{ t: 'disconnect' }]);
    // The window closes when the browser allows it; otherwise the page says it is disconnected.
    if (!h.page.isClosed()) {
      await waitFor(async () => h.page.isClosed() || (await h.text('#overlayText')) === en['s.disconnected'],
        'closed window or disconnected overlay');
      if (!h.page.isClosed()) {
        assert.equal(await h.visible('#closeWinBtn'), true);
        await h.page.close();
      }
    }
  });
});
