// The session page's keyboard: physical keys by default, text for characters a US layout would not
// give and for what input methods compose, "type characters" for everything; the keyboard lock in
// full screen, the question before closing while connected, and the host's own key combinations.
// Against a scripted viewer bridge.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, waitFor } from './harness.mjs';
import { connectWithFrame, openSession, useStaticAndBrowser } from './session_harness.mjs';

const en = catalogue('en');

describe('session page keyboard', () => {
  const env = useStaticAndBrowser();

  async function connected(opts = {}) {
    const h = await openSession(env.browser, env.web, opts);
    await connectWithFrame(h);
    await h.page.click('#screen');
    return h;
  }

  // Dispatches key events the way a keyboard layout makes them and returns the messages they sent.
  async function keys(h, events) {
    const from = h.sent.length;
    await h.page.evaluate((evs) => {
      const target = document.activeElement;
      for (const [type, init] of evs) target.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init }));
    }, events);
    await new Promise((r) => setTimeout(r, 50));
    return h.sent.slice(from).filter((m) => m.t === 'k' || m.t === 'text');
  }
  const press = (init) => [['keydown', init], ['keyup', init]];

  test('keys a US layout gives go as keys, other characters as text, shortcuts stay keys', async () => {
    const h = await connected();
    const k = (code, down) => ({ t: 'k', code, kc: 0, down });
    const cases = [
      ['a on a US key', press({ code: 'KeyA', key: 'a' }), [k('KeyA', true), k('KeyA', false)]],
      ['Shift+2 gives @', press({ code: 'Digit2', key: '@', shiftKey: true }), [k('Digit2', true), k('Digit2', false)]],
      ['Enter', press({ code: 'Enter', key: 'Enter' }), [k('Enter', true), k('Enter', false)]],
      ['é from the 2 key (French)', press({ code: 'Digit2', key: 'é' }), [{ t: 'text', text: 'é' }]],
      ['a from the Q key (French)', press({ code: 'KeyQ', key: 'a' }), [{ t: 'text', text: 'a' }]],
      ['ü (German)', press({ code: 'BracketLeft', key: 'ü' }), [{ t: 'text', text: 'ü' }]],
      ['ก (Thai)', press({ code: 'KeyD', key: 'ก' }), [{ t: 'text', text: 'ก' }]],
      ['a key the page cannot place', press({ code: '', key: '中' }), [{ t: 'text', text: '中' }]],
      ['€ with AltGr', press({ code: 'KeyE', key: '€', ctrlKey: true, altKey: true, modifierAltGraph: true }),
        [{ t: 'text', text: '€' }]],
      ['Ctrl+W stays a key', press({ code: 'KeyW', key: 'w', ctrlKey: true }), [k('KeyW', true), k('KeyW', false)]],
      ['a dead key sends nothing, the letter it makes comes as text',
        [...press({ code: 'BracketLeft', key: 'Dead' }), ...press({ code: 'KeyE', key: 'ê' })], [{ t: 'text', text: 'ê' }]],
      ['a key an input method is composing with is left to it', press({ code: 'KeyZ', key: 'Process', keyCode: 229, isComposing: true }), []],
    ];
    for (const [what, evs, want] of cases) {
      const got = await keys(h, evs);
      assert.deepEqual(got.map((m) => (m.t === 'k' ? { ...m, kc: 0 } : m)), want, what);
    }
    await h.page.close();
  });

  test('"type characters" sends every character as text, and keeps keys and shortcuts as keys', async () => {
    const h = await connected();
    await h.page.click('#shortcutsBtn');
    await h.page.click('#typeCharsBtn');
    assert.equal(await h.page.getAttribute('#typeCharsBtn', 'aria-checked'), 'true');
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'imeSink', 'the keyboard sits in the text field');
    const got = await keys(h, [...press({ code: 'KeyA', key: 'a' }), ...press({ code: 'Digit2', key: '@', shiftKey: true }),
      ...press({ code: 'Enter', key: 'Enter' }), ...press({ code: 'KeyC', key: 'c', ctrlKey: true })]);
    assert.deepEqual(got.map((m) => (m.t === 'k' ? [m.code, m.down] : m.text)),
      ['a', '@', ['Enter', true], ['Enter', false], ['KeyC', true], ['KeyC', false]]);
    // Clicking the picture keeps the keyboard in the field.
    await h.page.click('#screen');
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'imeSink');
    await h.page.close();
  });

  test('what an input method composes in Chromium arrives as one text', async () => {
    const h = await connected();
    // A compositionend on the canvas (as some platforms deliver it), in the default mode.
    let from = h.sent.length;
    await h.page.evaluate(() => document.getElementById('screen')
      .dispatchEvent(new CompositionEvent('compositionend', { data: '中文', bubbles: true })));
    await h.waitSent((m) => m.t === 'text', 'the composed text', from);
    assert.deepEqual(h.sent.slice(from).filter((m) => m.t === 'text'), [{ t: 'text', text: '中文' }]);

    // A real composition through Chromium's input method interface, in "type characters" mode.
    await h.page.click('#shortcutsBtn');
    await h.page.click('#typeCharsBtn');
    const cdp = await h.page.context().newCDPSession(h.page);
    from = h.sent.length;
    await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
    await cdp.send('Input.imeSetComposition', { text: '中', selectionStart: 1, selectionEnd: 1 });
    await cdp.send('Input.insertText', { text: '中' });
    await h.waitSent((m) => m.t === 'text', 'the committed text', from);
    await cdp.send('Input.insertText', { text: 'ภาษาไทย' });
    await waitFor(() => h.sent.slice(from).filter((m) => m.t === 'text').length === 2, 'the inserted text');
    assert.deepEqual(h.sent.slice(from).filter((m) => m.t === 'text' || m.t === 'k'),
      [{ t: 'text', text: '中' }, { t: 'text', text: 'ภาษาไทย' }], 'nothing of the composition leaks as keys or partial text');
    assert.equal(await h.page.inputValue('#imeSink'), '', 'the field keeps nothing');
    await h.page.close();
  });

  test('the shortcuts menu offers the host system\'s own combinations', async () => {
    const cases = [
      ['linux', [en['k.super'], en['k.terminal'], en['k.runCmd'], 'Alt + Tab', 'Ctrl + W'], [en['k.win'], en['k.winR'], en['k.taskmgr']],
        [en['k.terminal'], ['ControlLeft', 'AltLeft', 'KeyT']]],
      ['windows', [en['k.win'], en['k.winR'], en['k.taskmgr'], 'Alt + Tab'], [en['k.super'], en['k.terminal'], en['k.runCmd']],
        [en['k.winR'], ['MetaLeft', 'KeyR']]],
    ];
    for (const [os, shown, hidden, [label, combo]] of cases) {
      const h = await connected();
      h.json({ t: 'info', hostname: 'pc', os, displays: [], version: '4.6.1', mode: 'relay', lang: '' });
      await waitFor(async () => (await h.text('#hostName')) === 'pc', 'info');
      await h.page.click('#shortcutsBtn');
      const visible = await h.page.$$eval('#shortcutsMenu button', (bs) => bs.filter((b) => !b.hidden).map((b) => b.textContent));
      for (const s of shown) assert.ok(visible.includes(s), `${os}: "${s}" offered`);
      for (const s of hidden) assert.ok(!visible.includes(s), `${os}: "${s}" not offered`);
      await h.page.locator('#shortcutsMenu button:not([hidden])', { hasText: label }).click();
      await waitFor(() => h.of('combo').length === 1, 'the combination');
      assert.deepEqual(h.of('combo')[0], { t: 'combo', keys: combo });
      await h.page.close();
    }
  });

  test('full screen locks the keyboard (Ctrl+W reaches the host), leaving it unlocks', async () => {
    const h = await connected({
      init: () => {
        window.__kb = [];
        Object.defineProperty(navigator, 'keyboard', {
          value: { lock: async (keys) => { window.__kb.push(['lock', keys ?? null]); }, unlock: () => window.__kb.push(['unlock']) },
        });
      },
    });
    await h.page.click('#fullBtn');
    await waitFor(() => h.page.evaluate(() => window.__kb.length === 1), 'the keyboard lock');
    assert.deepEqual(await h.page.evaluate(() => window.__kb), [['lock', null]], 'every key is taken');
    await h.page.click('#screen');
    const from = h.sent.length;
    await h.page.keyboard.press('Control+KeyW');
    await waitFor(() => h.sent.slice(from).some((m) => m.t === 'k' && m.code === 'KeyW' && m.down), 'Ctrl+W sent');
    assert.ok(h.sent.slice(from).some((m) => m.t === 'k' && m.code === 'ControlLeft' && m.down));
    await h.page.evaluate(() => document.exitFullscreen());
    await waitFor(() => h.page.evaluate(() => window.__kb.length === 2), 'the unlock');
    assert.deepEqual((await h.page.evaluate(() => window.__kb))[1], ['unlock']);
    await h.page.close();
  });

  test('closing the window asks first while connected, and not once the session is over', async () => {
    for (const live of [true, false]) {
      const h = await connected();
      if (!live) {
        h.json({ t: 'status', stage: 'closed', msg: '@conn.closed', why: '@end.hostEnded' });
        await waitFor(() => h.visible('#retryBtn'), 'the ended state');
      }
      const dialogs = [];
      h.page.on('dialog', (d) => {
        dialogs.push(d.type());
        d.accept().catch(() => {});
      });
      await h.page.close({ runBeforeUnload: true });
      await waitFor(() => h.page.isClosed(), 'the page to close');
      assert.deepEqual(dialogs, live ? ['beforeunload'] : [], live ? 'connected: asked' : 'ended: not asked');
    }
  });
});
