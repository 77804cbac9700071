// The server's limits against abuse, with real sockets on loopback: the descriptor ceiling and the
// per-address caps, connects waiting for their handshake, trusted proxies and the address prefixes
// guesses are counted under (IPv6 ones through X-Forwarded-For from a trusted proxy).
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { rmSync } from 'node:fs';
import {
  startServer, registerHost, connectViewer, refusedConnect, Peer, fingerprint, metrics,
} from './harness.mjs';

// A plain GET from a chosen loopback address; resolves with {status, body}.
function get(server, path, localAddress = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const req = http.get(`${server.http}${path}`, { localAddress, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error(`GET ${path} from ${localAddress}: no answer`)));
  });
}

// Runs fn(i) for i in [0, n) with at most `parallel` running at once; resolves with the results.
async function pool(n, parallel, fn) {
  const out = new Array(n);
  let next = 0;
  const worker = async () => {
    while (next < n) {
      const i = next++;
      out[i] = await fn(i);
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  return out;
}

// A host registration attempt that never throws: {peer, reg} or {error}.
async function tryRegister(server, i, localAddress) {
  try {
    const peer = await Peer.open(`${server.url}/host`, { localAddress });
    await peer.sendJson({ t: 'hello', id: '', token: '', fp: fingerprint(`idle${i}`) });
    const reg = await peer.nextJson();
    return { peer, reg };
  } catch (e) {
    return { error: e.message };
  }
}

// Host and viewer run the three handshake messages through the relay (contents do not matter to the
// server, only that the host's second message is not a refusal).
async function handshake(host, viewer) {
  await host.sendJson({ t: 'hs1' });
  await viewer.next();
  await viewer.sendJson({ t: 'hs2' });
  await host.next();
  await host.sendJson({ t: 'hs3' });
  await viewer.next();
}

describe('limits', () => {
  const servers = [];
  const start = async (opts) => { const s = await startServer(opts); servers.push(s); return s; };
  after(async () => {
    for (const s of servers) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
  });

  test('with 150 descriptors and 2,000 idle registrations from one address, others are still served', async () => {
    const server = await start({ wrap: ['prlimit', '--nofile=150', '--'] });
    assert.match(server.log, /serving at most 86 connections at once \(open-file limit 150\)/);
    // A real host, registered before the flood.
    const host = await registerHost(server, { fp: fingerprint('real') });
    assert.equal(host.reg.t, 'registered');

    const results = await pool(2000, 64, (i) => tryRegister(server, i, '127.0.0.1'));
    const registered = results.filter((r) => r.reg?.t === 'registered');
    const refused = results.filter((r) => r.error);
    // One address holds at most a quarter of the 86 places; the rest were told so and closed.
    assert.ok(registered.length > 0 && registered.length <= 21, `${registered.length} registered`);
    assert.equal(registered.length + refused.length, 2000);
    assert.ok(refused.some((r) => r.error === 'HTTP 429'), refused.slice(0, 3).map((r) => r.error).join('; '));

    // A new client elsewhere: health check, and a connect that reaches the real host.
    const health = await get(server, '/healthz', '127.0.0.2');
    assert.deepEqual(health, { status: 200, body: 'ok\n' });
    const viewer = await connectViewer(server, host.reg.id, { localAddress: '127.0.0.2' });
    const incoming = await host.peer.nextJson();
    assert.equal(incoming.from, '127.0.0.2');
    const hostSession = await Peer.open(`${server.url}/session?sid=${incoming.sid}`, { localAddress: '127.0.0.3' });
    assert.equal((await viewer.nextJson()).t, 'ready');
    // The idle flood is still there, and the server never ran out of descriptors.
    assert.equal(registered.filter((r) => r.peer.ws.readyState === 1).length, registered.length);
    assert.doesNotMatch(server.log, /too many open files/i);
    const m = await get(server, '/metrics', '127.0.0.2');
    assert.match(m.body, /corvane_rendezvous_sockets_refused_total\{reason="address"\} [1-9]/);
    viewer.close();
    hostSession.close();
    for (const r of registered) r.peer.terminate();
    host.peer.close();
  });

  test('past --max-connections new sockets get 503 until a place is free', async () => {
    const server = await start({ args: ['--max-connections', '3'] });
    const held = [];
    for (const a of ['127.0.0.11', '127.0.0.12', '127.0.0.13']) held.push(await tryRegister(server, held.length, a));
    assert.ok(held.every((h) => h.reg?.t === 'registered'));
    const busy = await get(server, '/healthz', '127.0.0.14');
    assert.equal(busy.status, 503);
    const gone = held.pop().peer;
    gone.close();
    await gone.closedWithin();
    let health;
    for (let i = 0; i < 50; i++) {
      health = await get(server, '/healthz', '127.0.0.14');
      if (health.status === 200) break;
    }
    assert.equal(health.status, 200);
    assert.ok((await metrics(server))['corvane_rendezvous_sockets_refused_total{reason="busy"}'] >= 1);
    for (const h of held) h.peer.close();
  });

  test('connects waiting for their handshake are capped per code; a finished handshake frees its place', async () => {
    const server = await start({ args: ['--handshake-wait-s', '1'] });
    const host = await registerHost(server);
    const viewers = [];
    for (let i = 0; i < 4; i++) viewers.push(await connectViewer(server, host.reg.id, { localAddress: `127.0.1.${i + 1}` }));
    const sids = [];
    for (let i = 0; i < 4; i++) sids.push((await host.peer.nextJson()).sid);
    // A fifth is turned away without troubling the host.
    const fifth = await refusedConnect(server, host.reg.id, { localAddress: '127.0.1.5' });
    assert.deepEqual(fifth, { t: 'error', code: 'conn.hostNoResponse', err: '@conn.hostNoResponse' });
    assert.equal(host.peer.queue.length, 0);

    // The first session completes its handshake: its place is free again.
    const s0 = await Peer.open(`${server.url}/session?sid=${sids[0]}`);
    assert.equal((await viewers[0].nextJson()).t, 'ready');
    await handshake(s0, viewers[0]);
    const sixth = await connectViewer(server, host.reg.id, { localAddress: '127.0.1.6' });
    assert.equal((await host.peer.nextJson()).t, 'incoming');

    // A session whose handshake stalls is cut after --handshake-wait-s; the finished one goes on.
    const s1 = await Peer.open(`${server.url}/session?sid=${sids[1]}`);
    assert.equal((await viewers[1].nextJson()).t, 'ready');
    await s1.sendJson({ t: 'hs1' });
    const t0 = Date.now();
    assert.equal((await viewers[1].closedWithin(4000)).code, 1008);
    assert.equal((await s1.closedWithin()).code, 1008);
    assert.ok(Date.now() - t0 < 3000);
    await viewers[0].send('still relaying', false);
    assert.equal((await s0.next()).data.toString(), 'still relaying');
    for (const v of [...viewers, sixth]) v.terminate();
    s0.close();
    host.peer.close();
  });

  test('a viewer that leaves during the handshake counts as a failed try', async () => {
    const server = await start({ args: ['--trust-proxy'] });
    const host = await registerHost(server);
    const headers = { 'X-Forwarded-For': '198.51.100.20' };
    for (let i = 0; i < 10; i++) {
      const v = await connectViewer(server, host.reg.id, { headers });
      const incoming = await host.peer.nextJson();
      const hs = await Peer.open(`${server.url}/session?sid=${incoming.sid}`);
      await v.nextJson();  // ready
      await hs.sendJson({ t: 'hs1' });
      await v.next();
      v.terminate();
      await hs.closedWithin();
    }
    assert.equal((await refusedConnect(server, host.reg.id, { headers })).code, 'conn.tooManyTries');
    // A finished handshake followed by a goodbye is no failure.
    const other = { 'X-Forwarded-For': '203.0.113.20' };
    for (let i = 0; i < 12; i++) {
      const v = await connectViewer(server, host.reg.id, { headers: other });
      const hs = await Peer.open(`${server.url}/session?sid=${(await host.peer.nextJson()).sid}`);
      await v.nextJson();
      await handshake(hs, v);
      v.close();
      await hs.closedWithin();
    }
    assert.equal(host.peer.queue.length, 0);
    host.peer.close();
  });

  test('X-Forwarded-For counts only from the configured proxy ranges, with or without a port', async () => {
    const server = await start({ args: ['--trusted-proxies', '127.0.0.2,::1'] });
    const host = await registerHost(server);
    const cases = [
      // [socket address, header, announced as]
      ['127.0.0.1', '203.0.113.9', '127.0.0.1'],          // not a proxy: its header is ignored
      ['127.0.0.2', '203.0.113.9', '203.0.113.9'],
      ['127.0.0.2', '203.0.113.9:4711', '203.0.113.9'],
      ['127.0.0.2', '198.51.100.1, [2001:db8::5]:4711', '2001:db8::5'],
      ['127.0.0.2', 'unknown', '127.0.0.2'],
    ];
    for (const [localAddress, xff, from] of cases) {
      const v = await connectViewer(server, host.reg.id, { localAddress, headers: { 'X-Forwarded-For': xff } });
      const incoming = await host.peer.nextJson().catch((e) => { throw new Error(`${e.message}\n${server.log}`); });
      assert.equal(incoming.from, from, `${localAddress} with ${xff}`);
      // Finish the session, so that connects waiting for the host do not pile up.
      const hs = await Peer.open(`${server.url}/session?sid=${incoming.sid}`);
      await v.nextJson();
      v.close();
      await hs.closedWithin();
    }
    assert.match(server.log, /trusting X-Forwarded-For from 127\.0\.0\.2,::1/);
    host.peer.close();
  });

  test('guesses from an IPv6 /48 are counted together, whichever /64 they come from', async () => {
    const server = await start({ args: ['--trusted-proxies', '127.0.0.0/8'] });
    const from = (addr) => ({ headers: { 'X-Forwarded-For': addr } });
    // One /64, many interface identifiers: ten tries.
    for (let i = 0; i < 10; i++) {
      assert.equal((await refusedConnect(server, `10000000${i}`, from(`2001:db8:1:1::${i + 1}`))).code, 'conn.notFound');
    }
    assert.equal((await refusedConnect(server, '100000010', from('2001:db8:1:1:ffff::1'))).code, 'conn.tooManyTries');
    // Forty codes from forty /56s of one /48 (one each, so no /64 or /56 is near its own limit).
    for (let i = 0; i < 30; i++) {
      const addr = `[2001:db8:2:${(i + 1).toString(16)}00::1]:5000`;
      assert.equal((await refusedConnect(server, `2000000${String(i).padStart(2, '0')}`, from(addr))).code, 'conn.notFound', addr);
    }
    // The first /48 has 10 failures, this one 30; ten more codes fill it (one code asked again and
    // again would count once).
    for (let i = 30; i < 40; i++) {
      assert.equal((await refusedConnect(server, `2000000${i}`, from(`2001:db8:2:${(i + 1).toString(16)}00::1`))).code, 'conn.notFound');
    }
    assert.equal((await refusedConnect(server, '200000000', from('2001:db8:2:ff01::9'))).code, 'conn.tooManyTries');
    // The next /48 is untouched.
    assert.equal((await refusedConnect(server, '200000000', from('2001:db8:3::1'))).code, 'conn.notFound');
    // The refused tries ran no lookups: the failure count is what the thresholds let through.
    const m = await metrics(server);
    assert.equal(m['corvane_rendezvous_connects_refused_total{reason="conn.notFound"}'], 51);
    assert.equal(m['corvane_rendezvous_connects_refused_total{reason="conn.tooManyTries"}'], 2);
  });

  test('new registrations from one address are rate-limited, its /64 neighbours have their own allowance', async () => {
    const server = await start({ args: ['--trust-proxy'] });
    const as = (addr) => ({ headers: { 'X-Forwarded-For': addr } });
    const peers = [];
    const attempt = async (addr, i) => {
      try {
        const peer = await Peer.open(`${server.url}/host`, as(addr));
        peers.push(peer);
        await peer.sendJson({ t: 'hello', id: '', token: '', fp: fingerprint(`r${i}`) });
        return (await peer.nextJson()).t;
      } catch (e) {
        return e.message;
      }
    };
    // A burst of 60, then one a second: on a busy machine the burst itself may take seconds, each
    // of which earns one more, so the count is checked against the time it took.
    const started = Date.now();
    let accepted = 0;
    let last = '';
    while (accepted <= 600) {
      last = await attempt('2001:db8:5:1::1', accepted);
      if (last !== 'registered') break;
      accepted++;
    }
    const seconds = (Date.now() - started) / 1000;
    assert.equal(last, 'HTTP 429');
    assert.ok(accepted >= 60 && accepted <= 60 + Math.ceil(seconds) + 1, `${accepted} registrations accepted in ${seconds} s`);
    assert.equal(await attempt('[2001:db8:5:1::2]:4000', accepted + 1), 'registered');
    const m = await metrics(server);
    assert.equal(m.corvane_rendezvous_registrations_refused_total, 1);
    assert.equal(m.corvane_rendezvous_hosts_registered, accepted + 1);
    for (const p of peers) p.terminate();
  });

  test('listening beyond loopback without TLS is reported at start', async () => {
    const open = await start({ args: ['--listen', '0.0.0.0:0'] });
    assert.match(open.log, /warning: listening on 0\.0\.0\.0 without TLS/);
    const local = await start();
    assert.doesNotMatch(local.log, /without TLS/);
  });
});
