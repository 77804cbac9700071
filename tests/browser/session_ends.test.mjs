// How the session page ends: every failure leaves an error state (the message, Retry, no Disconnect,
// no "Connecting..." title), an ended session says why, and Retry connects again to the same code with
// a fresh view key. Against a scripted viewer bridge.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, waitFor } from './harness.mjs';
import { connectWithFrame, openSession, useStaticAndBrowser } from './session_harness.mjs';

const en = catalogue('en');

describe('session page end states', () => {
  const env = useStaticAndBrowser();

  // A session page whose /api/prepare answers with view keys key-2, key-3, ... and records the requests.
  async function open() {
    const prepares = [];
    const h = await openSession(env.browser, env.web, {
      setup: (page) => page.route('**/api/prepare', async (route) => {
        const req = route.request();
        prepares.push({ headers: req.headers(), body: JSON.parse(req.postData() || '{}') });
        await route.fulfill({ status: 200, contentType: 'application/json',
          body: JSON.stringify({ id: '123456789', k: 'key-' + (prepares.length + 1) }) });
      }),
    });
    h.prepares = prepares;
    return h;
  }

  async function errorState(h, text) {
    await waitFor(async () => (await h.text('#overlayText')) === text, `the overlay to say "${text}"`, 5000);
    assert.equal(await h.visible('#retryBtn'), true, 'Retry is offered');
    assert.equal(await h.visible('#disconnectBtn'), false, 'no Disconnect for a connection that is not there');
    assert.equal(await h.visible('#spinner'), false);
    assert.notEqual(await h.text('#hostName'), en['s.connecting'], 'the title no longer says "Connecting..."');
  }

  test('each way a first attempt fails shows its own message with Retry', async () => {
    const cases = [
      ['not answered in time', { t: 'status', stage: 'error', msg: '@conn.askTimedOut' }, en['conn.askTimedOut']],
      ['declined', { t: 'status', stage: 'error', msg: '@conn.denied' }, en['conn.denied']],
      ['host closed', { t: 'status', stage: 'error', msg: '@conn.hostClosed' }, en['conn.hostClosed']],
      ['page socket lost', null, en['s.failed']],
    ];
    assert.notEqual(en['conn.askTimedOut'], en['conn.denied']);
    for (const [what, msg, text] of cases) {
      const h = await open();
      if (msg) h.json(msg);
      else await h.socket().close();
      await errorState(h, text).catch((e) => { e.message = `${what}: ${e.message}`; throw e; });
      await h.page.close();
    }
  });

  test('an ended session says why', async () => {
    const cases = [
      ['@end.hostEnded', en['end.hostEnded']],
      ['@end.declined', en['end.declined']],
      ['@end.networkLost', en['end.networkLost']],
      ['@end.hostClosed', en['end.hostClosed']],
    ];
    for (const [why, text] of cases) {
      const h = await open();
      await connectWithFrame(h);
      h.json({ t: 'status', stage: 'closed', msg: '@conn.closed', why });
      await errorState(h, en['conn.closed'] + ' ' + text);
      // The title keeps the host's name it had.
      await h.page.close();
    }
  });

  test('Retry asks for a new view key for the same code and opens the session socket with it', async () => {
    const h = await open();
    h.json({ t: 'status', stage: 'error', msg: '@conn.notFound' });
    await errorState(h, en['conn.notFound']);
    const first = h.socket();
    await h.page.click('#retryBtn');
    await waitFor(() => h.socket() !== first && h.socket().url().includes('k=key-2'), 'a socket with the new key', 15000);
    assert.equal(h.prepares.length, 1);
    assert.deepEqual(h.prepares[0].body, { code: '123456789' });
    assert.equal(h.prepares[0].headers['x-hv-token'], 'tok');
    assert.ok(h.socket().url().includes('t=tok'));
    // Connecting again: the spinner, a live Disconnect, no Retry.
    await waitFor(async () => (await h.text('#overlayText')) === en['s.connecting'], 'connecting again', 15000);
    assert.equal(await h.visible('#disconnectBtn'), true);
    assert.equal(await h.visible('#retryBtn'), false);
    await connectWithFrame(h, { seq: 1 });
    assert.equal(await h.visible('#overlay'), false);
    await h.page.close();
  });
});
