// Case reports: "summary" records a case for the computer behind a host code, "history" and
// "selfhelp" read them back. Cases belong to the computer (its fingerprint), so they follow it to a
// new code and survive a server restart, and never show for another computer.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startAi, asked, PROMPT, JPEG, fingerprint, pairViewer } from './ai_harness.mjs';
import { registerHost, tempDir } from './harness.mjs';

const REPORT = '# Printer offline\n\n## Problem\nThe printer was offline.\n\n## Outcome\nSolved.';

function summaryBody(code, extra = {}) {
  return {
    code, host: 'Front desk PC', minutes: 12, lang: 'en',
    events: ['Connected', 'AI agent task: fix printer'],
    chat: [{ from: 'admin', text: 'Hello' }, { from: 'user', text: 'The printer is gone' }],
    images: [JPEG, JPEG],
    ...extra,
  };
}

describe('case reports', () => {
  test('summary sends the session facts and pictures, stores the case; history returns it for that computer only', async () => {
    const ai = await startAi({ rules: [{ system: PROMPT.summary, reply: REPORT }] });
    try {
      const hostFp = fingerprint('desk');
      const host = await registerHost(ai.server, { fp: hostFp });
      const other = await registerHost(ai.server, { fp: fingerprint('elsewhere') });
      const viewerFp = fingerprint('helper');
      // Knowing the code is not enough: only a viewer the host let in may write or read its cases.
      const stranger = fingerprint('stranger');
      assert.equal((await ai.call('summary', summaryBody(host.reg.id), { fp: viewerFp })).status, 404);
      await pairViewer(ai.server, host, stranger, { refuse: true });
      assert.equal((await ai.call('summary', summaryBody(host.reg.id), { fp: stranger })).status, 404);
      await pairViewer(ai.server, host, viewerFp);
      await pairViewer(ai.server, other, viewerFp);
      const before = Date.now();
      const r = await ai.call('summary', summaryBody(host.reg.id), { fp: viewerFp });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(r.body, { markdown: REPORT });

      const [req] = asked(ai.model, 'summary');
      const parts = req.body.messages[1].content;
      assert.equal(parts.filter((p) => p.type === 'image_url').length, 2);
      const facts = parts[0].text;
      for (const s of [host.reg.id, 'Front desk PC', '12 minutes', 'AI agent task: fix printer', 'user: The printer is gone']) {
        assert.ok(facts.includes(s), `the model is told ${s}`);
      }

      const h = await ai.call('history', { code: host.reg.id }, { fp: viewerFp });
      assert.equal(h.status, 200);
      assert.equal(h.body.cases.length, 1);
      const [c] = h.body.cases;
      assert.equal(c.title, 'Printer offline');
      assert.equal(c.report, REPORT);
      assert.ok(c.time >= before - 1000 && c.time <= Date.now() + 1000, `time ${c.time} in milliseconds`);

      const none = await ai.call('history', { code: other.reg.id }, { fp: viewerFp });
      assert.deepEqual(none.body, { cases: [] });
      const notLetIn = await ai.call('history', { code: host.reg.id }, { fp: stranger });
      assert.deepEqual(notLetIn.body, { cases: [] });
      const unknown = await ai.call('history', { code: '000000001' }, { fp: viewerFp });
      assert.deepEqual(unknown.body, { cases: [] });
      // The host's own machine sees it through selfhelp; another machine does not.
      assert.deepEqual((await ai.call('selfhelp', { op: 'check' }, { fp: hostFp })).body, { history: true, allowed: true });
      assert.deepEqual((await ai.call('selfhelp', { op: 'check' }, { fp: fingerprint('elsewhere') })).body, { history: false, allowed: true });
      host.peer.close();
      other.peer.close();
    } finally {
      await ai.stop();
    }
  });

  test('cases survive a restart and follow the computer to a new code', async () => {
    const data = tempDir('ai-cases-');
    const hostFp = fingerprint('survivor');
    let ai = await startAi({ data, rules: [{ system: PROMPT.summary, reply: REPORT }] });
    let host;
    try {
      host = await registerHost(ai.server, { fp: hostFp });
      await pairViewer(ai.server, host, fingerprint('pc1'));
      assert.equal((await ai.call('summary', summaryBody(host.reg.id))).status, 200);
      host.peer.close();
    } finally {
      await ai.stop({ keepData: true });
    }
    ai = await startAi({ data, rules: [] });
    try {
      // Same code again (its token), after the restart.
      const again = await registerHost(ai.server, { id: host.reg.id, token: host.reg.token, fp: hostFp });
      assert.equal(again.reg.id, host.reg.id);
      await pairViewer(ai.server, again, fingerprint('pc1'));
      const h = await ai.call('history', { code: again.reg.id });
      assert.deepEqual(h.body.cases.map((c) => c.title), ['Printer offline']);
      again.peer.close();
      await again.peer.closed;
      // A new code for the same machine keeps the history.
      const fresh = await registerHost(ai.server, { fp: hostFp });
      assert.notEqual(fresh.reg.id, host.reg.id);
      await pairViewer(ai.server, fresh, fingerprint('pc1'));
      const h2 = await ai.call('history', { code: fresh.reg.id });
      assert.deepEqual(h2.body.cases.map((c) => c.report), [REPORT]);
      fresh.peer.close();
    } finally {
      await ai.stop({ keepData: true });
      rmSync(data, { recursive: true, force: true });
    }
  });

  test('text that looks like SQL is stored and returned verbatim', async () => {
    const sqlish = "Robert'); DROP TABLE cases;-- \" OR 1=1; \u00e9\u4e2d";
    const ai = await startAi({ rules: [{ system: PROMPT.summary, reply: `# ${sqlish}\n\n${sqlish}` }] });
    try {
      const host = await registerHost(ai.server, { fp: fingerprint('sql') });
      await pairViewer(ai.server, host, fingerprint('pc1'));
      const r = await ai.call('summary', summaryBody(host.reg.id, { host: sqlish }));
      assert.equal(r.status, 200, r.text);
      const second = await ai.call('summary', summaryBody(host.reg.id));
      assert.equal(second.status, 200);
      const h = await ai.call('history', { code: host.reg.id });
      assert.equal(h.body.cases.length, 2, 'the table is still there');
      const titles = h.body.cases.map((c) => c.title);
      assert.ok(titles.includes(sqlish), JSON.stringify(titles));
      assert.ok(h.body.cases.some((c) => c.report === `# ${sqlish}\n\n${sqlish}`));
      // Newest first.
      assert.ok(h.body.cases[0].time >= h.body.cases[1].time);
      host.peer.close();
    } finally {
      await ai.stop();
    }
  });

  test('selfhelp gives the model this computer\'s earlier cases and says whether the answer came from them', async () => {
    const ai = await startAi({
      rules: [
        { system: PROMPT.summary, reply: REPORT },
        { system: PROMPT.selfhelp, match: 'printer', reply: { answer: 'Turn the printer on, as last time.', from_history: true } },
        { system: PROMPT.selfhelp, reply: { answer: 'Restart the computer.', from_history: true } },
      ],
    });
    try {
      const fp = fingerprint('self');
      // No cases yet: from_history is false whatever the model claims.
      const first = await ai.call('selfhelp', { text: 'My screen flickers', image: '' }, { fp });
      assert.deepEqual([first.status, first.body], [200, { answer: 'Restart the computer.', from_history: false }]);
      assert.ok(!asked(ai.model, 'selfhelp')[0].body.messages[0].content.includes('Earlier support cases of this computer, newest first'));

      const host = await registerHost(ai.server, { fp });
      await pairViewer(ai.server, host, fingerprint('helper'));
      assert.equal((await ai.call('summary', summaryBody(host.reg.id), { fp: fingerprint('helper') })).status, 200);
      const ask = await ai.call('selfhelp', { text: 'The printer is gone again', image: JPEG }, { fp, op: 'ask' });
      assert.deepEqual([ask.status, ask.body], [200, { answer: 'Turn the printer on, as last time.', from_history: true }]);
      const req = asked(ai.model, 'selfhelp')[1].body;
      assert.ok(req.messages[0].content.includes('The printer was offline.'), 'the earlier case is in the prompt');
      assert.equal(req.messages[1].content[1].type, 'image_url');
      host.peer.close();
    } finally {
      await ai.stop();
    }
  });
});
