// The home page against a scripted host (the page's main socket answered by the test the way the
// program answers it): the "Settings saved" toast in the newly chosen language, and footer links only
// when the program has a web site.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, newPage, waitFor } from './harness.mjs';
import { useStaticAndBrowser } from './session_harness.mjs';

const state = (over = {}) => ({
  t: 'state', status: 'online', statusMsg: 'ready', code: '123456789', sessions: [], requests: [], alerts: [],
  ai: false, requireAccept: false, disableP2P: false, lang: 'en', version: '4.6.1', hostname: 'desk', ...over,
});

describe('home page polish', () => {
  const env = useStaticAndBrowser();

  // A page whose host applies commands like the program: each "options" and "setlang" is answered
  // with a state push carrying the values in force after that command.
  async function open(first) {
    const page = await newPage(env.browser);
    const commands = [];
    let cur = first;
    let socket = null;
    await page.routeWebSocket(/\/ws\/main/, (ws) => {
      socket = ws;
      ws.onMessage((m) => {
        const c = JSON.parse(m);
        commands.push(c);
        if (c.t === 'options') cur = { ...cur, requireAccept: c.requireAccept, disableP2P: c.disableP2P };
        if (c.t === 'setlang') cur = { ...cur, lang: c.lang };
        if (c.t === 'options' || c.t === 'setlang') ws.send(JSON.stringify(cur));
      });
      ws.send(JSON.stringify(cur));
    });
    await page.goto(`http://${env.web.addr}/index.html?t=tok`);
    await waitFor(async () => (await page.locator('#code').textContent()).includes('123'), 'the first state');
    return { page, commands, push: (st) => socket.send(JSON.stringify(st)) };
  }

  const cases = [['en', 'th'], ['en', 'ja'], ['de', 'fr'], ['th', 'en']];
  for (const [from, to] of cases) {
    test(`saving ${from} → ${to} says "Settings saved" in ${to}`, async () => {
      const { page, commands } = await open(state({ lang: from }));
      try {
        await page.click('#settingsBtn');
        await page.selectOption('#langSel', to);
        await page.click('#settingsSave');
        await page.waitForFunction(() => !document.getElementById('toast').hidden, null, { polling: 10 });
        assert.equal(await page.locator('#toast').textContent(), catalogue(to)['toast.saved']);
        assert.equal(await page.evaluate(() => document.documentElement.lang), to);
        assert.deepEqual(commands.filter((c) => c.t === 'setlang'), [{ t: 'setlang', lang: to }]);
        // The page stays in the new language once the host confirms it.
        await waitFor(async () => (await page.locator('#settingsBtn').getAttribute('title')) === catalogue(to)['app.settings'],
          'the page in the new language');
      } finally {
        await page.context().close();
      }
    });
  }

  test('footer links only when the program has a web site', async () => {
    for (const [site, shown] of [[undefined, false], [true, true]]) {
      const { page, commands } = await open(state(site ? { site } : {}));
      try {
        await waitFor(async () => (await page.locator('#footerLinks').isVisible()) === shown, `links shown: ${shown}`);
        if (shown) {
          await page.click('#contactLink');
          await waitFor(() => commands.some((c) => c.t === 'openurl'), 'the openurl command');
        }
      } finally {
        await page.context().close();
      }
    }
  });

  test('a session\'s file transfers show under its row: name, direction, progress, end', async () => {
    const sess = (transfers) => ({ sid: 's1', peer: '198.51.100.4', mode: 'relay', since: 0, chat: null, transfers });
    const { page, push } = await open(state({ sessions: [sess(undefined)] }));
    try {
      await waitFor(async () => (await page.locator('.sess-row').count()) === 1, 'the session row');
      assert.equal(await page.locator('.sess-file').count(), 0, 'no transfers: nothing shown');
      const lines = () => page.locator('.sess-file').evaluateAll((els) => els.map((e) => [
        e.dataset.dir, e.className.replace('sess-file', '').trim(), e.querySelector('.sess-file-text').textContent,
        e.querySelector('.sess-file-amount').textContent, e.querySelector('.sess-file-bar > div').style.width]));
      const en = catalogue('en');
      const fill = (k, ...a) => en[k].replace(/\{(\d)\}/g, (_, d) => a[d]);
      push(state({ sessions: [sess([
        { job: 'a', dir: 'in', name: 'photo.jpg', bytes: 512 * 1024, total: 2 * 1024 * 1024, done: false },
        { job: 'b', dir: 'out', name: 'taxes.pdf, notes', bytes: 0, total: 0, done: false },
      ])] }));
      await waitFor(async () => (await lines()).length === 2, 'two transfers');
      assert.deepEqual(await lines(), [
        ['out', '', '⬆ ' + fill('xfer.out', 'taxes.pdf, notes'), '0% · 0 B / 0 B', '0%'],
        ['in', '', '⬇ ' + fill('xfer.in', 'photo.jpg'), '25% · 512 KB / 2.0 MB', '25%'],
      ]);
      push(state({ sessions: [sess([
        { job: 'a', dir: 'in', name: 'photo.jpg', bytes: 2 * 1024 * 1024, total: 2 * 1024 * 1024, done: true },
        { job: 'b', dir: 'out', name: 'taxes.pdf, notes', bytes: 100, total: 4000, done: true, err: '@fx.cancelled' },
      ])] }));
      await waitFor(async () => (await lines())[0][1] === 'failed', 'the ends');
      assert.deepEqual(await lines(), [
        ['out', 'failed', '⬆ ' + fill('xfer.failed', fill('xfer.out', 'taxes.pdf, notes'), en['fx.cancelled']), '100 B', '2%'],
        ['in', 'done', '⬇ ' + fill('xfer.inDone', 'photo.jpg'), '2.0 MB', '100%'],
      ]);
      // Hostile names stay text.
      push(state({ sessions: [sess([{ job: 'c', dir: 'in', name: '<img src=x onerror=alert(1)>', bytes: 1, total: 2, done: false }])] }));
      await waitFor(async () => (await lines()).length === 1, 'the new list');
      assert.equal(await page.locator('.sess-files img').count(), 0);
    } finally {
      await page.context().close();
    }
  });
});
