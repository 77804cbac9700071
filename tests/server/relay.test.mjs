// The relay between a viewer's /connect socket and the host's /session socket.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { startServer, openSession, metrics, sleep } from './harness.mjs';

const MiB = 1 << 20;

describe('relay', () => {
  const servers = [];
  const start = async (opts) => { const s = await startServer(opts); servers.push(s); return s; };
  after(async () => {
    for (const s of servers) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
  });

  test('the viewer gets "ready" with the probe port once the host dials', async () => {
    const server = await start();
    const s = await openSession(server);
    assert.deepEqual(s.ready, { t: 'ready', udp: server.udpPort });
    await server.waitLog(new RegExp(`session ${s.incoming.sid.slice(0, 8)} relaying`));
    assert.ok(!server.log.includes(s.incoming.sid), 'logs show only the start of a session id');
    const line = server.log.split('\n').find((l) => l.includes('relaying'));
    assert.match(line, /relaying \(host #[0-9A-Za-z_-]{10}, viewer 127\.0\.0\.1\)/);
    assert.ok(!line.includes(s.host.reg.id), 'no code beside the viewer address');
    s.viewer.close();
    s.host.peer.close();
  });

  test('text and binary messages pass unchanged and in order, both ways', async () => {
    const server = await start();
    const s = await openSession(server);
    const up = [
      [Buffer.from('{"t":"hs2","pub":"x"}'), false],
      [Buffer.alloc(0), true],
      [randomBytes(100), true],
      [Buffer.from('ünïcödé text ✓'), false],
      [randomBytes(MiB + 3), true],
      [Buffer.alloc(0), false],
    ];
    const down = [[randomBytes(3 * MiB), true], [Buffer.from('{"t":"hs1","v":3}'), false], [randomBytes(70000), true]];
    await Promise.all([
      ...up.map(([d, b]) => s.viewer.send(d, b)),
      ...down.map(([d, b]) => s.hostSession.send(d, b)),
    ]);
    for (const [i, [data, binary]] of up.entries()) {
      const m = await s.hostSession.next();
      assert.equal(m.binary, binary, `up #${i} type`);
      assert.ok(m.data.equals(data), `up #${i} bytes`);
    }
    for (const [i, [data, binary]] of down.entries()) {
      const m = await s.viewer.next();
      assert.equal(m.binary, binary, `down #${i} type`);
      assert.ok(m.data.equals(data), `down #${i} bytes`);
    }
    const total = [...up, ...down].reduce((n, [d]) => n + d.length, 0);
    const m = await metrics(server);
    assert.equal(m.corvane_rendezvous_relayed_bytes_total, total);
    assert.equal(m.corvane_rendezvous_sessions_relaying, 1);
    s.viewer.close();
    s.host.peer.close();
  });

  test('a message of 32 MiB passes; one byte more is refused and ends the session', async () => {
    const server = await start();
    const s = await openSession(server);
    const limit = 32 * MiB;
    const big = Buffer.alloc(limit, 7);
    await s.viewer.send(big, true);
    const got = await s.hostSession.next(20000);
    assert.equal(got.data.length, limit);

    await s.viewer.send(Buffer.alloc(limit + 1, 8), true).catch(() => {});
    const viewerClosed = await s.viewer.closedWithin(20000);
    assert.equal(viewerClosed.code, 1009);
    await s.hostSession.closedWithin();
    assert.equal(s.hostSession.queue.length, 0, 'the oversized message never reached the host');
    s.host.peer.close();
  });

  test('either side closing closes the other, passing its close code', async () => {
    const server = await start();
    for (const [closer, code] of [['viewer', 1000], ['host', 4000], ['viewer', 4321]]) {
      const s = await openSession(server);
      const [a, b] = closer === 'viewer' ? [s.viewer, s.hostSession] : [s.hostSession, s.viewer];
      a.close(code);
      const seen = await b.closedWithin();
      assert.equal(seen.code, code, `${closer} closed with ${code}`);
      s.host.peer.close();
    }
    // A side that vanishes without a close frame: the other is told "going away".
    const s = await openSession(server);
    s.viewer.terminate();
    assert.equal((await s.hostSession.closedWithin()).code, 1001);
    s.host.peer.close();
    await sleep(100);
    assert.equal((await metrics(server)).corvane_rendezvous_sessions_relaying, 0);
  });

  test('a side that stops reading stalls its partner instead of growing the server', async () => {
    const server = await start();
    const s = await openSession(server);
    // The host stops reading from its socket; the viewer keeps sending.
    s.hostSession.ws._socket.pause();
    const before = server.rss();
    const chunk = randomBytes(MiB);
    const toSend = 64;
    for (let i = 0; i < toSend; i++) s.viewer.ws.send(chunk, { binary: true });
    await sleep(1500);
    const grown = server.rss() - before;
    // The kernel's socket buffers take some MiB (not the server's memory); the server itself holds at
    // most a buffer per direction, far below what was sent.
    assert.ok(grown < 16 * MiB, `server grew by ${(grown / MiB).toFixed(1)} MiB`);
    assert.ok(s.viewer.ws.bufferedAmount > 32 * MiB, `viewer still holds ${s.viewer.ws.bufferedAmount} bytes`);
    // Once the host reads again everything arrives, in order.
    let received = 0;
    const done = new Promise((resolve, reject) => {
      s.hostSession.ws.on('message', (data) => {
        if (!Buffer.from(data).equals(chunk)) reject(new Error(`message ${received} changed`));
        if (++received === toSend) resolve();
      });
    });
    s.hostSession.queue.length = 0;
    s.hostSession.ws._socket.resume();
    await done;
    s.viewer.close();
    s.host.peer.close();
  });

  test('a relay that stays silent past the idle limit is closed', async () => {
    const server = await start({ args: ['--relay-idle-s', '1'] });
    const s = await openSession(server);
    await s.viewer.closedWithin(4000);
    await s.hostSession.closedWithin(4000);
    s.host.peer.close();
  });
});
