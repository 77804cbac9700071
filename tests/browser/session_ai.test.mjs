// The session page's AI panel against a scripted viewer bridge and a scripted /api/ai (the test answers
// each AI request itself and records it): availability, the assistant, the agent's steps and the input
// messages they send, refusals of malformed actions, stop and auto-approve, the case report with the
// disconnect guard, the computer's history and chat translation.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogue, waitFor } from './harness.mjs';
import { connectWithFrame, openSession, useStaticAndBrowser } from './session_harness.mjs';

const en = catalogue('en');
const fill = (text, ...args) => text.replace(/\{(\d)\}/g, (_, d) => String(args[Number(d)] ?? ''));

// Width and height of a base64 JPEG, read from its start-of-frame segment.
function jpegSize(b64) {
  const b = Buffer.from(b64, 'base64');
  assert.equal(b.readUInt16BE(0), 0xffd8, 'JPEG start marker');
  for (let i = 2; i + 9 < b.length;) {
    const marker = b.readUInt16BE(i);
    const len = b.readUInt16BE(i + 2);
    if (marker >= 0xffc0 && marker <= 0xffc3) return { w: b.readUInt16BE(i + 7), h: b.readUInt16BE(i + 5) };
    i += 2 + len;
  }
  throw new Error('no frame header in the JPEG');
}

// Routes /api/ai of page to answer(kind, body) → { status, json } | 'abort' | undefined (200 {}).
// "status" answers { enabled: true } and "history" { cases: [] } unless answer handles them.
// Returns the list of calls { kind, body, token, at }.
async function scriptAI(page, answer = () => undefined) {
  const calls = [];
  await page.route(/\/api\/ai\?/, async (route) => {
    const req = route.request();
    const kind = new URL(req.url()).searchParams.get('kind');
    const call = { kind, body: req.postDataJSON(), token: req.headers()['x-hv-token'], method: req.method(), at: Date.now() };
    calls.push(call);
    let r = await answer(kind, call.body, call);
    if (r === undefined && kind === 'status') r = { json: { enabled: true } };
    if (r === undefined && kind === 'history') r = { json: { cases: [] } };
    if (r === 'abort') return route.abort('connectionrefused');
    return route.fulfill({ status: r?.status ?? 200, contentType: 'application/json', body: JSON.stringify(r?.json ?? {}) });
  });
  return calls;
}

describe('session page AI panel', () => {
  const env = useStaticAndBrowser();

  // A connected page whose remote screen is w x h; AI requests are answered by `answer`.
  async function open({ answer, w = 200, h = 100, clock = false, info = true } = {}) {
    let calls;
    const s = await openSession(env.browser, env.web, {
      setup: async (page) => {
        if (clock) await page.clock.install();
        calls = await scriptAI(page, answer);
      },
    });
    s.calls = calls;
    s.of = (t) => s.sent.filter((m) => m.t === t);
    s.kinds = () => calls.map((c) => c.kind);
    s.waitCall = (pred, what) => waitFor(() => calls.find(pred), what, 8000, 10);
    s.dialogs = [];
    s.page.on('dialog', (d) => {
      s.dialogs.push(d.message());
      (s.acceptDialogs ? d.accept() : d.dismiss()).catch(() => {});
    });
    await connectWithFrame(s, { w, h });
    if (info) s.json({ t: 'info', hostname: 'Front desk PC', lang: 'en', displays: [{ w, h }] });
    return s;
  }

  const aiOn = (s) => waitFor(async () => s.visible('#aiBtn'), 'the AI button');
  const input = (s) => s.sent.filter((m) => ['m', 'k', 'combo', 'text'].includes(m.t)).map(({ t, a, b, x, y, dx, dy, code, down, keys, text }) =>
    JSON.parse(JSON.stringify({ t, a, b, x, y, dx, dy, code, down, keys, text })));
  // Texts of the chat lines shown (a line may wait hidden for its translation).
  const chatTexts = (s) => s.page.locator('#chatLog .bubble').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.textContent));
  const bubbles = (s, log) => s.page.locator(`#${log} .ai-bubble`).evaluateAll((els) => els.map((e) => [e.className.replace('ai-bubble ', ''), e.textContent]));

  test('with AI off the button stays hidden, no history, no translation, and disconnect is never held', async () => {
    const outcomes = [
      ['enabled false', { json: { enabled: false } }],
      ['enabled not a boolean', { json: { enabled: 'yes' } }],
      ['service says ai.off', { status: 503, json: { code: 'ai.off' } }],
      ['no answer', 'abort'],
    ];
    for (const [what, status] of outcomes) {
      const s = await open({ clock: true, answer: (kind) => (kind === 'status' ? status : undefined) });
      await s.waitCall((c) => c.kind === 'status', 'the status call');
      s.json({ t: 'info', hostname: 'Other', lang: 'de', displays: [] });
      s.json({ t: 'chat', text: 'Hallo', lang: 'de' });
      await waitFor(async () => (await chatTexts(s)).length === 1, 'the chat line');
      assert.deepEqual(await chatTexts(s), ['Hallo'], what);
      assert.equal(await s.visible('#aiBtn'), false, what);
      await s.page.clock.fastForward(61000);
      await s.page.click('#disconnectBtn');
      await s.waitSent((m) => m.t === 'disconnect', `${what}: disconnect`);
      assert.deepEqual(s.dialogs, [], `${what}: no report offered`);
      assert.deepEqual(s.kinds(), ['status'], `${what}: only the status was asked`);
      await s.page.close();
    }
  });

  test('with AI on the button opens the panel, chat and AI panels exclude each other, the history is loaded', async () => {
    const cases = [
      { time: Date.UTC(2026, 10, 3, 12), title: 'Printer driver', report: '# Printer\nReinstalled the driver.' },
      { time: '2026-11-20T09:00:00Z', title: 'Mail', report: 'Fixed the mail account.' },
    ];
    const s = await open({ info: false, answer: (kind) => (kind === 'history' ? { json: { cases } } : undefined) });
    await aiOn(s);
    const status = s.calls.find((c) => c.kind === 'status');
    assert.deepEqual([status.method, status.token, status.body], ['POST', 'tok', { lang: 'en' }]);

    // The history of the remote code is asked for once the host's info arrives.
    assert.equal(s.kinds().includes('history'), false);
    s.json({ t: 'info', hostname: 'Front desk PC', lang: 'en', displays: [] });
    const hist = await s.waitCall((c) => c.kind === 'history', 'the history call');
    assert.deepEqual(hist.body, { lang: 'en', code: '123456789' });
    await waitFor(async () => s.visible('#histNote'), 'the history note');
    assert.equal(await s.text('#histNote'), fill(en['hist.note'], 2));
    assert.equal(await s.text('.ai-tab[data-tab="history"]'), en['hist.tab'] + ' (2)');

    await s.page.click('#aiBtn');
    assert.equal(await s.visible('#aiPanel'), true);
    assert.equal(await s.visible('[data-pane="copilot"]'), true, 'the assistant tab is shown first');
    await s.page.click('#chatBtn');
    assert.deepEqual([await s.visible('#aiPanel'), await s.visible('#chatPanel')], [false, true]);
    await s.page.click('#aiBtn');
    assert.deepEqual([await s.visible('#aiPanel'), await s.visible('#chatPanel')], [true, false]);

    // The note opens the history tab; a case opens to its report and its two buttons fill the forms.
    await s.page.click('#histNote');
    assert.equal(await s.visible('#histNote'), false);
    assert.equal(await s.visible('[data-pane="history"]'), true);
    const titles = await s.page.locator('.hist-case summary').allTextContents();
    assert.deepEqual(titles, [new Date(cases[0].time).toLocaleDateString('en') + ' · Printer driver',
      new Date(cases[1].time).toLocaleDateString('en') + ' · Mail']);
    await s.page.locator('.hist-case summary').first().click();
    assert.deepEqual(await s.page.locator('.hist-report').first().evaluate((el) => [...el.children].map((c) => [c.tagName, c.textContent])),
      [['H1', 'Printer'], ['P', 'Reinstalled the driver.']]);
    assert.equal(await s.page.locator('.hist-report').first().isVisible(), true);
    assert.equal(await s.page.locator('.hist-report').last().isVisible(), false, 'the other case stays closed');
    await s.page.locator('.hist-case').first().getByText(en['hist.redo']).click();
    assert.equal(await s.visible('[data-pane="agent"]'), true);
    assert.equal(await s.page.inputValue('#agentText'),
      fill(en['hist.redoGoal'], titles[0].split(' · ')[0], 'Printer driver') + '\n\n' + cases[0].report);
    await s.page.click('.ai-tab[data-tab="history"]');
    await s.page.locator('.hist-case').first().getByText(en['hist.ask']).click();
    assert.equal(await s.visible('[data-pane="copilot"]'), true);
    assert.equal(await s.page.inputValue('#copilotText'), fill(en['hist.askText'], 'Printer driver'));
    assert.deepEqual(s.page.errors ?? [], []);
  });

  test('a failed history call shows the empty history', async () => {
    const s = await open({ answer: (kind) => (kind === 'history' ? { status: 500, json: { code: 'ai.failed' } } : undefined) });
    await s.waitCall((c) => c.kind === 'history', 'the history call');
    await waitFor(async () => (await s.text('#histList')) === en['hist.empty'], 'the empty history');
    assert.equal(await s.text('.ai-tab[data-tab="history"]'), en['hist.tab']);
    assert.equal(await s.visible('#histNote'), false);
  });

  test('the assistant sends the question, a 1366-pixel picture and the last 6 exchanges', async () => {
    let n = 0;
    const s = await open({
      w: 1920, h: 1080,
      answer: (kind) => {
        if (kind !== 'copilot') return undefined;
        n++;
        if (n === 8) return { status: 429, json: { code: 'ai.quota' } };
        return { json: { answer: 'answer ' + n, sources: n === 1 ? ['help.example/a', 'b'] : undefined } };
      },
    });
    await aiOn(s);
    await s.page.click('#aiBtn');
    await s.page.fill('#copilotText', '  What is open?  ');
    await s.page.click('#copilotForm button[type="submit"]');
    const first = await s.waitCall((c) => c.kind === 'copilot', 'the question');
    assert.equal(first.body.text, 'What is open?');
    assert.deepEqual(first.body.history, []);
    assert.deepEqual(jpegSize(first.body.image), { w: 1366, h: 768 });
    assert.equal(await s.page.inputValue('#copilotText'), '');
    await waitFor(async () => (await bubbles(s, 'copilotLog')).length === 2, 'the answer');
    assert.deepEqual(await bubbles(s, 'copilotLog'), [['me', 'What is open?'],
      ['answer', 'answer 1' + fill(en['ai.sources'], 'help.example/a, b')]]);

    // An empty question is ignored; the quick button asks its own text. Six more questions later the
    // history holds the 6 latest exchanges only.
    await s.page.fill('#copilotText', '   ');
    await s.page.click('#copilotForm button[type="submit"]');
    for (let i = 2; i <= 7; i++) {
      await s.page.click('#quickExplain');
      await waitFor(() => s.calls.filter((c) => c.kind === 'copilot').length === i, `question ${i}`);
      await waitFor(async () => (await bubbles(s, 'copilotLog')).length === 2 * i, `answer ${i}`);
    }
    const asked = s.calls.filter((c) => c.kind === 'copilot');
    assert.equal(asked[1].body.text, en['ai.quickExplain']);
    assert.deepEqual(asked[6].body.history, [
      { q: 'What is open?', a: 'answer 1' }, ...[2, 3, 4, 5, 6].map((k) => ({ q: en['ai.quickExplain'], a: 'answer ' + k }))].slice(-6));
    assert.equal(asked[6].body.history[0].a, 'answer 1');

    // A service error replaces the thinking line with the catalogue text of its code.
    await s.page.click('#quickExplain');
    await waitFor(async () => (await bubbles(s, 'copilotLog')).at(-1)[0] === 'err', 'the error');
    assert.deepEqual((await bubbles(s, 'copilotLog')).slice(-2), [['me', en['ai.quickExplain']], ['err', en['ai.quota']]]);
  });

  // ---- agent ------------------------------------------------------------------------------------------

  // A page with a 2732 x 1536 remote screen (picture scale 0.5) and a scripted agent: steps[i] is the
  // answer to the i-th agent call after "start" ("start" gets steps[0]).
  async function agentPage(steps) {
    const s = await open({
      w: 2732, h: 1536,
      answer: (kind, body) => {
        if (kind !== 'agent') return undefined;
        if (body.op === 'stop') return { json: {} };
        const i = s.calls.filter((c) => c.kind === 'agent' && c.body.op !== 'stop').length - 1;
        const a = steps[i];
        return typeof a === 'function' ? a(body) : (a ?? { json: { done: true, text: 'no more steps' } });
      },
    });
    await aiOn(s);
    await s.page.click('#aiBtn');
    await s.page.click('.ai-tab[data-tab="agent"]');
    s.start = async (goal) => {
      await s.page.fill('#agentText', goal);
      await s.page.click('#agentStart');
      return s.waitCall((c) => c.kind === 'agent' && c.body.op === 'start', 'the start call');
    };
    s.stepCalls = () => s.calls.filter((c) => c.kind === 'agent' && c.body.op === 'step');
    // The page's event log, from the same module instance the page's scripts share.
    s.events = () => s.page.evaluate(async () => (await import('/session_state.js')).eventLog.map((l) => l.replace(/^\[\d+ min\] /, '')));
    return s;
  }

  const step = (n, actions, text) => ({ json: { session: 'task-1', steps: n, actions, text } });

  test('a proposed click waits for approval, then lands on the remote point of the picture point', async () => {
    const s = await agentPage([step(1, [{ id: 'c1', name: 'left_click', input: { coordinate: [683, 384] } }], 'Clicking the button.'),
      { json: { done: true, text: 'All done.' } }]);
    const start = await s.start('Open the settings');
    assert.deepEqual({ ...start.body, image: undefined }, { lang: 'en', op: 'start', text: 'Open the settings', w: 1366, h: 768, image: undefined });
    assert.deepEqual(jpegSize(start.body.image), { w: 1366, h: 768 });

    await waitFor(async () => s.visible('#agentStep'), 'the pending step');
    assert.equal(await s.text('#agentStepText'), fill(en['agent.step'], 1) + ' · ' + fill(en['act.left_click'], '(683, 384)'));
    assert.equal(await s.visible('#agentMarker'), true);
    // The ring sits on the displayed position of remote point (1366, 768).
    const [ring, want] = await s.page.evaluate(() => {
      const m = document.getElementById('agentMarker').getBoundingClientRect();
      const c = document.getElementById('screen').getBoundingClientRect();
      return [[m.left + m.width / 2, m.top + m.height / 2, m.width], [c.left + 1366.5 * c.width / 2732, c.top + 768.5 * c.height / 1536]];
    });
    assert.ok(Math.abs(ring[0] - want[0]) < 1.5 && Math.abs(ring[1] - want[1]) < 1.5 && ring[2] === 26, `ring at ${ring}, want ${want}`);
    assert.equal(await s.page.isDisabled('#agentStart'), true, 'one task at a time');
    assert.deepEqual(input(s), [], 'nothing is sent before approval');

    await s.page.click('#agentApprove');
    await waitFor(() => s.stepCalls().length === 1, 'the step results');
    assert.deepEqual(input(s), [{ t: 'm', a: 'move', x: 1366, y: 768 }, { t: 'm', a: 'down', b: 0, x: 1366, y: 768 },
      { t: 'm', a: 'up', b: 0, x: 1366, y: 768 }]);
    assert.deepEqual(s.stepCalls()[0].body, { lang: 'en', op: 'step', session: 'task-1', results: [{ id: 'c1', text: 'OK' }] });
    await waitFor(async () => !(await s.page.isDisabled('#agentStart')), 'the task to end');
    assert.deepEqual(await bubbles(s, 'agentLog'), [['me', 'Open the settings'], ['answer', 'Clicking the button.'],
      ['sys', '✓ ' + fill(en['act.left_click'], '(683, 384)')], ['answer', 'All done.'], ['sys', en['agent.done']]]);
    assert.deepEqual(await s.events(), ['AI agent task: Open the settings', 'AI agent: ' + fill(en['act.left_click'], '(683, 384)'),
      'AI agent finished: All done.']);
    assert.equal(await s.visible('#agentStep'), false);
    assert.equal(await s.visible('#agentMarker'), false);
  });

  test('each kind of action sends its input messages', async () => {
    const cases = [
      ['key combination', { name: 'key', input: { text: 'ctrl+shift+esc' } },
        [{ t: 'combo', keys: ['ControlLeft', 'ShiftLeft', 'Escape'] }]],
      ['key repeated', { name: 'key', input: { text: 'tab', repeat: 2 } }, [{ t: 'combo', keys: ['Tab'] }, { t: 'combo', keys: ['Tab'] }]],
      ['scroll capped at 30', { name: 'scroll', input: { coordinate: [10, 20], scroll_direction: 'down', scroll_amount: 50 } },
        [{ t: 'm', a: 'move', x: 20, y: 40 }, { t: 'm', a: 'wheel', dy: -3600, dx: 0 }]],
      ['type', { name: 'type', input: { text: 'Grüße €5' } }, [{ t: 'text', text: 'Grüße €5' }]],
      ['ctrl-click at the pointer', { name: 'left_click', input: { text: 'ctrl' } }, [{ t: 'k', code: 'ControlLeft', down: true },
        { t: 'm', a: 'down', b: 0, x: 20, y: 40 }, { t: 'm', a: 'up', b: 0, x: 20, y: 40 }, { t: 'k', code: 'ControlLeft', down: false }]],
      ['right click', { name: 'right_click', input: { coordinate: [1, 2] } }, [{ t: 'm', a: 'move', x: 2, y: 4 },
        { t: 'm', a: 'down', b: 2, x: 2, y: 4 }, { t: 'm', a: 'up', b: 2, x: 2, y: 4 }]],
      ['double click', { name: 'double_click', input: {} }, [{ t: 'm', a: 'down', b: 0, x: 2, y: 4 }, { t: 'm', a: 'up', b: 0, x: 2, y: 4 },
        { t: 'm', a: 'down', b: 0, x: 2, y: 4 }, { t: 'm', a: 'up', b: 0, x: 2, y: 4 }]],
      ['drag with shift', { name: 'left_click_drag', input: { start_coordinate: [0, 0], coordinate: [8, 16], text: 'shift' } }, [
        { t: 'k', code: 'ShiftLeft', down: true }, { t: 'm', a: 'move', x: 0, y: 0 }, { t: 'm', a: 'down', b: 0, x: 0, y: 0 },
        ...[1, 2, 3, 4, 5, 6, 7, 8].map((k) => ({ t: 'm', a: 'move', x: 2 * k, y: 4 * k })),
        { t: 'm', a: 'up', b: 0, x: 16, y: 32 }, { t: 'k', code: 'ShiftLeft', down: false }]],
      ['button down and up at the pointer', null, [{ t: 'm', a: 'down', b: 0, x: 16, y: 32 }, { t: 'm', a: 'up', b: 0, x: 16, y: 32 }]],
      ['hold a key', { name: 'hold_key', input: { text: 'alt+tab', duration: 0.1 } }, [{ t: 'k', code: 'AltLeft', down: true },
        { t: 'k', code: 'Tab', down: true }, { t: 'k', code: 'Tab', down: false }, { t: 'k', code: 'AltLeft', down: false }]],
      ['mouse move', { name: 'mouse_move', input: { coordinate: [100, 50] } }, [{ t: 'm', a: 'move', x: 200, y: 100 }]],
      ['wait', { name: 'wait', input: { duration: 0.05 } }, []],
    ];
    const actions = (c, i) => (c[1] ? [{ id: 'a' + i, ...c[1] }]
      : [{ id: 'a' + i, name: 'left_mouse_down', input: {} }, { id: 'b' + i, name: 'left_mouse_up', input: {} }]);
    const s = await agentPage(cases.map((c, i) => step(i + 1, actions(c, i))));
    await s.start('Try every action');
    for (const [i, c] of cases.entries()) {
      await waitFor(async () => s.visible('#agentStep'), `${c[0]}: the pending step`);
      const from = input(s).length;
      await s.page.click('#agentApprove');
      await waitFor(() => s.stepCalls().length === i + 1, `${c[0]}: the results`);
      assert.deepEqual(input(s).slice(from), c[2], c[0]);
      assert.deepEqual(s.stepCalls()[i].body.results, actions(c, i).map((a) => ({ id: a.id, text: 'OK' })), c[0]);
    }
  });

  test('results of the pointer position, screenshot and zoom actions', async () => {
    const s = await agentPage([step(1, [{ id: 'p', name: 'cursor_position' }, { id: 's', name: 'screenshot' },
      { id: 'z', name: 'zoom', input: { region: [100, 100, 300, 250] } }])]);
    s.json({ t: 'cur', x: 1001, y: 500, v: true, s: 'default' });
    await s.start('Look around');
    await waitFor(async () => s.visible('#agentStep'), 'the pending step');
    await s.page.click('#agentApprove');
    await waitFor(() => s.stepCalls().length === 1, 'the results');
    const [p, shot, zoom] = s.stepCalls()[0].body.results;
    assert.deepEqual(p, { id: 'p', text: 'X=501, Y=250' });
    assert.deepEqual(jpegSize(shot.image), { w: 1366, h: 768 });
    assert.deepEqual(jpegSize(zoom.image), { w: 400, h: 300 });
    assert.deepEqual(input(s), []);
  });

  test('a failing action ends its step: the service gets its error, later actions do not run', async () => {
    const malformed = [
      ['unknown name', { name: 'format_disk', input: {} }, 'unsupported action format_disk'],
      ['outside the screen', { name: 'left_click', input: { coordinate: [1366, 100] } }, 'coordinate (1366, 100) is outside the screen (1366 x 768)'],
      ['huge text', { name: 'type', input: { text: 'x'.repeat(5000) } }, 'text longer than 2000 characters'],
      ['wrong type', { name: 'scroll', input: { coordinate: [1, 1], scroll_direction: 'down', scroll_amount: '9' } }, 'scroll_amount must be a number of at least 0'],
      ['bad key name', { name: 'key', input: { text: 'ctrl+alt del' } }, 'unknown key name "alt del"'],
    ];
    const s = await agentPage(malformed.map((c, i) => step(i + 1, [
      { id: 'ok' + i, name: 'mouse_move', input: { coordinate: [10, 10] } },
      { id: 'bad' + i, ...c[1] },
      { id: 'never' + i, name: 'type', input: { text: 'must not be typed' } },
    ])));
    await s.start('Break things');
    for (const [i, [what, , msg]] of malformed.entries()) {
      await waitFor(async () => s.visible('#agentStep'), `${what}: the pending step`);
      const from = input(s).length;
      await s.page.click('#agentApprove');
      await waitFor(() => s.stepCalls().length === i + 1, `${what}: the results`);
      assert.deepEqual(s.stepCalls()[i].body.results, [{ id: 'ok' + i, text: 'OK' }, { id: 'bad' + i, error: msg }], what);
      assert.deepEqual(input(s).slice(from), [{ t: 'm', a: 'move', x: 20, y: 20 }], `${what}: only the first action reached the host`);
      assert.deepEqual((await bubbles(s, 'agentLog')).filter((b) => b[0] === 'err').at(-1), ['err', msg], `${what}: shown`);
    }
  });

  test('a typed text waits 20 ms per character, at most 3 seconds, before the step goes on', async () => {
    const s = await agentPage([step(1, [{ id: 't', name: 'type', input: { text: 'y'.repeat(500) } }])]);
    await s.start('Type a lot');
    await waitFor(async () => s.visible('#agentStep'), 'the pending step');
    await s.page.click('#agentApprove');
    const typedAt = await waitFor(() => (input(s).length ? Date.now() : 0), 'the text', 5000, 5);
    await waitFor(() => s.stepCalls().length === 1, 'the results', 10000);
    const waited = s.stepCalls()[0].at - typedAt;
    // 3,000 ms of typing plus the usual 450 ms; a little less is allowed for the polling above.
    assert.ok(waited >= 3300, `results after ${waited} ms`);
    assert.equal(input(s).length, 1);
  });

  test('stop while a step runs: no further input, the stop reaches the service, the answer is not shown', async () => {
    const s = await agentPage([step(1, [{ id: 'h', name: 'hold_key', input: { text: 'shift', duration: 10 } },
      { id: 'x', name: 'type', input: { text: 'never' } }])]);
    await s.start('Hold shift');
    await waitFor(async () => s.visible('#agentStep'), 'the pending step');
    await s.page.click('#agentApprove');
    await waitFor(() => input(s).length === 1, 'shift to go down');
    assert.equal(await s.visible('#agentBusy'), true);
    await s.page.click('#agentBusyStop');
    const stop = await s.waitCall((c) => c.kind === 'agent' && c.body.op === 'stop', 'the stop call');
    assert.deepEqual(stop.body, { lang: 'en', op: 'stop', session: 'task-1' });
    // The held key is released at once; nothing else is sent, and no step results follow.
    await waitFor(() => input(s).length === 2, 'shift to be released');
    assert.deepEqual(input(s), [{ t: 'k', code: 'ShiftLeft', down: true }, { t: 'k', code: 'ShiftLeft', down: false }]);
    assert.equal((await bubbles(s, 'agentLog')).at(-1)[1], en['agent.stopped']);
    assert.equal((await s.events()).at(-1), 'AI agent stopped by the support agent');
    await s.page.waitForTimeout(600);
    assert.deepEqual(s.stepCalls(), []);
    assert.equal(await s.page.isDisabled('#agentStart'), false);
  });

  test('auto-approve runs each step as it comes until the service ends the task', async () => {
    const click = (n) => step(n, [{ id: 'c' + n, name: 'left_click', input: { coordinate: [n * 10, n * 10] } }]);
    const s = await agentPage([click(1), click(2), click(3), { json: { done: true, text: 'Step limit reached.' } }]);
    await s.start('Click three times');
    // The box is ticked in the first step's box; that step is approved by hand, the later ones by the box.
    await waitFor(async () => s.visible('#agentStep'), 'the first step');
    await s.page.check('#agentAuto');
    assert.equal(s.stepCalls().length, 0);
    await s.page.click('#agentApprove');
    await waitFor(() => s.stepCalls().length === 3, 'three steps', 15000);
    await waitFor(async () => !(await s.page.isDisabled('#agentStart')), 'the task to end');
    assert.deepEqual(input(s).filter((m) => m.a === 'down').map((m) => [m.x, m.y]), [[20, 20], [40, 40], [60, 60]]);
    assert.equal((await s.events()).at(-1), 'AI agent finished: Step limit reached.');
  });

  test('a service error while starting or stepping ends the task with the catalogue text', async () => {
    const s = await agentPage([{ status: 429, json: { code: 'ai.busy' } }, step(1, [{ id: 'w', name: 'wait', input: { duration: 0 } }]),
      { status: 500, json: {} }]);
    await s.start('First try');
    await waitFor(async () => (await bubbles(s, 'agentLog')).at(-1)[0] === 'err', 'the start error');
    assert.equal((await bubbles(s, 'agentLog')).at(-1)[1], en['ai.busy']);
    assert.equal(await s.page.inputValue('#agentText'), 'First try', 'the goal stays for another try');
    await s.page.click('#agentStart');
    await waitFor(async () => s.visible('#agentStep'), 'the pending step');
    await s.page.click('#agentApprove');
    await waitFor(async () => (await bubbles(s, 'agentLog')).at(-1)[0] === 'err', 'the step error');
    assert.equal((await bubbles(s, 'agentLog')).at(-1)[1], en['ai.failed']);
    assert.equal(await s.visible('#agentStep'), false);
    assert.equal(await s.page.isDisabled('#agentStart'), false);
  });

  // ---- case report and the disconnect guard ----------------------------------------------------------

  test('the case report sends the session\'s events, chat and pictures and offers copy and download', async () => {
    const s = await open({ w: 1600, h: 900, answer: (kind) => (kind === 'summary' ? { json: { markdown: '# Case\nAll fine.' } } : undefined) });
    await aiOn(s);
    s.json({ t: 'chat', text: 'hello from the host', lang: 'en' });
    await s.page.click('#chatBtn');
    await s.page.fill('#chatText', 'hello from me');
    await s.page.press('#chatText', 'Enter');
    await s.waitSent((m) => m.t === 'chat', 'the chat line');
    s.json({ t: 'guard', hidden: true, reason: 'bank' });
    await s.page.click('#aiBtn');
    await s.page.click('.ai-tab[data-tab="summary"]');
    await s.page.click('#sumCreate');
    const sum = await s.waitCall((c) => c.kind === 'summary', 'the summary call');
    assert.deepEqual({ ...sum.body, images: undefined, events: undefined }, {
      lang: 'en', code: '123456789', host: 'Front desk PC', minutes: 1, images: undefined, events: undefined,
      chat: [{ from: 'user', text: 'hello from the host' }, { from: 'admin', text: 'hello from me' }],
    });
    assert.deepEqual(sum.body.events.map((l) => l.replace(/^\[0 min\] /, '')), ['Remote computer hid a protected window (bank)']);
    assert.equal(sum.body.images.length, 1);
    assert.deepEqual(jpegSize(sum.body.images[0]), { w: 1024, h: 576 });
    await waitFor(async () => (await s.page.locator('#sumBox h1').count()) === 1, 'the report');
    assert.deepEqual(await s.page.locator('#sumBox').evaluate((el) => [...el.children].map((c) => [c.tagName, c.textContent])),
      [['H1', 'Case'], ['P', 'All fine.']]);
    assert.equal(await s.visible('#sumDownload'), true);
    const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#sumDownload')]);
    assert.equal(download.suggestedFilename(), `case-Front_desk_PC-${new Date().toISOString().slice(0, 10)}.md`);
  });

  test('a failed report shows the error in the report box and can be tried again', async () => {
    let n = 0;
    const s = await open({ answer: (kind) => (kind === 'summary' ? (++n === 1 ? { status: 403, json: { code: 'ai.refused' } } : { json: { markdown: 'ok' } }) : undefined) });
    await aiOn(s);
    await s.page.click('#aiBtn');
    await s.page.click('.ai-tab[data-tab="summary"]');
    await s.page.click('#sumCreate');
    await waitFor(async () => (await s.text('#sumBox')) === en['ai.refused'], 'the error');
    assert.equal(await s.visible('#sumCopy'), false);
    await s.page.click('#sumCreate');
    await waitFor(async () => (await s.text('#sumBox')) === 'ok', 'the report');
  });

  test('the case report is shown formatted, and markup in it stays text', async () => {
    const hostile = [
      '# Case <img src=x onerror="window.__pwned=1">',
      'Done **well** and *quickly*, see `lpstat -t` <script>window.__pwned=2</script>.',
      '',
      '- restarted the <b onclick="window.__pwned=3">spooler</b>',
      '- [support](javascript:window.__pwned=4) ![x](http://127.0.0.1:1/p.png)',
      '1. first',
      '2. second',
      '',
      '```',
      '<iframe src="javascript:window.__pwned=5"></iframe>',
      '```',
    ].join('\n');
    const cases = [{ time: Date.UTC(2026, 10, 3, 12), title: 'Hostile', report: hostile }];
    const s = await open({ answer: (kind) => (kind === 'summary' ? { json: { markdown: hostile } } : kind === 'history' ? { json: { cases } } : undefined) });
    await aiOn(s);
    await s.page.click('#aiBtn');
    await s.page.click('.ai-tab[data-tab="summary"]');
    await s.page.click('#sumCreate');
    await waitFor(async () => (await s.page.locator('#sumBox h1').count()) === 1, 'the report');
    await s.page.click('.ai-tab[data-tab="history"]');
    await s.page.locator('.hist-case summary').first().click();
    for (const sel of ['#sumBox', '.hist-report']) {
      const shape = await s.page.locator(sel).first().evaluate((root) => {
        const walk = (el) => [el.tagName, el.attributes.length, [...el.childNodes].map((n) => (n.nodeType === 3 ? n.data : walk(n)))];
        return [...root.children].map(walk);
      });
      assert.deepEqual(shape, [
        ['H1', 0, ['Case <img src=x onerror="window.__pwned=1">']],
        ['P', 0, ['Done ', ['STRONG', 0, ['well']], ' and ', ['EM', 0, ['quickly']], ', see ', ['CODE', 0, ['lpstat -t']],
          ' <script>window.__pwned=2</script>.']],
        ['UL', 0, [['LI', 0, ['restarted the <b onclick="window.__pwned=3">spooler</b>']],
          ['LI', 0, ['[support](javascript:window.__pwned=4) ![x](http://127.0.0.1:1/p.png)']]]],
        ['OL', 0, [['LI', 0, ['first']], ['LI', 0, ['second']]]],
        ['PRE', 0, [['CODE', 0, ['<iframe src="javascript:window.__pwned=5"></iframe>']]]],
      ], sel);
    }
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await s.page.locator('#aiPanel img, #aiPanel script, #aiPanel iframe, #aiPanel a').count(), 0);
    // Copy and download keep the report's own Markdown.
    await s.page.click('.ai-tab[data-tab="summary"]');
    const [download] = await Promise.all([s.page.waitForEvent('download'), s.page.click('#sumDownload')]);
    const text = await new Promise((resolve) => {
      download.createReadStream().then((st) => { let d = ''; st.on('data', (c) => { d += c; }); st.on('end', () => resolve(d)); });
    });
    assert.equal(text, hostile);
  });

  test('the disconnect guard offers a report after a minute, once, and the next press disconnects', async () => {
    const s = await open({ clock: true, answer: (kind) => (kind === 'summary' ? { json: { markdown: 'report' } } : undefined) });
    await aiOn(s);
    // Within the first minute the guard lets the disconnect go ahead without asking.
    const early = await open({ clock: true });
    await aiOn(early);
    await early.page.click('#disconnectBtn');
    await early.waitSent((m) => m.t === 'disconnect', 'the early disconnect');
    assert.deepEqual(early.dialogs, []);
    await early.page.close();

    // Declining the offer disconnects.
    const declined = await open({ clock: true });
    await aiOn(declined);
    await declined.page.clock.fastForward(61000);
    await declined.page.click('#disconnectBtn');
    await declined.waitSent((m) => m.t === 'disconnect', 'the declined disconnect');
    assert.deepEqual(declined.dialogs, [en['sum.ask']]);
    await declined.page.close();

    // Accepting opens the report tab, writes the report and keeps the session.
    s.acceptDialogs = true;
    await s.page.clock.fastForward(61000);
    await s.page.click('#disconnectBtn');
    await s.waitCall((c) => c.kind === 'summary', 'the report');
    assert.deepEqual(s.dialogs, [en['sum.ask']]);
    assert.equal(await s.visible('[data-pane="summary"]'), true);
    assert.equal(s.of('disconnect').length, 0);
    assert.equal(s.calls.find((c) => c.kind === 'summary').body.minutes, 1);
    await waitFor(async () => (await s.text('#sumBox')) === 'report', 'the report text');
    await s.page.click('#disconnectBtn');
    await s.waitSent((m) => m.t === 'disconnect', 'the disconnect');
    assert.equal(s.dialogs.length, 1, 'no second offer');
  });

  // ---- translation -------------------------------------------------------------------------------------

  test('with AI on, chat is translated both ways when the languages differ', async () => {
    const s = await open({
      info: false,
      answer: (kind, body) => (kind === 'translate' ? { json: { texts: body.texts.map((x) => `[${body.to}] ${x}`) } } : undefined),
    });
    await aiOn(s);
    s.json({ t: 'info', hostname: 'PC', lang: 'de', displays: [] });
    s.json({ t: 'chat', text: 'Guten Tag', lang: 'de' });
    await waitFor(async () => (await chatTexts(s)).length === 1, 'the incoming line');
    assert.deepEqual(await chatTexts(s), ['[en] Guten Tag' + fill(en['chat.orig'], 'Guten Tag')]);
    await s.page.click('#chatBtn');
    await s.page.fill('#chatText', 'Good morning');
    await s.page.press('#chatText', 'Enter');
    const i = await s.waitSent((m) => m.t === 'chat', 'the outgoing line');
    assert.deepEqual(s.sent[i], { t: 'chat', text: 'Good morning', tr: '[de] Good morning' });
    assert.deepEqual(s.calls.filter((c) => c.kind === 'translate').map((c) => c.body),
      [{ lang: 'en', texts: ['Guten Tag'], to: 'en' }, { lang: 'en', texts: ['Good morning'], to: 'de' }]);

    // Same language on both sides: nothing to translate.
    s.json({ t: 'chat', text: 'Hello', lang: 'en' });
    await waitFor(async () => (await chatTexts(s)).length === 3, 'the third line');
    assert.equal((await chatTexts(s))[2], 'Hello');
    assert.equal(s.calls.filter((c) => c.kind === 'translate').length, 2);
  });
});
