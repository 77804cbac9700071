// Host registration on /host: codes, tokens, reconnects, restarts, liveness.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, registerHost, fingerprint, Peer, connectViewer, sleep, tempDir } from './harness.mjs';

describe('host registration', () => {
  const servers = [];
  const start = async (opts) => { const s = await startServer(opts); servers.push(s); return s; };
  after(async () => {
    for (const s of servers) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
  });

  test('a new host gets a 9-digit code, a token and the server facts', async () => {
    const server = await start();
    const { peer, reg } = await registerHost(server);
    assert.equal(reg.t, 'registered');
    assert.match(reg.id, /^\d{9}$/);
    assert.ok(reg.token.length >= 16, `token ${reg.token}`);
    assert.equal(reg.udp, server.udpPort);
    assert.ok(reg.udp > 0);
    assert.deepEqual(reg.privacy, []);
    assert.equal(reg.ai, false);
    await server.waitLog(new RegExp(`host registered ${reg.id}`));
    assert.ok(!server.log.includes(reg.token), 'the token must never be logged');
    peer.close();
  });

  test('reconnecting with id and token keeps the code; without them the code changes', async () => {
    const server = await start();
    const first = await registerHost(server);
    first.peer.close();
    await first.peer.closed;
    const again = await registerHost(server, { id: first.reg.id, token: first.reg.token, fp: first.fp });
    assert.equal(again.reg.id, first.reg.id);
    // What NewCode does: the next hello carries empty id and token.
    again.peer.close();
    await again.peer.closed;
    const fresh = await registerHost(server, { fp: first.fp });
    assert.match(fresh.reg.id, /^\d{9}$/);
    assert.notEqual(fresh.reg.id, first.reg.id);
    fresh.peer.close();
  });

  test('a valid claim from a new connection replaces the stale one holding the code', async () => {
    const server = await start();
    const old = await registerHost(server);
    const renewed = await registerHost(server, { id: old.reg.id, token: old.reg.token, fp: old.fp });
    assert.equal(renewed.reg.id, old.reg.id);
    await old.peer.closedWithin();
    // Announcements now go to the new connection.
    const viewer = await connectViewer(server, old.reg.id);
    const incoming = await renewed.peer.nextJson();
    assert.equal(incoming.t, 'incoming');
    viewer.terminate();
    renewed.peer.close();
  });

  test('another machine never gets a live host\'s code', async () => {
    const server = await start();
    const a = await registerHost(server, { fp: fingerprint('a') });
    const cases = [
      { name: 'stolen token, own fingerprint', id: a.reg.id, token: a.reg.token, fp: fingerprint('b') },
      { name: 'forged token', id: a.reg.id, token: 'v1.' + 'A'.repeat(43), fp: a.fp },
      { name: 'no token', id: a.reg.id, token: '', fp: a.fp },
    ];
    for (const c of cases) {
      const b = await registerHost(server, c);
      assert.notEqual(b.reg.id, a.reg.id, c.name);
      assert.match(b.reg.id, /^\d{9}$/, c.name);
      b.peer.close();
    }
    // The live host was not disturbed.
    const viewer = await connectViewer(server, a.reg.id);
    assert.equal((await a.peer.nextJson()).t, 'incoming');
    viewer.terminate();
    a.peer.close();
  });

  test('a server restart with the same data keeps the code; a new secret does not', async () => {
    const data = tempDir();
    const first = await start({ data });
    const h = await registerHost(first);
    h.peer.terminate();
    await first.stop();

    const privacy = join(data, 'privacy.json');
    writeFileSync(privacy, JSON.stringify({ all: ['-bank', 'Payroll'], hosts: { [h.reg.id]: [] } }));
    const second = await start({ data, args: ['--privacy', privacy] });
    const back = await registerHost(second, { id: h.reg.id, token: h.reg.token, fp: h.fp });
    assert.equal(back.reg.id, h.reg.id);
    // The operator's lists: every host gets "all"; this host also has a list of its own (empty),
    // which comes with each announcement.
    assert.deepEqual(back.reg.privacy, ['-bank', 'Payroll']);
    const viewer = await connectViewer(second, h.reg.id);
    const incoming = await back.peer.nextJson();
    assert.deepEqual(incoming.privacy, []);
    viewer.terminate();
    back.peer.close();

    const other = await start();
    const elsewhere = await registerHost(other, { id: h.reg.id, token: h.reg.token, fp: h.fp });
    assert.notEqual(elsewhere.reg.id, h.reg.id);
    elsewhere.peer.close();
  });

  test('hellos that are not hellos are refused and closed', async () => {
    const server = await start();
    const cases = [
      ['not JSON', 'hello?', false],
      ['wrong type', JSON.stringify({ t: 'hs1' }), false],
      ['binary', Buffer.from(JSON.stringify({ t: 'hello' })), true],
      ['fingerprint of the wrong shape', JSON.stringify({ t: 'hello', id: '', token: '', fp: 'x' }), false],
    ];
    for (const [name, data, binary] of cases) {
      const p = await Peer.open(`${server.url}/host`);
      await p.send(data, binary);
      const reply = await p.nextJson();
      assert.equal(reply.t, 'error', name);
      const closed = await p.closedWithin();
      assert.equal(closed.code, 1008, name);
    }
  });

  test('pings are answered, and only a silent host is dropped', async () => {
    const server = await start({ args: ['--host-idle-s', '1'] });
    const quiet = await registerHost(server, { fp: fingerprint('quiet') });
    const pinging = await registerHost(server, { fp: fingerprint('pinging') });
    let pongs = 0;
    pinging.peer.ws.on('pong', () => { pongs++; });
    const timer = setInterval(() => pinging.peer.ws.ping(), 250);
    try {
      const closed = await quiet.peer.closedWithin(4000);
      assert.ok(closed.code === 1000 || closed.code === 1006, `close code ${closed.code}`);
      await server.waitLog(new RegExp(`host gone ${quiet.reg.id}`));
      await sleep(1500);
      assert.ok(pongs >= 3, `pongs: ${pongs}`);
      // The pinging host is still registered: a viewer reaches it.
      const viewer = await connectViewer(server, pinging.reg.id);
      assert.equal((await pinging.peer.nextJson()).t, 'incoming');
      viewer.terminate();
    } finally {
      clearInterval(timer);
      pinging.peer.close();
    }
  });
});
