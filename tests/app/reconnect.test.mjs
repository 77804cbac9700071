// The helper's side when the host's program goes away: with a real rendezvous server, a host corvane
// and a viewer corvane (the session page played by a test client).
//
// A host that quits tells the server so; the viewer's reconnect stops at once and says why. The old
// code, asked for again and again, costs the viewer's address one guess, so the host's new code,
// typed at once, connects.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startServer, startCorvane, readLog, waitFor, codeFromUI } from './harness.mjs';
import { openPage } from './page_client.mjs';

const procs = [];
after(async () => {
  for (const p of procs) await p.stop();
});

async function corvane(server, machine, dir = tempDir('ux1-reconnect-'), env = {}) {
  const cfg = path.join(dir, 'config.json');
  if (!fs.existsSync(cfg)) fs.writeFileSync(cfg, JSON.stringify({ disableP2P: true }));
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: machine, ...env });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  return { proc: p, addr: m[1], token: m[2], dir };
}

async function hostCode(ui) {
  await waitFor(() => /registered with the server/.test(readLog(ui.dir)), 'host registration', 15000);
  return codeFromUI(ui.addr, ui.token);
}

const statusIs = (stage, msg) => (m) => m.t === 'status' && m.stage === stage && (!msg || m.msg === msg);

test('host quits and starts again with a new code: the viewer stops retrying, says why, and the new code connects', async () => {
  const server = await startServer(tempDir('ux1-reconnect-srv-'));
  procs.push(server);
  const host = await corvane(server, 'ux1-reconnect-host');
  const code = await hostCode(host);
  const viewer = await corvane(server, 'ux1-reconnect-viewer');

  const page = await openPage(viewer, code);
  await page.next(statusIs('connected'), 'connected');
  const from = page.msgs.length;
  const quitAt = Date.now();
  await host.proc.stop();
  // The link drops, the first quiet attempt hears that the host closed the program: no 120 s of
  // retries, and the end says why.
  const closed = await page.next(statusIs('closed'), 'session ended', 20000, from);
  assert.equal(closed.msg, '@conn.closed');
  assert.equal(closed.why, '@end.hostClosed');
  assert.ok(Date.now() - quitAt < 15000, `ended ${Date.now() - quitAt} ms after the host quit`);
  assert.ok(page.msgs.slice(from).some(statusIs('connecting', '@conn.reconnecting')), 'it did try to reconnect');
  await page.closed;

  // The helper, confused, tries the old code a dozen times (more than the guesses an address has).
  for (let i = 0; i < 12; i++) {
    const again = await openPage(viewer, code);
    const err = await again.next(statusIs('error'), `old code, try ${i}`);
    assert.equal(err.msg, '@conn.hostClosed', `try ${i}`);
    await again.closed;
  }

  // The host's program starts again (a fresh data folder: a new code) and the new code works at once.
  const host2 = await corvane(server, 'ux1-reconnect-host-2');
  const code2 = await hostCode(host2);
  assert.notEqual(code2, code);
  const page2 = await openPage(viewer, code2);
  await page2.next(statusIs('connected'), 'connected with the new code');
  assert.equal(page2.msgs.some(statusIs('error')), false);
  page2.send({ t: 'disconnect' });
  await page2.closed;
});

test('host gone without a word (killed): many tries of its code still leave the new code usable', async () => {
  const server = await startServer(tempDir('ux1-reconnect-srv-'));
  procs.push(server);
  const host = await corvane(server, 'ux1-reconnect-host-k');
  const code = await hostCode(host);
  const viewer = await corvane(server, 'ux1-reconnect-viewer-k');
  host.proc.child.kill('SIGKILL');
  await host.proc.exited;
  // The server notices the dead registration once its socket ends; until then the code may still
  // look registered. Each try below is answered "@conn.notFound" or, while the host still looks
  // registered, not answered by it ("@conn.hostUnreachable" / "@conn.hostNoResponse").
  await waitFor(async () => {
    const p = await openPage(viewer, code);
    const err = await p.next(statusIs('error'), 'an answer');
    await p.closed;
    return err.msg === '@conn.notFound';
  }, 'the server forgets the killed host', 30000, 200);
  for (let i = 0; i < 12; i++) {
    const p = await openPage(viewer, code);
    const err = await p.next(statusIs('error'), `old code, try ${i}`);
    assert.equal(err.msg, '@conn.notFound', `try ${i}`);
    await p.closed;
  }
  const host2 = await corvane(server, 'ux1-reconnect-host-k2');
  const code2 = await hostCode(host2);
  const page2 = await openPage(viewer, code2);
  await page2.next(statusIs('connected'), 'connected with the new code');
  page2.send({ t: 'disconnect' });
  await page2.closed;
});

test('a host and a viewer whose clipboards cannot be opened tell the session page so', async () => {
  const server = await startServer(tempDir('ux1-reconnect-srv-'));
  procs.push(server);
  // No X display: neither program can open a clipboard.
  const host = await corvane(server, 'ux1-clip-host', undefined, { DISPLAY: '' });
  const code = await hostCode(host);
  const viewer = await corvane(server, 'ux1-clip-viewer', undefined, { DISPLAY: '' });
  const page = await openPage(viewer, code);
  await page.next(statusIs('connected'), 'connected');
  const mine = await page.next((m) => m.t === 'clipstate' && m.side === 'viewer', "the viewer's clipboard state");
  assert.deepEqual(mine, { t: 'clipstate', ok: false, side: 'viewer' });
  const theirs = await page.next((m) => m.t === 'clipstate' && m.side === undefined, "the host's clipboard state");
  assert.deepEqual(theirs, { t: 'clipstate', ok: false });
  // A page that saw no picture for a while asks whether the host still answers.
  page.send({ t: 'probe' });
  await page.next((m) => m.t === 'alive', 'the host answers the probe');
  page.send({ t: 'disconnect' });
  await page.closed;
});
