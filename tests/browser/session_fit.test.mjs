// The session page's "fit" view beside an open side panel: the picture is scaled into the space the
// panel leaves, never under it, and takes the whole width back when the panel closes.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { connectWithFrame, openSession, useStaticAndBrowser } from './session_harness.mjs';

const box = (page, sel) => page.locator(sel).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
});

describe('fit beside a side panel', () => {
  const env = useStaticAndBrowser();

  const cases = [
    { name: '800x600 window, chat panel', viewport: { width: 800, height: 600 }, btn: '#chatBtn', panel: '#chatPanel' },
    { name: '1280x800 window, chat panel', viewport: { width: 1280, height: 800 }, btn: '#chatBtn', panel: '#chatPanel' },
    { name: '1280x800 window, AI panel', viewport: { width: 1280, height: 800 }, btn: '#aiBtn', panel: '#aiPanel' },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const h = await openSession(env.browser, env.web, { viewport: c.viewport });
      try {
        await connectWithFrame(h, { w: 1600, h: 900 });
        // The AI button shows only when the service offers AI; the layout is the same for both panels.
        await h.page.evaluate(() => { document.getElementById('aiBtn').hidden = false; });
        const full = await box(h.page, '#screen');
        const view = await box(h.page, '#viewport');
        assert.ok(full.width > view.width - 2, `without a panel the picture takes the width (${full.width} of ${view.width})`);

        await h.page.click(c.btn);
        assert.equal(await h.visible(c.panel), true);
        const side = await box(h.page, c.panel);
        await waitFor(async () => (await box(h.page, '#screen')).right <= side.left + 0.5, 'the picture beside the panel');
        const pic = await box(h.page, '#screen');
        const room = side.left - view.left;
        // Scaled to the room left (width-bound at 16:9 in these windows), aspect kept, inside the viewport.
        assert.ok(Math.abs(pic.width - room) <= 1, `picture ${pic.width} px wide in ${room} px`);
        assert.ok(Math.abs(pic.width / pic.height - 1600 / 900) < 0.01, `aspect ${pic.width}x${pic.height}`);
        assert.ok(pic.left >= view.left - 0.5 && pic.top >= view.top - 0.5 && pic.bottom <= view.bottom + 0.5);
        if (process.env.UX_SHOTS && c.viewport.width === 800) await h.page.screenshot({ path: process.env.UX_SHOTS + '/fit_beside_chat_800x600.png' });

        // The point under the picture's right edge is the picture's, not the panel's.
        const hit = await h.page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.id, [pic.right - 3, pic.top + pic.height / 2]);
        assert.equal(hit, 'screen');

        await h.page.click(c.btn);
        await waitFor(async () => (await box(h.page, '#screen')).width > view.width - 2, 'the whole width again');
      } finally {
        await h.page.context().close();
      }
    });
  }

  test('actual size keeps its scrolling area under the panel', async () => {
    const h = await openSession(env.browser, env.web, { viewport: { width: 800, height: 600 } });
    try {
      await connectWithFrame(h, { w: 1600, h: 900 });
      await h.page.click('#fitBtn');
      await h.page.click('#chatBtn');
      const pic = await box(h.page, '#screen');
      assert.equal(Math.round(pic.width), 1600);
    } finally {
      await h.page.context().close();
    }
  });
});
