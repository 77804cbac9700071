// Running the server: command line, health and metrics, secrets on disk, shutdown.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { statSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import https from 'node:https';
import { BIN, startServer, openSession, registerHost, refusedConnect, metrics, Peer, fingerprint, tempDir } from './harness.mjs';

function makeCert(dir, name) {
  const key = join(dir, `${name}.key`);
  const cert = join(dir, `${name}.pem`);
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return { key, cert };
}

function httpsGet(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

describe('operation', () => {
  test('--help documents the flags; bad flags fail with a reason', () => {
    const help = spawnSync(BIN, ['--help'], { encoding: 'utf8' });
    assert.equal(help.status, 0);
    for (const flag of ['--listen', '--udp', '--data', '--cert', '--key', '--privacy', '--trust-proxy']) {
      assert.ok(help.stdout.includes(flag), flag);
    }
    for (const [args, says] of [[['--listen', 'nowhere'], '--listen'], [['--frobnicate'], '--frobnicate'], [['--cert', 'x'], '--key']]) {
      const r = spawnSync(BIN, args, { encoding: 'utf8' });
      assert.equal(r.status, 2, args.join(' '));
      assert.ok(r.stderr.includes(says), r.stderr);
    }
  });

  test('an address already in use is reported and ends the server', async () => {
    const first = await startServer();
    try {
      const r = spawnSync(BIN, ['--listen', first.addr, '--data', first.data], { encoding: 'utf8', timeout: 5000 });
      assert.equal(r.status, 1);
      assert.match(r.stderr, /in use/i);
    } finally {
      await first.stop();
      rmSync(first.data, { recursive: true, force: true });
    }
  });

  test('/healthz and /metrics answer over plain HTTP', async () => {
    const server = await startServer();
    try {
      const health = await fetch(`${server.http}/healthz`);
      assert.equal(health.status, 200);
      assert.equal(await health.text(), 'ok\n');
      assert.equal((await fetch(`${server.http}/nothing`)).status, 404);
      assert.equal((await fetch(`${server.http}/host`)).status, 426);

      const s = await openSession(server);
      await refusedConnect(server, '000000000');
      await s.viewer.send(Buffer.alloc(1000), true);
      await s.hostSession.next();
      const res = await fetch(`${server.http}/metrics`);
      assert.match(res.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
      const m = await metrics(server);
      assert.equal(m.corvane_rendezvous_hosts_registered, 1);
      assert.equal(m.corvane_rendezvous_sessions_relaying, 1);
      assert.equal(m.corvane_rendezvous_relayed_bytes_total, 1000);
      assert.equal(m['corvane_rendezvous_connects_refused_total{reason="conn.notFound"}'], 1);
      assert.equal(m['corvane_rendezvous_connects_refused_total{reason="conn.hostNoResponse"}'], 0);
      s.viewer.close();
      s.host.peer.close();
    } finally {
      await server.stop();
      rmSync(server.data, { recursive: true, force: true });
    }
  });

  test('the server secret is private and never logged', async () => {
    const server = await startServer();
    try {
      await registerHost(server);
      const path = join(server.data, 'secret');
      assert.equal(statSync(path).mode & 0o777, 0o600);
      const secret = readFileSync(path, 'utf8').trim();
      assert.match(secret, /^[0-9a-f]{64}$/);
      assert.ok(!server.log.includes(secret));
    } finally {
      await server.stop();
      rmSync(server.data, { recursive: true, force: true });
    }
  });

  test('with --cert and --key the server speaks wss:// and https:// only', async () => {
    const dir = tempDir();
    const a = makeCert(dir, 'a');
    const b = makeCert(dir, 'b');
    const mismatch = spawnSync(BIN, ['--listen', '127.0.0.1:0', '--data', join(dir, 'data'), '--cert', a.cert, '--key', b.key],
      { encoding: 'utf8', timeout: 5000 });
    assert.equal(mismatch.status, 1);
    assert.match(mismatch.stderr, /--key .*(mismatch|does not match)/);

    const server = await startServer({ args: ['--cert', a.cert, '--key', a.key] });
    try {
      assert.match(server.log, /listening on \S+ \(tls\)/);
      const ca = readFileSync(a.cert);
      const health = await httpsGet(`https://${server.addr}/healthz`, ca);
      assert.deepEqual(health, { status: 200, body: 'ok\n' });
      const host = await Peer.open(`wss://${server.addr}/host`, { ca });
      await host.sendJson({ t: 'hello', id: '', token: '', fp: fingerprint('tls') });
      const reg = await host.nextJson();
      assert.match(reg.id, /^\d{9}$/);
      const viewer = await Peer.open(`wss://${server.addr}/connect?code=${reg.id}`, { ca });
      const incoming = await host.nextJson();
      const hostSession = await Peer.open(`wss://${server.addr}/session?sid=${incoming.sid}`, { ca });
      assert.equal((await viewer.nextJson()).t, 'ready');
      await viewer.send(Buffer.from([1, 2, 3]), true);
      assert.deepEqual([...(await hostSession.next()).data], [1, 2, 3]);
      // Plain WebSocket on the TLS port gets nowhere.
      await assert.rejects(Peer.open(`ws://${server.addr}/host`, { handshakeTimeout: 3000 }));
      viewer.close();
      await hostSession.closedWithin();
      host.close();
    } finally {
      await server.stop();
      rmSync(dir, { recursive: true, force: true });
      rmSync(server.data, { recursive: true, force: true });
    }
  });

  test('SIGTERM closes every connection with "going away" and exits cleanly', async () => {
    const server = await startServer();
    const s = await openSession(server);
    const idle = await registerHost(server);
    const { code, signal } = await server.stop();
    assert.equal(signal, null);
    assert.equal(code, 0);
    for (const peer of [s.viewer, s.hostSession, idle.peer]) {
      assert.equal((await peer.closedWithin()).code, 1001);
    }
    assert.match(server.log, /shutting down/);
    rmSync(server.data, { recursive: true, force: true });
  });
});
