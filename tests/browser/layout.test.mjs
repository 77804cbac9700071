// Layout of the home page in both palettes and in languages with long or non-Latin texts, against the
// real program. Saves screenshots to $CORVANE_SHOTS (default /tmp/corvane-shots) for a look by eye, and
// checks what a look would catch: nothing sticks out of its card, bar or dialog, no button clips its
// label, and the whole block fits the window.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  binariesMissing, catalogue, launchBrowser, newPage, startCorvane, startRendezvous, stopAll, tempDir, waitFor,
} from './harness.mjs';

const SHOTS = process.env.CORVANE_SHOTS || '/tmp/corvane-shots';

// Elements that stick out of their container, and buttons whose label does not fit.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const name = (el) => el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + [...el.classList].join('.');
    const containers = [...document.querySelectorAll('.card, .topbar, .footer, .sess-row, .dialog')].filter(visible);
    for (const box of containers) {
      const outer = box.getBoundingClientRect();
      for (const el of box.querySelectorAll('*')) {
        if (!visible(el) || el.closest('svg') && el.tagName !== 'svg') continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        if (r.left < outer.left - 1 || r.right > outer.right + 1 || r.top < outer.top - 1 || r.bottom > outer.bottom + 1) {
          problems.push(`${name(el)} sticks out of ${name(box)}`);
        }
      }
    }
    for (const el of document.querySelectorAll('button, .status, .code, .code-input')) {
      if (visible(el) && el.scrollWidth > el.clientWidth + 1) problems.push(`${name(el)} clips its text`);
    }
    const app = document.getElementById('app').getBoundingClientRect();
    if (app.left < -1 || app.right > innerWidth + 1 || app.top < -1 || app.bottom > innerHeight + 1) {
      problems.push('the block does not fit the window');
    }
    return problems;
  });
}

function dataDirWith(lang) {
  const dir = tempDir('corvane-data-');
  writeFileSync(join(dir, 'config.json'), JSON.stringify({ requireAccept: true, disableP2P: false, lang }));
  return dir;
}

describe('home page layout', () => {
  let rdv;
  let browser;

  before(async () => {
    const missing = binariesMissing();
    if (missing) throw new Error(missing);
    mkdirSync(SHOTS, { recursive: true });
    rdv = await startRendezvous();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await stopAll();
  });

  const variants = [
    { name: 'light', lang: 'en', colorScheme: 'light' },
    { name: 'dark', lang: 'en', colorScheme: 'dark' },
    { name: 'thai', lang: 'th', colorScheme: 'light' },
    { name: 'japanese', lang: 'ja', colorScheme: 'light' },
    { name: 'russian', lang: 'ru', colorScheme: 'dark' },
    { name: 'khmer', lang: 'km', colorScheme: 'light' },
    { name: 'burmese', lang: 'my', colorScheme: 'light' },
  ];

  for (const v of variants) {
    test(`${v.name}: home page and settings dialog`, async () => {
      const app = await startCorvane({ server: rdv.url, dataDir: dataDirWith(v.lang) });
      const page = await newPage(browser, { colorScheme: v.colorScheme, viewport: { width: 1024, height: 700 } });
      await page.goto(app.url);
      const cat = catalogue(v.lang);
      await waitFor(async () => (await page.locator('#statusText').textContent()) === cat['st.online'], 'online status');
      await page.evaluate(() => document.fonts.ready);
      assert.equal(await page.locator('#codeNote').textContent(), cat['host.noteAsk']);
      assert.deepEqual(await layoutProblems(page), [], 'home page');
      await page.screenshot({ path: join(SHOTS, `home-${v.name}.png`) });

      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, v.colorScheme === 'dark' ? 'rgb(15, 19, 26)' : 'rgb(244, 246, 250)');

      await page.locator('#settingsBtn').click();
      assert.deepEqual(await layoutProblems(page), [], 'settings dialog');
      await page.screenshot({ path: join(SHOTS, `settings-${v.name}.png`) });
      await page.context().close();
      await app.stop();
    });
  }

  test('first-run language picker', async () => {
    const app = await startCorvane({ server: rdv.url });
    const page = await newPage(browser, { locale: 'ja-JP', viewport: { width: 1024, height: 700 } });
    await page.goto(app.url);
    await page.locator('#langDlg').waitFor({ state: 'visible' });
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await layoutProblems(page), []);
    await page.screenshot({ path: join(SHOTS, 'language-picker.png') });
    await page.context().close();
    await app.stop();
  });
});
