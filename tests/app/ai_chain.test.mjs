// The AI chain with real processes: a page's request to corvane's /api/ai goes through the local relay
// to corvane-rendezvous's AI service and on to the scripted model, and the answer (or the failure's
// catalogue code) comes back. Also: a server without a backend ("ai.off"), a backend that hangs past
// the server's time limit, one that answers garbage, an exhausted allowance, and no server at all
// ("net.offline").
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { codeFromUI, startCorvane, startServer, tempDir } from './harness.mjs';
import { startModelServer, requestText } from '../tools/model_server.mjs';

const TRANSLATE = 'Translate each text';

async function startApp(server) {
  const app = startCorvane(tempDir(), ['-no-window', '-port', '0'], {
    HV_SERVER: server.url, HV_MACHINE_ID: `chain-${process.pid}-${Math.random()}`, HV_NO_H264: '1',
  });
  const m = await app.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'the UI address', 15000);
  app.addr = m[1];
  app.token = m[2];
  app.ai = async (kind, body, op) => {
    const res = await fetch(`http://${app.addr}/api/ai?kind=${kind}${op ? `&op=${op}` : ''}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-HV-Token': app.token },
      body: JSON.stringify({ lang: 'en', ...body }),
      signal: AbortSignal.timeout(30000),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* stays null */ }
    return { status: res.status, json, text, type: res.headers.get('content-type') };
  };
  return app;
}

describe('AI chain through the real server', () => {
  let model;
  let server;
  let app;

  before(async () => {
    model = await startModelServer({ rules: [] });
    server = await startServer(tempDir(), ['--ai-url', model.url, '--ai-model', 'test-model', '--ai-timeout-s', '1',
      '--ai-quota-computer', '6']);
    app = await startApp(server);
    await codeFromUI(app.addr, app.token); // registered, so the server knows this computer
  });

  after(async () => {
    await app?.stop();
    await server?.stop();
    await model?.close();
  });

  test('status and a translation come back from the model', async () => {
    const st = await app.ai('status', {});
    assert.equal(st.status, 200, st.text);
    assert.equal(st.json.enabled, true);
    assert.equal(st.type, 'application/json');

    model.setRules([{ system: TRANSLATE, reply: { texts: ['Guten Tag', 'Danke'] } }]);
    const tr = await app.ai('translate', { texts: ['Good day', 'Thanks'], to: 'de' });
    assert.equal(tr.status, 200, tr.text);
    assert.deepEqual(tr.json.texts, ['Guten Tag', 'Danke']);
    assert.match(requestText(model.completions.at(-1).body), /Good day/);
  });

  test('a backend that hangs or answers garbage gives a catalogue code, not a hang', async () => {
    for (const rule of [{ hang: true }, { garbage: true }, { status: 500 }]) {
      model.setRules([{ system: TRANSLATE, ...rule }]);
      const t0 = Date.now();
      const r = await app.ai('translate', { texts: ['Hello'], to: 'de' });
      assert.ok(r.status >= 400, `${JSON.stringify(rule)}: ${r.status} ${r.text}`);
      assert.notEqual(r.json?.code, 'net.offline', 'the server itself answered');
      assert.match(r.json?.code || '', /^ai\.[a-zA-Z]+$/, `${JSON.stringify(rule)}: ${r.text}`);
      assert.ok(Date.now() - t0 < 15000, 'within the server\'s limit');
    }
  });

  test('an exhausted allowance answers ai.quota', async () => {
    model.setRules([{ system: TRANSLATE, reply: { texts: ['x'] } }]);
    let last;
    for (let i = 0; i < 10; i++) {
      last = await app.ai('translate', { texts: ['y'], to: 'de' });
      if (last.status !== 200) break;
    }
    assert.equal(last.json?.code, 'ai.quota', last.text);
    assert.equal(last.status, 429);
  });

  test('a server without a backend answers ai.off, passed through', async () => {
    const plain = await startServer(tempDir());
    const other = await startApp(plain);
    try {
      const r = await other.ai('copilot', { text: 'hi', image: '', history: [] });
      assert.equal(r.json?.code, 'ai.off', r.text);
      assert.ok(r.status >= 400 && r.status !== 502, `${r.status}`);
      const st = await other.ai('status', {});
      assert.equal(st.json?.enabled, false, st.text);
    } finally {
      await other.stop();
      await plain.stop();
    }
  });

  test('with the server gone the relay answers 502 net.offline', async () => {
    await server.stop();
    const r = await app.ai('status', {});
    assert.equal(r.status, 502);
    assert.deepEqual(r.json, { code: 'net.offline' });
  });
});
