// The home page in Chromium against the real corvane and corvane-rendezvous programs.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { restartablePort } from '../tools/ports.mjs';
import { join } from 'node:path';
import {
  binariesMissing, catalogue, contentSecurityPolicy, launchBrowser, newPage, readJson, startCorvane, startRendezvous,
  stopAll, takeCspViolations, tempDir, waitFor,
} from './harness.mjs';

const en = catalogue('en');

// A data folder whose config.json already holds a language, so the picker stays closed.
function dataDirWith(values) {
  const dir = tempDir('corvane-data-');
  writeFileSync(join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: false, lang: 'en', ...values }));
  return dir;
}

async function text(page, sel) {
  return (await page.locator(sel).textContent()) ?? '';
}

async function onlineCode(page) {
  return waitFor(async () => {
    const status = await text(page, '#statusText');
    const code = await text(page, '#code');
    return status === en['st.online'] && /^\d{3} \d{3} \d{3}$/.test(code) ? code : false;
  }, 'the page to show "Online · Ready" and a code');
}

describe('home page with the real program', () => {
  let rdv;
  let browser;

  before(async () => {
    const missing = binariesMissing();
    if (missing) throw new Error(missing);
    rdv = await startRendezvous();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await stopAll();
  });

  test('first run shows the picker with the system language; choosing one translates the page and stores it', async () => {
    const app = await startCorvane({ server: rdv.url });
    const page = await newPage(browser, { locale: 'th-TH' });
    await page.goto(app.url);
    await page.locator('#langDlg').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#langGrid button').count(), 17);
    assert.deepEqual(await page.locator('#langGrid button.suggested').evaluateAll((bs) => bs.map((b) => b.dataset.code)), ['th']);
    // Behind the picker the page is already in the suggested language.
    const th = catalogue('th');
    assert.equal(await text(page, '#connectBtn'), th['ctl.connect']);
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'th');

    await page.locator('#langGrid button[data-code="ja"]').click();
    await page.locator('#langDlg').waitFor({ state: 'hidden' });
    const ja = catalogue('ja');
    await waitFor(async () => (await text(page, '#connectBtn')) === ja['ctl.connect'], 'Japanese texts');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
    assert.equal(await page.locator('#settingsBtn').getAttribute('title'), ja['app.settings']);
    await waitFor(() => readJson(join(app.dataDir, 'config.json'))?.lang === 'ja', 'config.json to hold lang "ja"');

    // The choice is made once: a reload comes up in Japanese without the picker.
    await page.reload();
    await waitFor(async () => (await text(page, '#statusText')) === ja['st.online'], 'Japanese online status');
    assert.equal(await page.locator('#langDlg').isVisible(), false);
    assert.deepEqual(page.errors ?? [], []);
    await page.context().close();
    await app.stop();
  });

  test('the page shows the registered code in groups of three and "Online · Ready"', async () => {
    const app = await startCorvane({ server: rdv.url, dataDir: dataDirWith({}) });
    const page = await newPage(browser);
    await page.goto(app.url);
    const shown = await onlineCode(page);
    // The code on the page is the one the rendezvous server assigned (as the server logged it; the
    // program never writes its code to its log).
    const assigned = await waitFor(() => [...rdv.output().matchAll(/host registered (\d{9})/g)].pop()?.[1],
      'the registration in the server log');
    assert.ok(!readFileSync(join(app.dataDir, 'halvern.log'), 'utf8').includes(assigned), 'no code in the log');
    assert.equal(shown.replace(/ /g, ''), assigned);
    assert.equal(shown, assigned.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3'));
    assert.equal(await page.locator('#statusDot').getAttribute('class'), 'dot online');
    assert.equal(await text(page, '#version'), 'v4.6.1');
    assert.equal(await text(page, '#codeNote'), en['host.noteDirect']);
    assert.deepEqual(page.errors ?? [], []);
    await page.context().close();
    await app.stop();
  });

  test('the page and its API answers send no referrer and the content policy; an inline script does not run', async () => {
    const app = await startCorvane({ server: rdv.url, dataDir: dataDirWith({}) });
    const page = await newPage(browser);
    const res = await page.goto(app.url);
    const addr = new URL(app.url).host;
    const headers = res.headers();
    assert.equal(headers['content-security-policy'], contentSecurityPolicy(addr));
    assert.equal(headers['referrer-policy'], 'no-referrer');
    const token = new URL(app.url).searchParams.get('t');
    const api = await fetch(`http://${addr}/api/prepare?t=${token}`, { method: 'POST', body: '{"code":"123456789"}' });
    assert.equal(api.status, 200);
    assert.equal(api.headers.get('content-security-policy'), contentSecurityPolicy(addr));
    assert.equal(api.headers.get('referrer-policy'), 'no-referrer');
    await onlineCode(page);

    // What an injected page fragment would try: an inline script, an inline handler and a script from
    // elsewhere. None runs, and the page reports each as a policy violation.
    const reported = await page.evaluate(() => new Promise((resolve) => {
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        seen.push(e.violatedDirective);
        if (seen.length === 3) resolve(seen.sort());
      });
      const inline = document.createElement('script');
      inline.textContent = 'window.ranInline = true;';
      document.body.appendChild(inline);
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.ranHandler = true');
      img.src = 'data:,x';
      document.body.appendChild(img);
      const remote = document.createElement('script');
      remote.src = 'http://127.0.0.2:9/x.js';
      document.body.appendChild(remote);
    }));
    assert.deepEqual(reported, ['script-src-attr', 'script-src-elem', 'script-src-elem']);
    assert.equal(await page.evaluate(() => window.ranInline === true || window.ranHandler === true), false);
    assert.ok(takeCspViolations(page).length >= 2, 'the console names the refused scripts');
    assert.deepEqual(page.errors ?? [], []);
    await page.context().close();
    await app.stop();
  });

  test('settings save requireAccept and disableP2P into config.json', async () => {
    const app = await startCorvane({ server: rdv.url, dataDir: dataDirWith({}) });
    const page = await newPage(browser);
    await page.goto(app.url);
    await onlineCode(page);

    await page.locator('#settingsBtn').click();
    assert.equal(await page.locator('#optAsk').isChecked(), false);
    assert.equal(await page.locator('#optNoP2P').isChecked(), false);
    assert.equal(await page.locator('#langSel').inputValue(), 'en');
    await page.locator('#optAsk').check();
    await page.locator('#optNoP2P').check();
    await page.locator('#settingsSave').click();
    await page.locator('#settingsDlg').waitFor({ state: 'hidden' });
    assert.equal(await text(page, '#toast'), en['toast.saved']);
    await waitFor(() => {
      const c = readJson(join(app.dataDir, 'config.json'));
      return c && c.requireAccept === true && c.disableP2P === true && c.lang === 'en';
    }, 'config.json with both options on');
    await waitFor(async () => (await text(page, '#codeNote')) === en['host.noteAsk'], 'the "ask first" note');

    // Reopening shows the stored values; cancel sends nothing.
    await page.locator('#settingsBtn').click();
    assert.equal(await page.locator('#optAsk').isChecked(), true);
    assert.equal(await page.locator('#optNoP2P').isChecked(), true);
    await page.locator('#optAsk').uncheck();
    await page.locator('#settingsCancel').click();
    // Turning one off again and changing the language in the same save.
    await page.locator('#settingsBtn').click();
    assert.equal(await page.locator('#optAsk').isChecked(), true, 'cancel kept the stored value');
    await page.locator('#optNoP2P').uncheck();
    await page.locator('#langSel').selectOption('ru');
    await page.locator('#settingsSave').click();
    const ru = catalogue('ru');
    await waitFor(async () => (await text(page, '#connectBtn')) === ru['ctl.connect'], 'Russian texts');
    await waitFor(() => {
      const c = readJson(join(app.dataDir, 'config.json'));
      return c && c.requireAccept === true && c.disableP2P === false && c.lang === 'ru';
    }, 'config.json with the new values');
    await page.context().close();
    await app.stop();
  });

  test('new code asks first, then the code changes', async () => {
    const app = await startCorvane({ server: rdv.url, dataDir: dataDirWith({}) });
    const page = await newPage(browser);
    await page.goto(app.url);
    const before = await onlineCode(page);
    const asked = [];
    page.once('dialog', (d) => { asked.push(d.message()); d.accept(); });
    await page.locator('#newCodeBtn').click();
    const after = await waitFor(async () => {
      const c = await text(page, '#code');
      return /^\d{3} \d{3} \d{3}$/.test(c) && c !== before && (await text(page, '#statusText')) === en['st.online'] ? c : false;
    }, 'a different code');
    assert.deepEqual(asked, [en['confirm.newCode']]);
    assert.notEqual(after, before);
    await page.context().close();
    await app.stop();
  });

  test('the remote code field keeps only 9 digits, typed or pasted; connecting checks the code', async () => {
    const app = await startCorvane({ server: rdv.url, dataDir: dataDirWith({}) });
    const page = await newPage(browser);
    const prepares = [];
    page.on('request', (r) => { if (r.url().includes('/api/prepare')) prepares.push(r.url()); });
    await page.goto(app.url);
    const own = await onlineCode(page);
    const input = page.locator('#remoteCode');

    await input.pressSequentially('12a3-45b6789012');
    assert.equal(await input.inputValue(), '123 456 789');

    const paste = (textToPaste) => input.evaluate((el, s) => {
      el.value = '';
      const dt = new DataTransfer();
      dt.setData('text/plain', s);
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, textToPaste);
    for (const [pasted, shown] of [['123-456-789', '123 456 789'], ['code: 98 76 54 32 10 77', '987 654 321'], ['12-34', '123 4'], ['none', '']]) {
      await paste(pasted);
      assert.equal(await input.inputValue(), shown, `pasting ${JSON.stringify(pasted)}`);
    }

    // Too short.
    await input.fill('12345678');
    await page.locator('#connectBtn').click();
    assert.equal(await text(page, '#connectErr'), en['ctl.need9']);
    // This computer's own code: refused on the page, nothing is sent.
    await input.fill(own.replace(/ /g, ''));
    await page.locator('#connectBtn').click();
    assert.equal(await text(page, '#connectErr'), en['ctl.ownCode']);
    assert.deepEqual(prepares, []);

    // Another code: the session page opens in a new window with the view key.
    const other = own.startsWith('1') ? '234567891' : '123456789';
    await input.fill(other);
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.locator('#connectBtn').click()]);
    const url = new URL(popup.url());
    assert.equal(url.pathname, '/session.html');
    assert.equal(url.searchParams.get('t'), app.token);
    assert.match(url.searchParams.get('k'), /^[0-9a-f]{24}$/);
    assert.equal(url.searchParams.get('id'), other);
    assert.equal(url.searchParams.get('lang'), 'en');
    assert.equal(await input.inputValue(), '', 'the field is cleared');
    assert.equal(await text(page, '#connectErr'), '');
    assert.equal(prepares.length, 1);
    await page.context().close();
    await app.stop();
  });

  test('quit asks first and ends the program; the page then says Corvane is not running', async () => {
    const app = await startCorvane({ server: rdv.url, dataDir: dataDirWith({}) });
    const page = await newPage(browser);
    await page.goto(app.url);
    await onlineCode(page);
    await page.locator('#settingsBtn').click();
    page.once('dialog', (d) => d.dismiss());
    await page.locator('#quitBtn').click();
    await page.locator('#settingsBtn').waitFor();
    assert.equal(app.proc.exitCode, null, 'declining the confirmation keeps the program running');

    const asked = [];
    page.once('dialog', (d) => { asked.push(d.message()); d.accept(); });
    await page.locator('#quitBtn').click();
    const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 10000))]);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.deepEqual(asked, [en['confirm.quit']]);
    await waitFor(async () => (await text(page, '#statusText')) === en['st.stopped'], '"Corvane is not running"');
    assert.equal(await page.locator('#statusDot').getAttribute('class'), 'dot offline');
    assert.equal(await text(page, '#code'), '— — —');
    await page.context().close();
  });

  test('the page reconnects by itself after the program restarts', async () => {
    // Restarted on the same port: one that no other program is given while the program is down.
    const port = await restartablePort();
    const token = 'ab'.repeat(16);
    const dataDir = dataDirWith({});
    // A developer build may keep the UI token across the restart (HV_UI_TOKEN), so the open page's
    // address stays valid.
    const first = await startCorvane({ server: rdv.url, dataDir, port, env: { HV_UI_TOKEN: token } });
    assert.equal(first.token, token);
    const page = await newPage(browser);
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    await page.goto(first.url);
    await onlineCode(page);
    await first.stop();
    await waitFor(async () => (await text(page, '#statusText')) === en['st.stopped'], '"Corvane is not running"');

    const second = await startCorvane({ server: rdv.url, dataDir, port, env: { HV_UI_TOKEN: token } });
    assert.equal(second.url, first.url);
    await onlineCode(page);
    assert.ok(sockets.length >= 2, `a new main socket was opened (${sockets.length})`);
    assert.ok(sockets.every((u) => u === `ws://${second.addr}/ws/main?t=${token}`), sockets.join(', '));
    await page.context().close();
    await second.stop();
  });
});
