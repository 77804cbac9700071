// What the session page tells its user about parts that stopped working: a clipboard that cannot be
// used, a stream that stalled, and the guard's banner beside (never over) an open side panel. Against a
// scripted viewer bridge.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, waitFor } from './harness.mjs';
import { begin, connectWithFrame, end, openSession, solidJpeg, tile, useStaticAndBrowser } from './session_harness.mjs';

const en = catalogue('en');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('session page signals', () => {
  const env = useStaticAndBrowser();

  test('the clipboard switch shows either side\'s clipboard as unavailable until it is usable again', async () => {
    const cases = [
      ['the host\'s', { t: 'clipstate', ok: false }, { t: 'clipstate', ok: true }],
      ['this computer\'s', { t: 'clipstate', ok: false, side: 'viewer' }, { t: 'clipstate', ok: true, side: 'viewer' }],
    ];
    for (const [whose, off, on] of cases) {
      const h = await openSession(env.browser, env.web);
      await connectWithFrame(h);
      assert.equal(await h.text('#clipBtn'), en['s.clip'], whose);
      h.json(off);
      await waitFor(async () => (await h.text('#clipBtn')) === en['s.clipOff'], `${whose} clipboard shown unavailable`);
      assert.doesNotMatch(await h.page.getAttribute('#clipBtn', 'class'), /\bon\b/, whose);
      assert.equal(await h.page.isDisabled('#clipBtn'), true, whose);
      assert.equal(await h.page.getAttribute('#clipBtn', 'title'), en['s.clipOffTitle'], whose);
      h.json(on);
      await waitFor(async () => (await h.text('#clipBtn')) === en['s.clip'], `${whose} clipboard usable again`);
      assert.match(await h.page.getAttribute('#clipBtn', 'class'), /\bon\b/, whose);
      assert.equal(await h.page.isDisabled('#clipBtn'), false, whose);
      await h.page.close();
    }
  });

  // Frames seq from..to, one every everyMs.
  async function frames(h, jpeg, from, to, everyMs) {
    for (let seq = from; seq <= to; seq++) {
      h.bin(begin(seq, 200, 100), tile(0, 0, 200, 100, jpeg), end(seq));
      await h.waitSent((m) => m.t === 'ack' && m.seq === seq, `ack ${seq}`);
      await sleep(everyMs);
    }
  }

  test('a stream that stops while frames were flowing asks whether the host answers, then shows the hint until the next frame', async () => {
    const h = await openSession(env.browser, env.web);
    await connectWithFrame(h);
    const jpeg = await solidJpeg(h.page, 200, 100, [90, 20, 20]);
    await frames(h, jpeg, 2, 6, 150);
    const stoppedAt = Date.now();
    const i = await waitFor(() => h.sent.findIndex((m) => m.t === 'probe') + 1, 'a probe', 5000) - 1;
    assert.ok(Date.now() - stoppedAt >= 1500, 'not before two seconds of quiet');
    assert.equal(await h.visible('#stallHint'), false, 'not yet: the host may answer');
    await waitFor(() => h.visible('#stallHint'), 'the hint', 5000);
    assert.equal(await h.text('#stallHint'), en['s.stalled']);
    assert.equal(await h.visible('#overlay'), false, 'the last picture stays in view');
    assert.equal(h.of('probe').length, 1, 'one probe per stall');
    assert.equal(h.of('refresh').length, 0, 'no picture asked for: a still screen costs nothing');
    await frames(h, jpeg, 7, 7, 0);
    await waitFor(async () => !(await h.visible('#stallHint')), 'the hint to go with the next frame');
    assert.ok(i >= 0);

    // A stall that becomes a lost link: "Reconnecting" takes over.
    await frames(h, jpeg, 8, 10, 150);
    await waitFor(() => h.visible('#stallHint'), 'the hint again', 8000);
    h.json({ t: 'status', stage: 'connecting', msg: '@conn.reconnecting' });
    await waitFor(async () => (await h.text('#overlayText')) === en['conn.reconnecting'], 'reconnecting');
    await waitFor(async () => !(await h.visible('#stallHint')), 'the hint to give way');
    await h.page.close();
  });

  test('a host whose screen merely stopped changing answers the probe: no hint; one still picture asks nothing', async () => {
    const h = await openSession(env.browser, env.web);
    await connectWithFrame(h);
    await sleep(2600);
    assert.equal(h.of('probe').length, 0, 'one picture and then none is a still screen, not a stall');
    const jpeg = await solidJpeg(h.page, 200, 100, [20, 90, 20]);
    await frames(h, jpeg, 2, 5, 150);
    const i = await waitFor(() => h.sent.findIndex((m) => m.t === 'probe') + 1, 'a probe', 5000) - 1;
    assert.ok(i >= 0);
    h.json({ t: 'alive' });  // the bridge heard the host's pong
    await sleep(4000);
    assert.equal(await h.visible('#stallHint'), false);
    assert.equal(h.of('probe').length, 1, 'no further probe without new frames');
    await h.page.close();
  });

  test('the guard\'s banner stays beside an open side panel, clear of its tabs and title', async () => {
    for (const width of [1100, 800, 560]) {
      const h = await openSession(env.browser, env.web, { viewport: { width, height: 600 } });
      await connectWithFrame(h);
      h.json({ t: 'guard', hidden: true, reason: 'bank' });
      await waitFor(() => h.visible('#guardBanner'), 'the banner');
      for (const panel of ['chat', 'ai']) {
        await h.page.evaluate((p) => {
          document.getElementById('chatPanel').hidden = p !== 'chat';
          document.getElementById('aiPanel').hidden = p !== 'ai';
        }, panel);
        const targets = panel === 'ai' ? '#aiPanel .ai-tab' : '#chatPanel .side-title';
        // Every tab (or the title) is what a click at its centre reaches.
        const covered = await h.page.$$eval(targets, (els) => els.filter((el) => {
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !(hit && el.contains(hit));
        }).map((el) => el.textContent));
        assert.deepEqual(covered, [], `${width} px, ${panel} panel: covered by the banner`);
        if (width >= 800) {
          // Where there is room, the banner is in the free space beside the panel, fully in view.
          const [b, p] = await h.page.evaluate((id) => [document.getElementById('guardBanner'), document.getElementById(id)]
            .map((el) => el.getBoundingClientRect().toJSON()), panel === 'ai' ? 'aiPanel' : 'chatPanel');
          assert.ok(b.right <= p.left, `${width} px, ${panel}: banner ends at ${b.right}, panel starts at ${p.left}`);
          assert.ok(b.left >= 0, `${width} px, ${panel}: banner starts at ${b.left}`);
        }
      }
      await h.page.close();
    }
  });
});
