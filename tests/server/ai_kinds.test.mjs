// The AI service's kinds through a real corvane-rendezvous and the scripted model: what the model is
// asked, and what the caller gets back.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startAi, asked, PROMPT, JPEG, fingerprint, requestText } from './ai_harness.mjs';
import { registerHost } from './harness.mjs';

describe('AI kinds', () => {
  let ai;
  before(async () => { ai = await startAi({ args: ['--ai-agent-steps', '4'] }); });
  after(async () => { await ai.stop(); });
  beforeEach(() => { ai.model.reset(); ai.model.setRules([]); });

  test('status says enabled with a backend, and hosts are told ai true', async () => {
    const r = await ai.call('status', { lang: 'en' });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { enabled: true });
    assert.match(r.type, /application\/json/);
    const { peer, reg } = await registerHost(ai.server, { fp: fingerprint('status-host') });
    assert.equal(reg.ai, true);
    peer.close();
    assert.equal(ai.model.completions.length, 0, 'status never asks the model');
  });

  test('copilot sends the question with the picture and the earlier turns, answers answer and sources', async () => {
    ai.model.setRules([{ system: PROMPT.copilot, reply: { answer: 'Open Settings, then Network.', sources: ['Help page'] } }]);
    const history = Array.from({ length: 8 }, (_, i) => ({ q: `q${i}`, a: `a${i}` }));
    const r = await ai.call('copilot', { lang: 'de', text: 'Why is there no network?', image: JPEG, history });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { answer: 'Open Settings, then Network.', sources: ['Help page'] });
    const [req] = asked(ai.model, 'copilot');
    assert.equal(req.body.model, 'test-model');
    assert.match(req.body.messages[0].content, /language whose code is "de"/);
    // The last six earlier turns, in order, then the question with the picture.
    const turns = req.body.messages.slice(1, -1).map((m) => `${m.role}:${m.content}`);
    assert.deepEqual(turns, ['q2', 'q3', 'q4', 'q5', 'q6', 'q7'].flatMap((q, i) => [`user:${q}`, `assistant:a${i + 2}`]));
    const last = req.body.messages.at(-1);
    assert.equal(last.role, 'user');
    assert.deepEqual(last.content, [
      { type: 'text', text: 'Why is there no network?' },
      { type: 'image_url', image_url: { url: `data:image/jpeg;base64,${JPEG}` } },
    ]);
  });

  test('copilot takes a plain-text answer as the answer and leaves sources out', async () => {
    ai.model.setRules([{ system: PROMPT.copilot, reply: 'Just restart it.' }]);
    const r = await ai.call('copilot', { text: 'What now?', image: '' });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { answer: 'Just restart it.' });
    const [req] = asked(ai.model, 'copilot');
    assert.equal(req.body.messages.at(-1).content.length, 1, 'no picture part without a picture');
  });

  test('translate keeps the order and the count of the texts', async () => {
    ai.model.setRules([{ system: PROMPT.translate, reply: '```json\n{"texts": ["eins", "zwei", "drei"]}\n```' }]);
    const r = await ai.call('translate', { texts: ['one', 'two', 'three'], to: 'de' });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { texts: ['eins', 'zwei', 'drei'] });
    const [req] = asked(ai.model, 'translate');
    assert.match(req.body.messages[0].content, /code is "de"/);
    assert.deepEqual(JSON.parse(req.body.messages[1].content), { texts: ['one', 'two', 'three'] });
  });

  test('translate refuses a model answer with another count or other values', async () => {
    for (const reply of [{ texts: ['eins', 'zwei'] }, { texts: ['eins', 'zwei', 3] }, 'eins, zwei, drei', { other: [] }]) {
      ai.model.setRules([{ system: PROMPT.translate, reply }]);
      const r = await ai.call('translate', { texts: ['one', 'two', 'three'], to: 'de' });
      assert.equal(r.status, 502, JSON.stringify(reply));
      assert.deepEqual(r.body, { code: 'ai.failed' });
    }
    assert.equal(asked(ai.model, 'translate').length, 4, 'each answer came from the model');
  });

  test('an empty translate list is answered without asking the model', async () => {
    const r = await ai.call('translate', { texts: [], to: 'fr' });
    assert.deepEqual([r.status, r.body], [200, { texts: [] }]);
    assert.equal(ai.model.completions.length, 0);
  });

  test('scam answers risk and reason only from the allowed values', async () => {
    const cases = [
      [{ risk: 'high', reason: 'Asks for a bank login.' }, 200, { risk: 'high', reason: 'Asks for a bank login.' }],
      [{ risk: 'High', reason: 'Urgency.' }, 200, { risk: 'high', reason: 'Urgency.' }],
      [{ risk: 'low' }, 200, { risk: 'low', reason: '' }],
      [{ risk: 'critical', reason: 'x' }, 502, { code: 'ai.failed' }],
      [{ reason: 'no risk given' }, 502, { code: 'ai.failed' }],
      ['I think it is high risk', 502, { code: 'ai.failed' }],
    ];
    for (const [reply, status, body] of cases) {
      ai.model.setRules([{ system: PROMPT.scam, reply }]);
      const r = await ai.call('scam', { texts: ['hello', 'I am from your bank'], lang: 'en' });
      assert.deepEqual([r.status, r.body], [status, body], JSON.stringify(reply));
    }
    assert.equal(asked(ai.model, 'scam').length, cases.length);
  });

  test('scam sends at most the last six lines, oldest first, and the reason is cleaned and cut', async () => {
    ai.model.setRules([{ system: PROMPT.scam, reply: { risk: 'medium', reason: `a\u0007b${'x'.repeat(400)}` } }]);
    const texts = Array.from({ length: 8 }, (_, i) => `line ${i + 1}`);
    const r = await ai.call('scam', { texts, lang: 'en' });
    assert.equal(r.status, 200);
    assert.equal(r.body.risk, 'medium');
    assert.ok(r.body.reason.startsWith('abx'), r.body.reason);
    assert.ok(Buffer.byteLength(r.body.reason) <= 300);
    const text = requestText(asked(ai.model, 'scam')[0].body);
    assert.ok(!text.includes('line 2\n') && text.includes('line 3') && text.includes('line 8'));
    assert.ok(text.indexOf('line 3') < text.indexOf('line 8'));
  });

  test('agent: start gives a session and checked actions; results go back to the model; text ends it', async () => {
    ai.model.setRules([
      { system: PROMPT.agent, match: 'typing failed', reply: 'The settings are open.' },
      { system: PROMPT.agent, tool_calls: [
        { id: 'c1', name: 'computer', arguments: { action: 'left_click', coordinate: [100.4, 200.6] } },
        { id: 'c2', name: 'computer', arguments: { action: 'type', text: 'settings' } },
        { id: 'c3', name: 'screenshot', arguments: {} },
      ], content: 'Opening the menu.' },
    ]);
    const start = await ai.call('agent', { op: 'start', text: 'Open the settings', image: JPEG, w: 1366, h: 768, lang: 'en' });
    assert.equal(start.status, 200, start.text);
    assert.match(start.body.session, /^[0-9a-f]{32}$/);
    assert.equal(start.body.done, false);
    assert.equal(start.body.steps, 1);
    assert.equal(start.body.text, 'Opening the menu.');
    assert.deepEqual(start.body.actions, [
      { id: 'c1', name: 'left_click', input: { coordinate: [100, 201] } },
      { id: 'c2', name: 'type', input: { text: 'settings' } },
      { id: 'c3', name: 'screenshot', input: {} },
    ]);
    const first = asked(ai.model, 'agent')[0].body;
    assert.match(first.messages[0].content, /1366 x 768 pixels/);
    assert.equal(first.tools[0].function.name, 'computer');

    const step = await ai.call('agent', {
      op: 'step', session: start.body.session,
      results: [{ id: 'c1', text: 'OK' }, { id: 'c2', error: 'typing failed' }],
    });
    assert.equal(step.status, 200, step.text);
    assert.deepEqual(step.body, { text: 'The settings are open.', done: true, steps: 2, actions: [] });
    // Every tool call of the assistant got its answer, the skipped one included.
    const second = asked(ai.model, 'agent')[1].body;
    const tools = second.messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m.content]);
    assert.deepEqual(tools.map((t) => t[0]), ['c1', 'c2', 'c3']);
    assert.equal(tools[0][1], 'OK');
    assert.equal(tools[1][1], 'error: typing failed');
    assert.match(tools[2][1], /not run/);
    // A finished task is gone.
    const again = await ai.call('agent', { op: 'step', session: start.body.session, results: [] });
    assert.deepEqual([again.status, again.body], [404, { code: 'ai.bad' }]);
  });

  test('agent: a picture result reaches the model as an image; older pictures are left out', async () => {
    ai.model.setRules([{ system: PROMPT.agent, tool_calls: [{ name: 'computer', arguments: { action: 'screenshot' } }] }]);
    const start = await ai.call('agent', { op: 'start', text: 'Look around', image: JPEG, w: 800, h: 600 });
    assert.equal(start.status, 200, start.text);
    let actions = start.body.actions;
    for (let i = 0; i < 2; i++) {
      const step = await ai.call('agent', { op: 'step', session: start.body.session, results: [{ id: actions[0].id, image: JPEG }] });
      assert.equal(step.status, 200, step.text);
      actions = step.body.actions;
    }
    const last = asked(ai.model, 'agent').at(-1).body;
    const images = last.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((p) => p.type === 'image_url');
    assert.equal(images.length, 2, 'only the two latest pictures are sent again');
    assert.ok(requestText(last).includes('[earlier picture left out]'));
    await ai.call('agent', { op: 'stop', session: start.body.session });
  });

  test('agent: an action outside the picture is refused to the model, which gets another try', async () => {
    ai.model.setRules([
      { system: PROMPT.agent, times: 1, tool_calls: [{ id: 'bad', name: 'computer', arguments: { action: 'left_click', coordinate: [5000, 10] } }] },
      { system: PROMPT.agent, tool_calls: [{ id: 'good', name: 'computer', arguments: { action: 'left_click', coordinate: [50, 10] } }] },
    ]);
    const start = await ai.call('agent', { op: 'start', text: 'Click', image: JPEG, w: 800, h: 600 });
    assert.equal(start.status, 200, start.text);
    assert.deepEqual(start.body.actions, [{ id: 'good', name: 'left_click', input: { coordinate: [50, 10] } }]);
    const retry = asked(ai.model, 'agent')[1].body;
    const refusal = retry.messages.find((m) => m.role === 'tool' && m.tool_call_id === 'bad');
    assert.match(refusal.content, /outside the picture/);
    await ai.call('agent', { op: 'stop', session: start.body.session });
  });

  test('agent: a model that keeps giving unusable actions ends the task with ai.failed', async () => {
    ai.model.setRules([{ system: PROMPT.agent, tool_calls: [{ name: 'computer', arguments: { action: 'format_disk' } }] }]);
    const start = await ai.call('agent', { op: 'start', text: 'Click', image: JPEG, w: 800, h: 600 });
    assert.deepEqual([start.status, start.body], [502, { code: 'ai.failed' }]);
    assert.equal(asked(ai.model, 'agent').length, 2);
  });

  test('agent: the step limit ends the task; stop ends it; another computer cannot use it', async () => {
    ai.model.setRules([{ system: PROMPT.agent, tool_calls: [{ name: 'computer', arguments: { action: 'wait', duration: 1 } }] }]);
    const start = await ai.call('agent', { op: 'start', text: 'Wait', image: JPEG, w: 800, h: 600 });
    assert.equal(start.status, 200, start.text);
    const session = start.body.session;
    const other = await ai.call('agent', { op: 'step', session, results: [] }, { fp: fingerprint('intruder') });
    assert.deepEqual([other.status, other.body], [404, { code: 'ai.bad' }]);
    const stopOther = await ai.call('agent', { op: 'stop', session }, { fp: fingerprint('intruder') });
    assert.equal(stopOther.status, 200);
    let last;
    for (let i = 0; i < 4; i++) {
      last = await ai.call('agent', { op: 'step', session, results: [] });
      assert.equal(last.status, 200, last.text);
      if (last.body.done) break;
    }
    assert.equal(last.body.done, true);
    assert.equal(last.body.steps, 4);
    assert.equal(asked(ai.model, 'agent').length, 4, 'no model call past the limit');

    const second = await ai.call('agent', { op: 'start', text: 'Wait', image: JPEG, w: 800, h: 600 });
    const stop = await ai.call('agent', { op: 'stop', session: second.body.session });
    assert.deepEqual([stop.status, stop.body.done], [200, true]);
    const after = await ai.call('agent', { op: 'step', session: second.body.session, results: [] });
    assert.equal(after.status, 404);
  });
});

describe('prompt files', () => {
  test('a file in --ai-prompts replaces the built-in prompt of its kind; the others stay', async () => {
    const { mkdtempSync, writeFileSync, rmSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const { join } = await import('node:path');
    const dir = mkdtempSync(join(tmpdir(), 'ai-prompts-'));
    writeFileSync(join(dir, 'scam.txt'), 'House rules for fraud checks. Reason in {lang}.');
    const ai = await startAi({ args: ['--ai-prompts', dir], rules: [{ reply: { risk: 'low', reason: 'ok' } }] });
    try {
      assert.equal((await ai.call('scam', { texts: ['hi'], lang: 'de' })).status, 200);
      assert.equal(ai.model.completions[0].body.messages[0].content, 'House rules for fraud checks. Reason in de.');
      ai.model.setRules([{ reply: 'fine' }]);
      assert.equal((await ai.call('copilot', { text: 'q', image: '' })).status, 200);
      assert.ok(ai.model.completions[1].body.messages[0].content.includes(PROMPT.copilot));
    } finally {
      await ai.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
