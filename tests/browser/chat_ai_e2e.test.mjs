// The scam check and the troubleshooter through the whole chain: a private Xvfb screen, the scripted
// model, corvane-rendezvous with its AI service pointed at it, a host corvane, a viewer corvane, the
// viewer's session page and the host's home page in Chromium.
//
// A viewer line the model rates "high" raises one "scamchat" alert on the host's home page with the
// model's reason; a "medium" rating raises none. The host user's troubleshooter checks for history, asks
// with a screenshot of this computer attached, and shows the answer or the failure's catalogue text.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, newPage, stopAll, waitFor } from './harness.mjs';
import { canvasSize, e2eMissing, hostLog, startSession, startXvfb, stopX } from './xsession.mjs';
import { requestImages, requestText, startModelServer } from '../tools/model_server.mjs';

const missing = e2eMissing();
const en = catalogue('en');
// Words of the server's system prompts that tell the kinds apart.
const SCAM = 'Rate how likely';
const SUMMARY = 'case report';
const SELFHELP = 'help the user of this computer';

describe('scam check and troubleshooter', { skip: missing }, () => {
  let model;
  let s;
  let home;

  async function hostState() {
    return home.evaluate(() => new Promise((resolve, reject) => {
      const t = new URLSearchParams(location.search).get('t');
      const ws = new WebSocket(`ws://${location.host}/ws/main?t=${t}`);
      ws.onmessage = (e) => { resolve(JSON.parse(e.data)); ws.close(); };
      ws.onerror = () => reject(new Error('main socket failed'));
    }));
  }
  const scamAlerts = async () => (await hostState()).alerts.filter((a) => a.kind === 'scamchat');
  const asked = (words) => model.completions.filter((r) => requestText(r.body).includes(words));

  async function viewerSays(text) {
    await s.page.locator('#chatText').fill(text);
    await s.page.locator('#chatText').press('Enter');
  }

  before(async () => {
    model = await startModelServer({ rules: [] });
    const xvfb = await startXvfb(1024, 768);
    s = await startSession(xvfb.display, { rdvArgs: ['--ai-url', model.url, '--ai-model', 'test-model'] });
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === 1024 && h === 768;
    }, 'the first picture', 20000);
    home = await newPage(s.browser);
    await home.goto(s.host.url, { timeout: 15000 });
    await home.waitForSelector('.sess-row', { timeout: 10000 });
    await s.page.click('#chatBtn');
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    await stopX();
    await model?.close();
  });

  test('a viewer line rated "high" raises one scamchat alert with the reason', async () => {
    model.setRules([{ system: SCAM, reply: { risk: 'high', reason: 'Asks for the bank PIN.' } }]);
    await viewerSays('Hello, I am from your bank.');
    await viewerSays('Please tell me your PIN now');

    await home.waitForSelector('#alertDlg:not([hidden])', { timeout: 15000 });
    assert.equal(await home.textContent('#alertTitle'), en['alert.scamchat.title']);
    assert.equal(await home.textContent('#alertText'), en['alert.scamchat.text'].replace('{0}', 'Asks for the bank PIN.'));
    assert.equal(await home.isVisible('#alertAllow'), false);

    // Both lines were checked; the second check carried both, oldest first. Same reason: one alert.
    await waitFor(() => asked(SCAM).length === 2, 'two scam checks', 15000);
    const second = requestText(asked(SCAM)[1].body);
    assert.ok(second.indexOf('Hello, I am from your bank.') >= 0);
    assert.ok(second.indexOf('Hello, I am from your bank.') < second.indexOf('Please tell me your PIN now'));
    const alerts = await scamAlerts();
    assert.equal(alerts.length, 1, JSON.stringify(alerts));
    assert.equal(alerts[0].detail, 'Asks for the bank PIN.');
    assert.equal(alerts[0].sid, (await hostState()).sessions[0].sid);

    // The host user's own lines are never checked.
    const n = asked(SCAM).length;
    await home.click('#alertDismiss');
    await home.waitForSelector('#alertDlg', { state: 'hidden', timeout: 10000 });
    const input = home.locator('.sess-row .chat-form input');
    await input.fill('Who are you really?');
    await input.press('Enter');
    await waitFor(async () => (await s.page.locator('#chatLog .bubble').allTextContents()).includes('Who are you really?'),
      'the host line on the session page');
    assert.equal(asked(SCAM).length, n);
    assert.deepEqual(await scamAlerts(), []);
  });

  test('a "medium" rating raises nothing', async () => {
    model.setRules([{ system: SCAM, reply: { risk: 'medium', reason: 'Somewhat pushy.' } }]);
    const n = asked(SCAM).length;
    await viewerSays('Just checking in.');
    await waitFor(() => asked(SCAM).length === n + 1, 'the scam check', 15000);
    // The check's answer is handled as soon as it arrives; a state read after that shows no alert.
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await scamAlerts(), []);
    assert.equal(await home.isVisible('#alertDlg'), false);
  });

  test('the troubleshooter without earlier cases keeps the question closed', async () => {
    assert.equal(await home.isVisible('#helpBtn'), true, 'offered: the server has AI');
    await home.click('#helpBtn');
    await home.waitForFunction(() => document.getElementById('helpText').disabled, null, { timeout: 15000 });
    assert.equal(await home.textContent('#helpAnswer'), en['help.noHistory']);
    assert.equal(await home.locator('#helpAsk').isDisabled(), true);
    await home.click('#helpCancel');
  });

  // corvane-rendezvous currently dies right after answering its first "summary" (reported); until that
  // is fixed this part cannot get a case stored and is marked to do.
  test('the troubleshooter asks with a screenshot and shows the answer or the failure', {
    todo: 'corvane-rendezvous ends with SIGSEGV after storing a case report',
  }, async () => {
    // A case report about this computer (as the viewer's AI panel writes one) gives it a history.
    model.setRules([{ system: SUMMARY, reply: '# Printer queue stuck\nRestarted the print spooler.' }]);
    const res = await fetch(`http://${s.viewer.addr}/api/ai?kind=summary`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-HV-Token': s.viewer.token },
      body: JSON.stringify({ lang: 'en', code: s.code, host: 'desk', minutes: 3, events: ['[0 min] Connected'], chat: [], images: [] }),
    });
    assert.equal(res.status, 200, `${await res.text()}\n${hostLog(s.viewer.dataDir).split('\n').filter((l) => / ai /.test(l)).join('\n')}\n${s.rdv.output().split('\n').slice(-8).join('\n')}`);

    model.setRules([{ system: SELFHELP, reply: { answer: 'Restart the print spooler again.', from_history: true } }]);
    await home.click('#helpBtn');
    await waitFor(async () => !(await home.locator('#helpText').isDisabled()), 'the question field open', 15000);
    assert.equal(await home.isChecked('#helpAttach'), true);
    await home.locator('#helpText').fill('  The printer does not print  ');
    await home.click('#helpAsk');
    await home.waitForSelector('#helpSolved:not([hidden])', { timeout: 20000 });
    assert.equal(await home.textContent('#helpAnswer'), en['help.fromHistory'] + '\n\nRestart the print spooler again.');
    const q = asked(SELFHELP).at(-1).body;
    assert.match(requestText(q), /The printer does not print/);
    assert.match(requestText(q), /Printer queue stuck/, 'the earlier case went to the model');
    const images = requestImages(q);
    assert.equal(images.length, 1, 'the screenshot is attached');
    assert.match(images[0], /^data:image\/jpeg;base64,\/9j\//);

    // A failing model: the error line shows the catalogue text of the service's code.
    model.setRules([{ system: SELFHELP, status: 500 }]);
    await home.click('#helpAsk');
    await waitFor(async () => (await home.textContent('#helpErr')) !== '', 'the error line', 20000);
    const shown = await home.textContent('#helpErr');
    const aiTexts = Object.entries(en).filter(([k]) => k.startsWith('ai.')).map(([, v]) => v);
    assert.ok(aiTexts.includes(shown), `"${shown}" is a catalogue text of an ai.* code`);
    assert.equal(await home.isVisible('#helpAnswer'), false);
    assert.equal(await home.locator('#helpAsk').isDisabled(), false);
  });
});
