// Viewer connects on /connect: refusals, announcements to the host, and the guessing limits.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import {
  startServer, registerHost, connectViewer, refusedConnect, openSession, Peer, fingerprint, metrics, sleep,
} from './harness.mjs';

describe('viewer connects', () => {
  const servers = [];
  const start = async (opts) => { const s = await startServer(opts); servers.push(s); return s; };
  after(async () => {
    for (const s of servers) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
  });

  test('unknown and malformed codes get conn.notFound', async () => {
    const server = await start();
    const host = await registerHost(server);
    // A 9-digit code that nobody holds (the live host's code with its last digit changed).
    const unknown = host.reg.id.slice(0, 8) + ((Number(host.reg.id[8]) + 1) % 10);
    for (const code of [unknown, '12345', 'abcdefghi', '', host.reg.id + '0']) {
      const msg = await refusedConnect(server, code);
      assert.deepEqual(msg, { t: 'error', code: 'conn.notFound', err: '@conn.notFound' }, `code "${code}"`);
    }
    assert.equal(host.peer.queue.length, 0, 'the host heard nothing');
    const m = await metrics(server);
    assert.equal(m['corvane_rendezvous_connects_refused_total{reason="conn.notFound"}'], 5);
    // Lines with a viewer's address name codes only by a tag, the same for the same code.
    await server.waitLog(/(connect from 127\.0\.0\.1 to [^\n]*\n(?:.|\n)*){5}/);
    const lines = server.log.split('\n').filter((l) => /connect from 127\.0\.0\.1 to/.test(l));
    assert.equal(lines.length, 5, server.log);
    assert.ok(lines.every((l) => !l.includes(unknown)), lines.join('\n'));
    const tags = lines.map((l) => l.match(/to (#[^ ]+) refused/)?.[1]);
    assert.match(tags[0], /^#[0-9A-Za-z_-]{10}$/);
    assert.equal(tags[1], '#invalid');
    const again = await refusedConnect(server, unknown);
    assert.equal(again.code, 'conn.notFound');
    await server.waitLog(new RegExp(`to ${tags[0]} refused[^\n]*\n(?:.|\n)*to ${tags[0]} refused`));
    host.peer.close();
  });

  test('a host that never dials its session socket gives conn.hostNoResponse', async () => {
    const server = await start({ args: ['--session-wait-ms', '300'] });
    const host = await registerHost(server);
    const viewer = await connectViewer(server, host.reg.id);
    const incoming = await host.peer.nextJson();
    assert.equal(incoming.t, 'incoming');
    assert.match(incoming.sid, /^[0-9a-f]{32}$/);
    assert.equal(incoming.from, '127.0.0.1');
    assert.ok(!('privacy' in incoming), 'no per-host list was configured');
    const t0 = Date.now();
    const err = await viewer.nextJson();
    assert.deepEqual(err, { t: 'error', code: 'conn.hostNoResponse', err: '@conn.hostNoResponse' });
    assert.ok(Date.now() - t0 < 3000);
    await viewer.closedWithin();
    // A late dial finds no session and is told so.
    const late = await Peer.open(`${server.url}/session?sid=${incoming.sid}`);
    assert.deepEqual(await late.nextJson(), { t: 'error', err: 'unknown session' });
    await late.closedWithin();
    host.peer.close();
  });

  test('each connect gets its own session id; the host is told every one', async () => {
    const server = await start();
    const host = await registerHost(server);
    const viewers = await Promise.all([1, 2, 3].map(() => connectViewer(server, host.reg.id)));
    const sids = new Set();
    for (let i = 0; i < 3; i++) sids.add((await host.peer.nextJson()).sid);
    assert.equal(sids.size, 3);
    for (const v of viewers) v.terminate();
    host.peer.close();
  });

  test('the viewer address comes from X-Forwarded-For only with --trust-proxy', async () => {
    const headers = { 'X-Forwarded-For': '198.51.100.1, 203.0.113.9' };
    for (const [args, from] of [[[], '127.0.0.1'], [['--trust-proxy'], '203.0.113.9']]) {
      const server = await start({ args });
      const s = await openSession(server, { viewerHeaders: headers });
      assert.equal(s.incoming.from, from, args.join(' '));
      s.viewer.close();
      s.host.peer.close();
    }
  });

  test('ten unknown codes from one address end in conn.tooManyTries, which lapses', async () => {
    const server = await start({ args: ['--guess-block-s', '2'] });
    const host = await registerHost(server);
    for (let i = 0; i < 10; i++) {
      assert.equal((await refusedConnect(server, `00000000${i}`)).code, 'conn.notFound', `try ${i + 1}`);
    }
    // Blocked now, even for the code of a live host.
    assert.equal((await refusedConnect(server, host.reg.id)).code, 'conn.tooManyTries');
    assert.equal(host.peer.queue.length, 0);
    await sleep(2100);
    const viewer = await connectViewer(server, host.reg.id);
    assert.equal((await host.peer.nextJson()).t, 'incoming');
    viewer.terminate();
    const m = await metrics(server);
    assert.equal(m['corvane_rendezvous_connects_refused_total{reason="conn.tooManyTries"}'], 1);
    host.peer.close();
  });

  test('one unknown code asked for by many addresses, or again and again by one, locks nobody out', async () => {
    const server = await start({ args: ['--trust-proxy'] });
    const from = (i) => ({ headers: { 'X-Forwarded-For': `192.0.2.${i}` } });
    for (let i = 0; i < 20; i++) {
      assert.equal((await refusedConnect(server, '555555555', from(i))).code, 'conn.notFound');
    }
    // Codes nobody holds are not guarded: a fresh address is told the truth.
    assert.equal((await refusedConnect(server, '555555555', from(100))).code, 'conn.notFound');
    // One address asking for the same code 15 times has spent one guess of its ten.
    for (let i = 0; i < 15; i++) {
      assert.equal((await refusedConnect(server, '555555555', from(7))).code, 'conn.notFound', `repeat ${i}`);
    }
    for (let i = 1; i <= 8; i++) {
      assert.equal((await refusedConnect(server, `44444444${i}`, from(7))).code, 'conn.notFound', `code ${i}`);
    }
    // The tenth distinct code blocks it.
    assert.equal((await refusedConnect(server, '444444449', from(7))).code, 'conn.notFound');
    assert.equal((await refusedConnect(server, '555555555', from(7))).code, 'conn.tooManyTries');
  });

  test('handshakes the host refuses with "@conn.badCode" count against the viewer', async () => {
    const server = await start({ args: ['--trust-proxy'] });
    const viewerHeaders = { 'X-Forwarded-For': '198.51.100.7' };
    for (let i = 0; i < 10; i++) {
      const s = await openSession(server, { fp: fingerprint(`h${i}`), viewerHeaders });
      assert.equal(s.ready.t, 'ready');
      await s.hostSession.sendJson({ t: 'hs3', err: '@conn.badCode' });
      const relayed = await s.viewer.nextJson();
      assert.deepEqual(relayed, { t: 'hs3', err: '@conn.badCode' });
      s.hostSession.close();
      await s.viewer.closedWithin();
      s.host.peer.close();
    }
    const host = await registerHost(server, { fp: fingerprint('last') });
    const msg = await refusedConnect(server, host.reg.id, { headers: viewerHeaders });
    assert.equal(msg.code, 'conn.tooManyTries');
    // A viewer elsewhere is not affected.
    const other = await connectViewer(server, host.reg.id, { headers: { 'X-Forwarded-For': '198.51.100.8' } });
    assert.equal((await host.peer.nextJson()).t, 'incoming');
    other.terminate();
    host.peer.close();
  });
});
