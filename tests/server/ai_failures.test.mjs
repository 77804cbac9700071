// How the AI service fails: no backend, a backend that is down, slow, rude or talking nonsense,
// quotas and calls at once, and requests that break the rules. Every failure is a JSON catalogue
// code with a fitting status, never a hang; the API key stays out of logs, metrics and answers.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, connect } from 'node:net';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAi, asked, PROMPT, JPEG, fingerprint } from './ai_harness.mjs';
import { startServer, registerHost, tempDir, cleanup, metrics } from './harness.mjs';

const copilot = { text: 'What is this?', image: JPEG, lang: 'en' };

// Writes text on a new connection and resolves with everything the server sends until it closes.
function rawExchange(addr, text) {
  const [host, port] = [addr.slice(0, addr.lastIndexOf(':')), Number(addr.slice(addr.lastIndexOf(':') + 1))];
  return new Promise((resolve, reject) => {
    const s = connect(port, host, () => s.write(text));
    let got = '';
    s.setEncoding('utf8');
    s.on('data', (d) => { got += d; });
    s.on('close', () => resolve(got));
    s.on('error', (e) => (got ? resolve(got) : reject(e)));
    s.setTimeout(5000, () => s.destroy(new Error('no answer within 5 s')));
  });
}

describe('AI without a backend', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await cleanup(server)(); });

  test('status says disabled, every other kind answers ai.off, hosts are told ai false', async () => {
    const post = (kind, body) => fetch(`${server.http}/api/ai/${kind}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...body, fp: fingerprint('pc') }),
    }).then(async (r) => [r.status, await r.json()]);
    assert.deepEqual(await post('status', {}), [200, { enabled: false }]);
    for (const kind of ['history', 'copilot', 'agent', 'summary', 'translate', 'selfhelp', 'scam']) {
      assert.deepEqual(await post(kind, { op: 'start' }), [503, { code: 'ai.off' }], kind);
    }
    const { peer, reg } = await registerHost(server);
    assert.equal(reg.ai, false);
    peer.close();
    await server.waitLog(/ai service off/);
    const m = await metrics(server);
    assert.equal(m['corvane_rendezvous_ai_requests_total{outcome="ai.off"}'], 7);
    assert.equal(m['corvane_rendezvous_ai_requests_total{outcome="ok"}'], 1);
  });
});

describe('AI backend failures', () => {
  let ai;
  before(async () => { ai = await startAi({ args: ['--ai-timeout-s', '1'] }); });
  after(async () => { await ai.stop(); });
  beforeEach(() => { ai.model.reset(); ai.model.setRules([]); });

  test('each backend failure maps to its catalogue code', async () => {
    const cases = [
      // [rule, status, code]
      [{ garbage: true }, 502, 'ai.failed'],
      [{ garbage: '{"choices": "none"}' }, 502, 'ai.failed'],
      [{ body: { choices: [{ message: { content: 42 } }] } }, 502, 'ai.failed'],
      [{ body: { choices: [{ message: { content: null } }] } }, 502, 'ai.failed'],
      [{ body: { choices: [{ message: { content: 'x', tool_calls: 'y' } }] } }, 502, 'ai.failed'],
      [{ status: 500 }, 502, 'ai.failed'],
      [{ status: 401 }, 502, 'ai.failed'],
      [{ status: 429 }, 429, 'ai.busy'],
      [{ status: 400, body: { error: { code: 'content_policy_violation', message: 'no' } } }, 422, 'ai.refused'],
      [{ body: { choices: [{ message: { content: '', refusal: 'I cannot help with that.' } }] } }, 422, 'ai.refused'],
      [{ body: { choices: [{ message: { content: 'partial' }, finish_reason: 'content_filter' }] } }, 422, 'ai.refused'],
    ];
    for (const [rule, status, code] of cases) {
      ai.model.setRules([rule]);
      const r = await ai.call('copilot', copilot);
      assert.deepEqual([r.status, r.body], [status, { code }], JSON.stringify(rule));
    }
    assert.equal(asked(ai.model, 'copilot').length, cases.length);
  });

  test('a backend that does not answer in time gives ai.failed after the time-out, and the server goes on', async () => {
    ai.model.setRules([{ hang: true, times: 1 }, { reply: 'fine' }]);
    const started = Date.now();
    const r = await ai.call('copilot', copilot);
    const took = Date.now() - started;
    assert.deepEqual([r.status, r.body], [504, { code: 'ai.failed' }]);
    assert.ok(took >= 900 && took < 10000, `answered after ${took} ms`);
    const next = await ai.call('copilot', copilot);
    assert.deepEqual([next.status, next.body], [200, { answer: 'fine' }]);
    await ai.server.waitLog(/backend timed out/);
  });

  test('a slow answer within the time-out is still taken', async () => {
    ai.model.setRules([{ delayMs: 300, reply: 'slow but fine' }]);
    const r = await ai.call('copilot', copilot);
    assert.deepEqual([r.status, r.body], [200, { answer: 'slow but fine' }]);
  });
});

describe('AI backend that cannot be reached', () => {
  test('a closed port gives ai.failed at once', async () => {
    // A port that was free a moment ago: nothing listens there.
    const probe = createServer();
    await new Promise((r) => probe.listen(0, '127.0.0.1', r));
    const port = probe.address().port;
    await new Promise((r) => probe.close(r));
    const server = await startServer({ args: ['--ai-url', `http://127.0.0.1:${port}/v1`, '--ai-timeout-s', '30'] });
    try {
      const { peer, reg } = await registerHost(server, { fp: fingerprint('pc') });
      peer.close();
      const started = Date.now();
      const r = await fetch(`${server.http}/api/ai/copilot`, {
        method: 'POST',
        headers: { 'X-HV-Code': reg.id, 'X-HV-Host-Token': reg.token },
        body: JSON.stringify({ ...copilot, fp: fingerprint('pc') }),
      });
      assert.equal(r.status, 502);
      assert.deepEqual(await r.json(), { code: 'ai.failed' });
      assert.ok(Date.now() - started < 10000);
    } finally {
      await cleanup(server)();
    }
  });
});

describe('AI quotas and calls at once', () => {
  test('the computer\'s daily allowance gives ai.quota; other computers go on; failed calls are not counted', async () => {
    const ai = await startAi({ args: ['--ai-quota-computer', '2'], rules: [{ match: 'fail me', status: 500 }, { reply: 'ok' }] });
    try {
      const a = fingerprint('quota-a');
      assert.equal((await ai.call('copilot', { ...copilot, text: 'fail me' }, { fp: a })).status, 502);
      assert.equal((await ai.call('copilot', copilot, { fp: a })).status, 200);
      assert.equal((await ai.call('copilot', copilot, { fp: a })).status, 200);
      const over = await ai.call('copilot', copilot, { fp: a });
      assert.deepEqual([over.status, over.body], [429, { code: 'ai.quota' }]);
      const check = await ai.call('selfhelp', { op: 'check' }, { fp: a });
      assert.deepEqual(check.body, { history: false, allowed: false });
      assert.equal((await ai.call('copilot', copilot, { fp: fingerprint('quota-b') })).status, 200);
      const calls = ai.model.completions.length;
      assert.equal(calls, 4, 'the refused call never reached the model');
    } finally {
      await ai.stop();
    }
  });

  test('the address\'s allowance gives ai.orgQuota across computers', async () => {
    const ai = await startAi({ args: ['--ai-quota-address', '3'], rules: [{ reply: 'ok' }] });
    try {
      for (const name of ['o1', 'o2', 'o3']) assert.equal((await ai.call('copilot', copilot, { fp: fingerprint(name) })).status, 200);
      const over = await ai.call('copilot', copilot, { fp: fingerprint('o4') });
      assert.deepEqual([over.status, over.body], [429, { code: 'ai.orgQuota' }]);
    } finally {
      await ai.stop();
    }
  });

  test('an IPv6 /64 shares one address allowance; the next /64 has its own', async () => {
    const ai = await startAi({ args: ['--ai-quota-address', '2', '--trust-proxy'], rules: [{ reply: 'ok' }] });
    try {
      const from = (addr) => ({ headers: { 'X-Forwarded-For': addr } });
      const pc = (n) => ({ fp: fingerprint(`v6-${n}`) });
      assert.equal((await ai.call('copilot', copilot, { ...pc(1), ...from('2001:db8:7:1::1') })).status, 200);
      assert.equal((await ai.call('copilot', copilot, { ...pc(2), ...from('2001:db8:7:1::2') })).status, 200);
      const over = await ai.call('copilot', copilot, { ...pc(3), ...from('2001:db8:7:1:ffff::3') });
      assert.deepEqual([over.status, over.body], [429, { code: 'ai.orgQuota' }]);
      assert.equal((await ai.call('copilot', copilot, { ...pc(4), ...from('2001:db8:7:2::1') })).status, 200);
      assert.equal((await ai.call('copilot', copilot, { ...pc(5), ...from('198.51.100.7') })).status, 200);
    } finally {
      await ai.stop();
    }
  });

  test('calls beyond the server\'s limit at once get ai.busy when they may not wait', async () => {
    const ai = await startAi({ args: ['--ai-concurrency', '1', '--ai-queue-ms', '0'], rules: [{ match: 'slow', delayMs: 800, reply: 'done' }, { reply: 'quick' }] });
    try {
      const slow = ai.call('copilot', { ...copilot, text: 'slow' }, { fp: fingerprint('b1') });
      // Wait until the model has the slow call.
      while (ai.model.completions.length === 0) await new Promise((r) => setTimeout(r, 10));
      const busy = await ai.call('copilot', copilot, { fp: fingerprint('b2') });
      assert.deepEqual([busy.status, busy.body], [429, { code: 'ai.busy' }]);
      assert.equal((await slow).status, 200);
      assert.equal((await ai.call('copilot', copilot, { fp: fingerprint('b2') })).status, 200);
    } finally {
      await ai.stop();
    }
  });
});

describe('AI requests that break the rules', () => {
  let ai;
  before(async () => { ai = await startAi({ rules: [{ reply: '{"answer":"x"}' }] }); });
  after(async () => { await ai.stop(); });

  test('refusals are ai.bad with a fitting status and never reach the model', async () => {
    const cases = [
      ['unknown kind', 'chat', {}, {}, 404],
      ['GET', 'copilot', {}, { method: 'GET' }, 405],
      ['body not JSON', 'copilot', {}, { raw: 'not json' }, 400],
      ['body a list', 'copilot', {}, { raw: '[1,2]' }, 400],
      ['body nested too deep', 'copilot', {}, { raw: '{"a":'.repeat(100) + '1' + '}'.repeat(100) }, 400],
      ['no fingerprint', 'copilot', copilot, { fp: null }, 400],
      ['fingerprint of wrong shape', 'copilot', copilot, { fp: { g: 5 } }, 400],
      ['copilot without text', 'copilot', { image: JPEG }, {}, 400],
      ['copilot with a blank text', 'copilot', { text: '   ', image: JPEG }, {}, 400],
      ['copilot with a text too long', 'copilot', { text: 'x'.repeat(9000), image: JPEG }, {}, 400],
      ['copilot picture not base64', 'copilot', { text: 'q', image: 'not base64!' }, {}, 400],
      ['copilot history not a list', 'copilot', { text: 'q', image: '', history: 'x' }, {}, 400],
      ['agent without op', 'agent', { text: 'go', image: JPEG, w: 10, h: 10 }, {}, 400],
      ['agent unknown op', 'agent', {}, { op: 'dance' }, 400],
      ['agent start without size', 'agent', { op: 'start', text: 'go', image: JPEG }, {}, 400],
      ['agent start without picture', 'agent', { op: 'start', text: 'go', image: '', w: 10, h: 10 }, {}, 400],
      ['agent step of an unknown session', 'agent', { op: 'step', session: 'f'.repeat(32), results: [] }, {}, 404],
      ['translate without to', 'translate', { texts: ['a'] }, {}, 400],
      ['translate to a bad language', 'translate', { texts: ['a'], to: 'de"; x' }, {}, 400],
      ['translate with a number', 'translate', { texts: ['a', 1], to: 'de' }, {}, 400],
      ['translate with too many texts', 'translate', { texts: Array(51).fill('a'), to: 'de' }, {}, 400],
      ['history with a bad code', 'history', { code: '12345' }, {}, 400],
      ['summary with a bad code', 'summary', { code: 'abc' }, {}, 400],
      ['summary for a code nobody holds', 'summary', { code: '123456789', host: 'h', minutes: 1 }, {}, 404],
      ['selfhelp unknown op', 'selfhelp', { text: 'help' }, { op: 'dance' }, 400],
      ['selfhelp without text', 'selfhelp', { image: '' }, {}, 400],
      ['scam without texts', 'scam', { lang: 'en' }, {}, 400],
      ['scam with a list of numbers', 'scam', { texts: [1, 2] }, {}, 400],
    ];
    for (const [name, kind, body, opts, status] of cases) {
      const r = await ai.call(kind, body, opts);
      assert.deepEqual([r.status, r.body], [status, { code: 'ai.bad' }], name);
    }
    assert.equal(ai.model.completions.length, 0);
  });

  test('a body over the limit is refused with 413 before it is read, and the server keeps serving', async () => {
    const answer = await rawExchange(ai.server.addr,
      `POST /api/ai/copilot HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${27 << 20}\r\n\r\n{"fp":`);
    assert.match(answer, /^HTTP\/1\.1 413 /);
    assert.match(answer, /\{"code":"ai\.bad"\}/);
    await ai.server.waitLog(/ai copilot from 127\.0\.0\.1: request body too large/);
    assert.equal((await ai.call('copilot', copilot)).status, 200);
  });

  test('malformed requests and bodies on other paths get 400 and the server keeps serving', async () => {
    for (const text of ['GARBAGE LINE\r\n\r\n', 'POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nabc']) {
      assert.match(await rawExchange(ai.server.addr, text), /^HTTP\/1\.1 400 /, text);
      const health = await fetch(`${ai.server.http}/healthz`);
      assert.equal(health.status, 200);
    }
  });

  test('the operation may come in the query or in the body', async () => {
    const q = await ai.call('selfhelp', {}, { op: 'check' });
    const b = await ai.call('selfhelp', { op: 'check' });
    assert.deepEqual([q.status, q.body], [200, { history: false, allowed: true }]);
    assert.deepEqual([b.status, b.body], [200, { history: false, allowed: true }]);
  });
});

describe('the API key', () => {
  test('is sent to the backend and appears in no log, metric or answer', async () => {
    const key = 'sk-test-7f3a9c1e5b2d4f6a8c0e';
    const dir = tempDir('ai-key-');
    const keyFile = join(dir, 'ai.key');
    writeFileSync(keyFile, `${key}\n`);
    const ai = await startAi({ apiKey: key, args: ['--ai-key-file', keyFile] });
    try {
      ai.model.setRules([
        { match: 'echo', status: 401, body: { error: { message: `invalid key ${key}` } } },
        { match: 'leak', reply: `the key is ${key}` },
        { reply: 'fine' },
      ]);
      const ok = await ai.call('copilot', copilot);
      assert.deepEqual([ok.status, ok.body], [200, { answer: 'fine' }]);
      assert.equal(ai.model.completions[0].headers.authorization, `Bearer ${key}`);
      const echoed = await ai.call('copilot', { ...copilot, text: 'echo' });
      assert.deepEqual([echoed.status, echoed.body], [502, { code: 'ai.failed' }]);
      const counted = await metrics(ai.server);
      assert.equal(counted['corvane_rendezvous_ai_requests_total{outcome="ok"}'], 1);
      assert.equal(counted['corvane_rendezvous_ai_requests_total{outcome="ai.failed"}'], 1);
      const metricsText = await (await fetch(`${ai.server.http}/metrics`)).text();
      for (const [where, text] of [['log', ai.server.log], ['metrics', metricsText], ['answer', echoed.text], ['status', (await ai.call('status', {})).text]]) {
        assert.ok(!text.includes(key), `the key is in the ${where}`);
      }
      assert.match(ai.server.log, /ai service on: model "test-model" at http:\/\/127\.0\.0\.1:\d+ \(with key\)/);
    } finally {
      await ai.stop();
    }
    // A wrong key is the backend's refusal: ai.failed, not a crash.
    const wrong = await startAi({ apiKey: 'another-key', args: ['--ai-key-file', keyFile], rules: [{ reply: 'x' }] });
    try {
      const r = await wrong.call('copilot', copilot);
      assert.deepEqual([r.status, r.body], [502, { code: 'ai.failed' }]);
      assert.ok(!wrong.server.log.includes(key));
    } finally {
      await wrong.stop();
    }
  });

  test('a missing key file stops the server with a message naming the file', async () => {
    const { spawnSync } = await import('node:child_process');
    const { BIN } = await import('./harness.mjs');
    const r = spawnSync(BIN, ['--listen', '127.0.0.1:0', '--data', tempDir(), '--ai-url', 'http://127.0.0.1:1/v1',
      '--ai-key-file', '/nonexistent/ai.key'], { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 2);
    assert.match(r.stderr, /--ai-key-file: cannot read \/nonexistent\/ai\.key/);
  });
});
