// The code of a host that closed the program: a host that closes its registration with "going away"
// (1001) leaves its code answered "conn.hostClosed", which a reconnecting viewer takes as final; a
// host whose connection merely broke, or closed otherwise, leaves "conn.notFound" (it may come back);
// registering the code again ends the mark.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startServer, registerHost, refusedConnect, connectViewer, fingerprint } from './harness.mjs';

describe('codes of hosts that closed', () => {
  const servers = [];
  const start = async (opts) => { const s = await startServer(opts); servers.push(s); return s; };
  after(async () => {
    for (const s of servers) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
  });

  test('how the host left decides the answer for its code', async () => {
    const server = await start();
    const cases = [
      ['closed with going away', (p) => p.close(1001), 'conn.hostClosed'],
      ['closed normally', (p) => p.close(1000), 'conn.notFound'],
      ['connection broken', (p) => p.terminate(), 'conn.notFound'],
    ];
    for (const [what, leave, want] of cases) {
      const host = await registerHost(server, { fp: fingerprint(what) });
      leave(host.peer);
      await server.waitLog(new RegExp(`host gone ${host.reg.id}`));
      const msg = await refusedConnect(server, host.reg.id);
      assert.equal(msg.code, want, what);
    }
  });

  test('the code registered again is reachable again', async () => {
    const server = await start();
    const fp = fingerprint('comes back');
    const host = await registerHost(server, { fp });
    host.peer.close(1001);
    await server.waitLog(new RegExp(`host gone ${host.reg.id}`));
    assert.equal((await refusedConnect(server, host.reg.id)).code, 'conn.hostClosed');
    const again = await registerHost(server, { id: host.reg.id, token: host.reg.token, fp });
    assert.equal(again.reg.id, host.reg.id, 'the host got its code back');
    const viewer = await connectViewer(server, host.reg.id);
    assert.equal((await again.peer.nextJson()).t, 'incoming');
    viewer.terminate();
    again.peer.close();
  });
});
