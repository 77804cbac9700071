// The session page's transfer rows show the speed of the last seconds and the time left at that speed,
// against a scripted bridge and the page's clock moved by the test.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, waitFor } from './harness.mjs';
import { connectWithFrame, openSession, useStaticAndBrowser } from './session_harness.mjs';

const MB = 1024 * 1024;

describe('transfer speed and time left', () => {
  const env = useStaticAndBrowser();

  // A connected page with one download started (its job id is returned).
  async function withDownload(lang = 'en') {
    const h = await openSession(env.browser, env.web, {
      query: `t=tok&k=key&id=123456789&lang=${lang}`,
      // Page time moves only when the test moves it.
      setup: async (page) => {
        const t0 = Date.now();
        await page.clock.install({ time: t0 });
        await page.clock.pauseAt(t0 + 1000);
      },
    });
    await connectWithFrame(h);
    await h.page.click('#filesBtn');
    const lls = h.sent[await h.waitSent((m) => m.t === 'lls', 'lls')];
    h.json({ t: 'lls_r', req: lls.req, listing: { path: '/home/u', parent: '/home', entries: [] } });
    const ls = h.sent[await h.waitSent((m) => m.t === 'ls', 'ls')];
    h.json({ t: 'ls_r', req: ls.req, listing: { path: '/srv', parent: '/', entries: [
      { name: 'disk.img', path: '/srv/disk.img', dir: false, size: 10 * MB, mtime: 1 },
    ] } });
    await waitFor(async () => (await h.page.locator('#paneRemote .entry').count()) === 1, 'the remote listing');
    await h.page.locator('#paneRemote .entry').first().click();
    await h.page.click('#recvBtn');
    const job = h.sent[await h.waitSent((m) => m.t === 'download', 'download')].job;
    return { h, job };
  }

  const status = (h) => h.page.locator('#transfers .xfer .xfer-status').first().textContent();

  test('speed and time left from the progress of the last seconds', async () => {
    const { h, job } = await withDownload();
    const at = async (ms, bytes) => {
      await h.page.clock.runFor(ms);
      h.json({ t: 'progress', job, dir: 'down', name: 'disk.img', bytes, total: 10 * MB });
    };
    await at(0, 0);
    await waitFor(async () => (await status(h)) === '0% · 0 B', 'the first progress (no speed yet)');
    await at(2000, 2 * MB);
    await waitFor(async () => (await status(h)) === '20% · 2.0 MB · 1.0 MB/s · 0:08 left', 'speed and time left');
    // The speed follows the last five seconds: 4 MB in the 4 s after a stall of 4 s.
    await at(4000, 2 * MB);
    await at(2000, 4 * MB);
    await at(2000, 6 * MB);
    await waitFor(async () => (await status(h)) === '60% · 6.0 MB · 1.0 MB/s · 0:04 left', 'the recent speed');
    h.json({ t: 'progress', job, dir: 'down', bytes: 10 * MB, total: 10 * MB, done: true });
    await waitFor(async () => (await status(h)) === catalogue('en')['f.done'].replace('{0}', '10 MB'), 'the end');
    await h.page.context().close();
  });

  test('in the page\'s language, with hours for long transfers', async () => {
    const { h, job } = await withDownload('de');
    h.json({ t: 'progress', job, dir: 'down', bytes: 0, total: 10 * MB });
    await h.page.clock.runFor(1000);
    h.json({ t: 'progress', job, dir: 'down', bytes: 1024, total: 10 * MB });
    await waitFor(async () => (await status(h)) === '0% · 1.0 KB · 1.0 KB/s · noch 2:50:39', 'German texts, h:mm:ss');
    await h.page.context().close();
  });
});
