// The AI service's fairness between clients: the computer is the one this server registered (its
// code and token), not a fingerprint anyone can make up; calls at once are capped per address and
// per IPv6 /64, /56 and /48, and calls beyond wait in a line that serves the addresses in turn; the
// monthly address allowance holds for the wider IPv6 networks too. Real server, scripted model; the
// clients' addresses come from X-Forwarded-For (the server trusts its loopback proxy).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startAi, JPEG, fingerprint } from './ai_harness.mjs';

const copilot = { text: 'What is this?', image: JPEG, lang: 'en' };
const slowText = { ...copilot, text: 'slow question' };
const from = (addr) => ({ headers: { 'X-Forwarded-For': addr } });
const slowRules = [{ match: 'slow question', delayMs: 1500, reply: 'done' }, { reply: 'quick' }];

// Resolves once the model has been asked n slow questions (or fails after ms).
async function modelHolds(ai, n, ms = 5000) {
  const deadline = Date.now() + ms;
  const slow = () => ai.model.completions.filter((r) => JSON.stringify(r.body).includes('slow question')).length;
  while (slow() < n) {
    if (Date.now() > deadline) throw new Error(`the model holds ${slow()} slow calls, not ${n}`);
    await new Promise((r) => setTimeout(r, 10));
  }
  return slow();
}

describe('the computer is the one the server registered', () => {
  test('made-up fingerprints and borrowed tokens get no allowance of their own', async () => {
    const ai = await startAi({ args: ['--ai-quota-computer', '2'], rules: [{ reply: 'ok' }] });
    try {
      const a = fingerprint('quota-a');
      for (let i = 0; i < 2; i++) assert.equal((await ai.call('copilot', copilot, { fp: a })).status, 200);
      assert.deepEqual((await ai.call('copilot', copilot, { fp: a })).body, { code: 'ai.quota' });
      const hostA = await ai.hostOf(a);
      // A fresh fingerprint per call, as the attack sent: without the server's token, or with the
      // token the server gave another machine, or with a made-up one.
      const refusals = [
        ['no code and token', { fp: fingerprint('fresh-1'), host: null }],
        ['another machine\'s code and token', { fp: fingerprint('fresh-2'), host: hostA }],
        ['a made-up token', { fp: fingerprint('fresh-3'), host: { code: hostA.code, token: '0'.repeat(64) } }],
        ['a token without its code', { fp: a, host: { code: '', token: hostA.token } }],
      ];
      for (const [name, opts] of refusals) {
        const r = await ai.call('copilot', copilot, opts);
        assert.deepEqual([r.status, r.body], [401, { code: 'ai.bad' }], name);
      }
      assert.equal(ai.model.completions.length, 2, 'no refused call reached the model');
      // The machine's own registration with a new code is still the same computer: no new allowance.
      const again = await ai.call('copilot', copilot, { fp: a, host: await (async () => {
        const { registerHost } = await import('./harness.mjs');
        const h = await registerHost(ai.server, { fp: a });
        h.peer.close();
        assert.notEqual(h.reg.id, hostA.code);
        return { code: h.reg.id, token: h.reg.token };
      })() });
      assert.deepEqual([again.status, again.body], [429, { code: 'ai.quota' }]);
    } finally {
      await ai.stop();
    }
  });
});

describe('calls at once', () => {
  test('a flood from one address leaves another address served', async () => {
    const ai = await startAi({ args: ['--trust-proxy'], rules: slowRules });
    try {
      // 16 slow calls, each from a computer of its own, all from one address: 4 run (a quarter of
      // the 16 places), 4 wait in line, the rest are refused at once.
      const flood = [];
      for (let i = 0; i < 16; i++) {
        flood.push(ai.call('copilot', slowText, { fp: fingerprint(`flood-${i}`), ...from('198.51.100.66') }));
      }
      await modelHolds(ai, 4);
      const started = Date.now();
      const other = await ai.call('copilot', copilot, { fp: fingerprint('other'), ...from('203.0.113.5') });
      assert.deepEqual([other.status, other.body], [200, { answer: 'quick' }]);
      assert.ok(Date.now() - started < 1000, 'served without waiting for the flood');
      const results = await Promise.all(flood);
      const count = (status) => results.filter((r) => r.status === status).length;
      assert.equal(count(200), 8, 'four ran, four waited for their places');
      assert.equal(count(429), 8);
      assert.ok(results.filter((r) => r.status === 429).every((r) => r.body.code === 'ai.busy'));
    } finally {
      await ai.stop();
    }
  });

  test('a flood from many /64s of one /48 holds half of the places, no more', async () => {
    const ai = await startAi({ args: ['--trust-proxy', '--ai-queue-ms', '0'], rules: slowRules });
    try {
      const flood = [];
      for (let i = 0; i < 16; i++) {
        const net = (i * 0x100).toString(16); // a /64 in a /56 of its own
        flood.push(ai.call('copilot', slowText, { fp: fingerprint(`net-${i}`), ...from(`2001:db8:66:${net}::1`) }));
      }
      await modelHolds(ai, 8);
      const other = await ai.call('copilot', copilot, { fp: fingerprint('other6'), ...from('2001:db8:77::1') });
      assert.equal(other.status, 200);
      const results = await Promise.all(flood);
      assert.equal(results.filter((r) => r.status === 200).length, 8);
      assert.equal(await modelHolds(ai, 0), 8, 'the model never held more of them');
    } finally {
      await ai.stop();
    }
  });

  test('a call that finds the server full waits in line for the next place', async () => {
    const ai = await startAi({ args: ['--ai-concurrency', '1', '--trust-proxy'], rules: slowRules });
    try {
      const slow = ai.call('copilot', slowText, { fp: fingerprint('w1'), ...from('192.0.2.1') });
      await modelHolds(ai, 1);
      const waited = await ai.call('copilot', copilot, { fp: fingerprint('w2'), ...from('192.0.2.2') });
      assert.deepEqual([waited.status, waited.body], [200, { answer: 'quick' }]);
      assert.equal((await slow).status, 200);
    } finally {
      await ai.stop();
    }
  });
});

describe('the monthly address allowance', () => {
  test('a /48 spread over 20 /64s gets four allowances, not twenty', async () => {
    const ai = await startAi({ args: ['--trust-proxy', '--ai-quota-address', '6'], rules: [{ reply: 'ok' }] });
    try {
      let served = 0;
      for (let n = 0; n < 20; n++) {
        const net = (n * 0x100).toString(16);
        for (let i = 1; i <= 6; i++) {
          const r = await ai.call('copilot', copilot, { fp: fingerprint('site'), ...from(`2001:db8:48:${net}::${i}`) });
          if (r.status === 200) served++;
          else assert.deepEqual(r.body, { code: 'ai.orgQuota' });
        }
      }
      assert.equal(served, 24);
      // Another /48 has its own.
      assert.equal((await ai.call('copilot', copilot, { fp: fingerprint('site'), ...from('2001:db8:49::1') })).status, 200);
    } finally {
      await ai.stop();
    }
  });
});
