// The translation layer (i18n.js) in Chromium, loaded alone into a page of the real program's UI server
// so that it fetches the embedded catalogue files.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  binariesMissing, catalogue, launchBrowser, newPage, startCorvane, startRendezvous, stopAll,
} from './harness.mjs';

const en = catalogue('en');

describe('translation layer', () => {
  let app;
  let browser;

  before(async () => {
    const missing = binariesMissing();
    if (missing) throw new Error(missing);
    const rdv = await startRendezvous();
    app = await startCorvane({ server: rdv.url });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await stopAll();
  });

  // A page holding only i18n.js (the UI server's 404 page at the root, so "i18n/" resolves there).
  async function bare(locale = 'en-US') {
    const page = await newPage(browser, { locale });
    const fetched = [];
    page.on('request', (r) => { if (r.url().includes('/i18n/')) fetched.push(new URL(r.url()).pathname); });
    await page.goto(`http://${app.addr}/blank`);
    await page.addScriptTag({ url: '/i18n.js' });
    return { page, fetched };
  }

  test('loadLang: unknown codes give English; a language falls back to English key by key', async () => {
    const { page, fetched } = await bare();
    assert.equal(await page.evaluate(() => loadLang('xx')), 'en');
    assert.equal(await page.evaluate(() => [curLang(), document.documentElement.lang, t('ctl.connect')].join('|')),
      ['en', 'en', en['ctl.connect']].join('|'));
    assert.deepEqual(fetched, ['/i18n/en.json']);

    // A catalogue without one key: that key shows in English; a key nobody has shows itself.
    const th = catalogue('th');
    const partial = { ...th };
    delete partial['ctl.need9'];
    await page.route('**/i18n/th.json', (r) => r.fulfill({ json: partial }));
    await page.evaluate(() => loadLang('th'));
    assert.equal(await page.evaluate(() => t('ctl.connect')), th['ctl.connect']);
    assert.equal(await page.evaluate(() => t('ctl.need9')), en['ctl.need9']);
    assert.equal(await page.evaluate(() => t('no.such.key')), 'no.such.key');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'th');

    // A language whose file cannot be read: English texts, but the language is still the one chosen.
    await page.route('**/i18n/de.json', (r) => r.fulfill({ status: 404, body: 'gone' }));
    assert.equal(await page.evaluate(() => loadLang('de')), 'de');
    assert.equal(await page.evaluate(() => t('ctl.connect')), en['ctl.connect']);
    // Every load asks the server again (no cache), English only once.
    await page.evaluate(() => loadLang('ja'));
    await page.evaluate(() => loadLang('ja'));
    assert.equal(fetched.filter((p) => p === '/i18n/ja.json').length, 2);
    assert.equal(fetched.filter((p) => p === '/i18n/en.json').length, 1);
    await page.context().close();
  });

  test('t fills placeholders; tr expands "@key|args" and leaves other texts alone', async () => {
    const { page } = await bare();
    await page.evaluate(() => loadLang('en'));
    const got = await page.evaluate(() => ({
      version: tr('@conn.version|4|5'),
      plain: tr('connection refused by peer'),
      key: tr('@code.must9'),
      notText: tr(42),
      oneArg: t('f.more', 'a.txt'),
      both: t('f.more', 'a.txt', 3),
      unknownWithArgs: tr('@no.key|1'),
      emptyArg: tr('@upd.failed|'),
    }));
    assert.equal(got.version, en['conn.version'].replace('{0}', '4').replace('{1}', '5'));
    assert.equal(got.plain, 'connection refused by peer');
    assert.equal(got.key, en['code.must9']);
    assert.equal(got.notText, 42);
    assert.equal(got.oneArg, en['f.more'].replace('{0}', 'a.txt').replace('{1}', ''));
    assert.equal(got.both, en['f.more'].replace('{0}', 'a.txt').replace('{1}', '3'));
    assert.equal(got.unknownWithArgs, 'no.key');
    assert.equal(got.emptyArg, en['upd.failed'].replace('{0}', ''));
    await page.context().close();
  });

  test('applyI18n fills the four marks and calls the page hook', async () => {
    const { page } = await bare();
    await page.evaluate(() => {
      document.body.innerHTML = '<p id="a" data-i18n="ctl.title"></p><button id="b" data-i18n-title="host.copy"></button>'
        + '<input id="c" data-i18n-ph="chat.placeholder"><ul id="d" data-i18n-empty="f.none"></ul>';
      window.hookCalls = 0;
      window.onI18nApplied = () => { window.hookCalls++; };
    });
    await page.evaluate(() => loadLang('ru'));
    const ru = catalogue('ru');
    const got = await page.evaluate(() => ({
      a: document.getElementById('a').textContent,
      b: document.getElementById('b').title,
      c: document.getElementById('c').placeholder,
      d: document.getElementById('d').dataset.empty,
      hook: window.hookCalls,
    }));
    assert.deepEqual(got, { a: ru['ctl.title'], b: ru['host.copy'], c: ru['chat.placeholder'], d: ru['f.none'], hook: 1 });
    await page.context().close();
  });

  test('systemLang takes the browser language, or its base before "-", else English', async () => {
    const cases = [
      ['th-TH', 'th'], ['pt-BR', 'pt'], ['zh-TW', 'zh'], ['en-GB', 'en'], ['ms', 'ms'], ['de-AT', 'de'],
      ['kok', 'en'], ['fil-PH', 'en'], ['nl-NL', 'en'],
    ];
    for (const [locale, code] of cases) {
      const { page } = await bare(locale);
      assert.equal(await page.evaluate(() => systemLang()), code, locale);
      await page.context().close();
    }
  });
});
