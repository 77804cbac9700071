// Several corvane-rendezvous nodes sharing one Redis: codes unique across nodes, host tokens good on
// any node, a code on another node not taken for a failed guess, nodes that lose Redis.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { startAi, JPEG } from './ai_harness.mjs';
import { startServer, registerHost, refusedConnect, connectViewer, fingerprint, metrics, sleep, tempDir, Peer } from './harness.mjs';

// A private redis-server on a Unix socket in a folder of its own, with no persistence.
class Redis {
  constructor(dir) {
    this.dir = dir;
    this.socket = join(dir, 'redis.sock');
    this.proc = null;
  }

  get url() { return `unix://${this.socket}`; }

  async start() {
    rmSync(this.socket, { force: true });
    const proc = spawn('redis-server', ['--port', '0', '--unixsocket', this.socket, '--unixsocketperm', '700',
      '--save', '', '--appendonly', 'no', '--dir', this.dir, '--loglevel', 'warning'], { stdio: 'ignore' });
    this.proc = proc;
    const exited = new Promise((resolve) => proc.on('exit', resolve));
    this.exited = exited;
    const deadline = Date.now() + 10000;
    while (!(await this.accepts())) {
      if (proc.exitCode !== null) throw new Error('redis-server exited; is it installed (scripts/setup)?');
      if (Date.now() > deadline) throw new Error('redis-server did not open its socket');
      await sleep(10);
    }
  }

  accepts() {
    if (!existsSync(this.socket)) return Promise.resolve(false);
    return new Promise((resolve) => {
      const s = createConnection(this.socket);
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
  }

  // One command over the socket in the inline form; resolves with the raw reply.
  command(...words) {
    return new Promise((resolve, reject) => {
      const s = createConnection(this.socket);
      let out = '';
      s.setEncoding('utf8');
      s.on('data', (d) => { out += d; if (out.endsWith('\r\n')) { s.destroy(); resolve(out); } });
      s.on('error', reject);
      s.write(`${words.join(' ')}\r\n`);
    });
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGKILL');
    await this.exited;
  }
}

async function healthz(server) {
  return (await fetch(`${server.http}/healthz`)).text();
}

describe('rendezvous nodes sharing Redis', () => {
  const root = tempDir('cluster-nodes-');
  const secretFile = join(root, 'cluster-secret');
  const redis = new Redis(root);
  const nodes = [];
  const startNode = async (id) => {
    const s = await startServer({ args: ['--redis', redis.url, '--node-id', id, '--cluster-secret-file', secretFile] });
    s.nodeId = id;
    nodes.push(s);
    await s.waitLog(new RegExp(`node ${id} present at `));
    return s;
  };
  const node = async (id) => nodes.find((s) => s.nodeId === id && s.proc.exitCode === null && s.proc.signalCode === null) ?? startNode(id);
  // Killing the redis-server and the nodes on any exit keeps nothing running after the file.
  const killAll = () => {
    for (const s of nodes) { try { s.proc.kill('SIGKILL'); } catch { /* gone */ } }
    try { redis.proc?.kill('SIGKILL'); } catch { /* gone */ }
  };
  process.on('exit', killAll);

  before(async () => {
    writeFileSync(secretFile, `${randomBytes(32).toString('hex')}\n`, { mode: 0o600 });
    await redis.start();
  });
  after(async () => {
    for (const s of nodes) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
    await redis.stop();
    rmSync(root, { recursive: true, force: true });
  });

  test('a host keeps its code on any node with its token; another machine never gets it', async () => {
    const a = await startNode('n1');
    const b = await startNode('n2');
    const first = await registerHost(a);
    assert.match(first.reg.id, /^\d{9}$/);
    assert.match(await redis.command('HGET', `code:${first.reg.id}`, 'node'), /n1/);

    // Another machine presenting the code and the first one's token on node b gets a code of its own.
    const other = await registerHost(b, { id: first.reg.id, token: first.reg.token, fp: fingerprint('other') });
    assert.notEqual(other.reg.id, first.reg.id);

    // The same machine reaching node b (its old connection still open on a) keeps its code, and a
    // token made on node a is good on node b: one secret signs them all.
    const moved = await registerHost(b, { id: first.reg.id, token: first.reg.token, fp: first.fp });
    assert.equal(moved.reg.id, first.reg.id);
    await b.waitLog(new RegExp(`host registered ${first.reg.id} \\(code kept\\)`));
    assert.match(await redis.command('HGET', `code:${first.reg.id}`, 'node'), /n2/);
    // Node a finds the code held elsewhere at its next refresh and lets its old connection go.
    await first.peer.closedWithin(15000);
    await a.waitLog(new RegExp(`code ${first.reg.id}: now held on another node`), 15000);
    for (const p of [other.peer, moved.peer]) p.close();
  });

  test('a connect for a host on another node reaches that host through its node, and is no guess', async () => {
    const a = nodes[0] ?? await startNode('n1');
    const b = nodes[1] ?? await startNode('n2');
    const host = await registerHost(a, { fp: fingerprint('far-host') });
    const before = await metrics(b);
    const beforeA = await metrics(a);
    // The viewer is on b, the host's socket on a: a tells the host, b waits for its session socket.
    const viewer = await connectViewer(b, host.reg.id);
    const incoming = await host.peer.nextJson();
    assert.equal(incoming.t, 'incoming');
    assert.equal(incoming.from, '127.0.0.1');
    await a.waitLog(/host #\S+ told of a connect on another node/);
    const hostSession = await Peer.open(`${b.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
    assert.equal((await viewer.nextJson()).t, 'ready');
    await viewer.send(Buffer.from('hs1 across nodes'), true);
    assert.equal((await hostSession.next()).data.toString(), 'hs1 across nodes');
    for (const p of [viewer, hostSession]) p.close();

    const unknown = await refusedConnect(b, '000000001');
    assert.equal(unknown.code, 'conn.notFound');
    const now = await metrics(b);
    const nowA = await metrics(a);
    const reason = (r) => `corvane_rendezvous_connects_refused_total{reason="${r}"}`;
    assert.equal((now[reason('conn.hostUnreachable')] ?? 0) - (before[reason('conn.hostUnreachable')] ?? 0), 0);
    assert.equal(now[reason('conn.notFound')] - before[reason('conn.notFound')], 1);
    assert.equal(now['corvane_rendezvous_node_incoming_sent_total{node="n2"}'] -
      before['corvane_rendezvous_node_incoming_sent_total{node="n2"}'], 1);
    assert.equal(nowA['corvane_rendezvous_node_incoming_received_total{node="n1"}'] -
      beforeA['corvane_rendezvous_node_incoming_received_total{node="n1"}'], 1);
    assert.equal(now['corvane_rendezvous_redis_up{node="n2"}'], 1);
    // Once the host is gone the code is unknown on every node.
    host.peer.close();
    await a.waitLog(new RegExp(`host gone ${host.reg.id}`));
    const deadline = Date.now() + 5000;
    for (;;) {
      const m = await refusedConnect(b, host.reg.id);
      if (m.code === 'conn.notFound') break;
      assert.ok(Date.now() < deadline, `still ${m.code}`);
      await sleep(20);
    }
  });

  test('a host session socket that reaches another node than the viewer\'s is forwarded there', async () => {
    const a = nodes[0] ?? await startNode('n1');
    const b = nodes[1] ?? await startNode('n2');
    const host = await registerHost(a, { fp: fingerprint('forwarded-host') });
    const beforeA = await metrics(a);
    const beforeB = await metrics(b);
    const viewer = await connectViewer(b, host.reg.id);
    const incoming = await host.peer.nextJson();
    assert.equal(incoming.t, 'incoming');
    // The host dials its own node, not the viewer's: a relays the socket to b over a node link.
    const hostSession = await Peer.open(`${a.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
    assert.equal((await viewer.nextJson()).t, 'ready');
    await a.waitLog(/session \S+ forwarded to the viewer's node/);
    await viewer.send(Buffer.from('hs1 over the hop'), true);
    assert.equal((await hostSession.next()).data.toString(), 'hs1 over the hop');
    // A message of many relay buffers passes whole, both ways, type kept.
    const big = randomBytes(6 << 20);
    await hostSession.send(big, true);
    const got = await viewer.next();
    assert.ok(got.binary);
    assert.ok(got.data.equals(big));
    await viewer.send('{"t":"text kept"}', false);
    const text = await hostSession.next();
    assert.equal(text.binary, false);
    assert.equal(text.data.toString(), '{"t":"text kept"}');
    const mA = await metrics(a);
    const mB = await metrics(b);
    assert.equal(mA['corvane_rendezvous_forwarded_sessions_total{node="n1"}'] -
      beforeA['corvane_rendezvous_forwarded_sessions_total{node="n1"}'], 1);
    assert.equal(mA['corvane_rendezvous_forwarded_sessions_relaying{node="n1"}'], 1);
    assert.equal(mB['corvane_rendezvous_forwarded_sessions_received_total{node="n2"}'] -
      beforeB['corvane_rendezvous_forwarded_sessions_received_total{node="n2"}'], 1);
    // The relay bytes never went through Redis.
    assert.match(await redis.command('GET', `sid:${incoming.sid}`), /n2/);
    // The viewer leaving ends the host's socket on the other node, close code passed on.
    viewer.close(4001);
    assert.equal((await hostSession.closedWithin()).code, 4001);
    await a.waitLog(/forwarded session \S+ ended/);
    host.peer.close();
  });

  test('a viewer that reads slowly stalls the host across the hop; neither node buffers the difference', async () => {
    const a = await node('n1');
    const b = await node('n2');
    const host = await registerHost(a, { fp: fingerprint('slow-viewer-host') });
    const viewer = await connectViewer(b, host.reg.id);
    const incoming = await host.peer.nextJson();
    const hostSession = await Peer.open(`${a.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
    assert.equal((await viewer.nextJson()).t, 'ready');
    await a.waitLog(/session \S+ forwarded to the viewer's node/);
    const before = [a.rss(), b.rss()];
    // The viewer stops reading; the host sends far more than both nodes together may hold.
    viewer.ws._socket.pause();
    const count = 96;
    const size = 1 << 20;
    const messages = Array.from({ length: count }, (_, i) => Buffer.alloc(size, i));
    const sent = Promise.all(messages.map((m) => hostSession.send(m, true)));
    // Wait until the pipe is full: what the host still holds stops going down.
    let last = -1;
    let steady = 0;
    const deadline = Date.now() + 20000;
    while (steady < 5) {
      assert.ok(Date.now() < deadline, 'the host kept sending: nothing held it back');
      await sleep(200);
      const held = hostSession.ws.bufferedAmount;
      steady = held === last ? steady + 1 : 0;
      last = held;
    }
    const inFlight = count * size - last;
    const grown = [a.rss() - before[0], b.rss() - before[1]];
    // Whatever left the host sits in socket buffers and the relays' small buffers, not in either
    // node's memory: each node grew by a small part of what was sent.
    for (const [i, g] of grown.entries()) {
      assert.ok(g < 24 * size, `node ${i ? 'b' : 'a'} grew by ${(g / size).toFixed(1)} MiB with ${(inFlight / size).toFixed(1)} MiB in flight`);
    }
    assert.ok(last > 32 * size, `only ${(last / size).toFixed(1)} MiB held back at the host`);
    console.log(`# slow viewer: ${(inFlight / size).toFixed(1)} MiB past the host, nodes grew by ${grown.map((g) => (g / size).toFixed(1)).join(' and ')} MiB`);
    // The viewer reads again: every message arrives, whole and in order.
    viewer.ws._socket.resume();
    for (let i = 0; i < count; i++) {
      const m = await viewer.next(20000);
      assert.ok(m.binary && m.data.length === size && m.data[0] === i && m.data[size - 1] === i, `message ${i}`);
    }
    await sent;
    for (const p of [viewer, hostSession, host.peer]) p.close();
  });

  test('a node link without a good proof is refused', async () => {
    const b = nodes[1] ?? await startNode('n2');
    const host = await registerHost(nodes[0] ?? await startNode('n1'), { fp: fingerprint('proof-host') });
    const viewer = await connectViewer(b, host.reg.id);
    const incoming = await host.peer.nextJson();
    const ts = Math.floor(Date.now() / 1000);
    for (const query of [`ts=${ts}&mac=${'0'.repeat(64)}`, `ts=${ts - 3600}&mac=${'0'.repeat(64)}`, '']) {
      const link = await Peer.open(`${b.url}/node/session?sid=${incoming.sid}&${query}`);
      assert.equal((await link.closedWithin()).code, 1008);
    }
    const m = await metrics(b);
    assert.ok(m['corvane_rendezvous_node_links_refused_total{node="n2"}'] >= 3);
    // The viewer still waits for the real socket.
    const hostSession = await Peer.open(`${b.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
    assert.equal((await viewer.nextJson()).t, 'ready');
    for (const p of [viewer, hostSession, host.peer]) p.close();
  });

  test('a connect for a host on a node that just died is answered "host unreachable" at once', async () => {
    const doomed = await startNode('n5');
    const b = nodes[1] ?? await startNode('n2');
    const host = await registerHost(doomed, { fp: fingerprint('stranded') });
    doomed.proc.kill('SIGKILL');
    await host.peer.closedWithin();
    // Its presence and claim outlive it for a while; nobody listens on its channel any more.
    assert.match(await redis.command('EXISTS', 'node:n5'), /1/);
    const started = Date.now();
    const msg = await refusedConnect(b, host.reg.id);
    assert.equal(msg.code, 'conn.hostUnreachable');
    assert.ok(Date.now() - started < 1500, 'answered without waiting for an acknowledgement');
    await b.waitLog(/refused: conn.hostUnreachable \(node n5 is not listening\)/);
  });

  test('a host whose node died keeps its code on another node, and sessions there work', async () => {
    const doomed = await startNode('n4');
    const b = nodes[1] ?? await startNode('n2');
    const first = await registerHost(doomed, { fp: fingerprint('orphan') });
    doomed.proc.kill('SIGKILL');
    await first.peer.closedWithin();
    // The host reaches another node at once, before the dead node's presence has expired.
    const again = await registerHost(b, { id: first.reg.id, token: first.reg.token, fp: first.fp });
    assert.equal(again.reg.id, first.reg.id);
    assert.match(await redis.command('HGET', `code:${first.reg.id}`, 'node'), /n2/);
    // A viewer on that node reaches it as on a single server.
    const viewer = await connectViewer(b, first.reg.id);
    const incoming = await again.peer.nextJson();
    assert.equal(incoming.t, 'incoming');
    const hostSession = await Peer.open(`${b.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
    const ready = await viewer.nextJson();
    assert.equal(ready.t, 'ready');
    await viewer.send(Buffer.from('hs1 from the viewer'), true);
    assert.equal((await hostSession.next()).data.toString(), 'hs1 from the viewer');
    for (const p of [viewer, hostSession, again.peer]) p.close();
  });

  test('an attacker spread over three nodes is stopped at the budget of one', async () => {
    const three = [nodes[0] ?? await startNode('n1'), nodes[1] ?? await startNode('n2'), await startNode('n3')];
    // An address of its own, so no other test's failures count.
    const localAddress = '127.0.0.77';
    const answers = [];
    for (let i = 0; i < 40; i++) {
      const node = three[i % 3];
      const code = String(700000000 + i);
      const m = await refusedConnect(node, code, { localAddress });
      answers.push(m.code);
      if (answers.slice(-3).every((c) => c === 'conn.tooManyTries') && answers.length >= 3) break;
    }
    const guesses = answers.filter((c) => c === 'conn.notFound').length;
    // One node alone allows 10 failed connects per address; three nodes together allow no more (a
    // failure counted on one node may still be on its way to Redis as the next node checks: one more).
    assert.ok(guesses >= 10 && guesses <= 11, `${guesses} guesses answered: ${answers.join(' ')}`);
    assert.deepEqual(answers.slice(-3), ['conn.tooManyTries', 'conn.tooManyTries', 'conn.tooManyTries']);
    // Another address is still served.
    const fresh = await refusedConnect(three[0], '799999999', { localAddress: '127.0.0.78' });
    assert.equal(fresh.code, 'conn.notFound');
  });

  test('an address asking again for one unknown code spends one guess on whichever node it asks', async () => {
    const three = [await node('n1'), await node('n2'), await node('n3')];
    // A viewer retrying a host that went away, its tries spread over the nodes by the balancer: far
    // more tries than one address may fail, yet each is answered, never refused as guessing.
    const localAddress = '127.0.0.79';
    const retried = [];
    for (let i = 0; i < 24; i++) retried.push((await refusedConnect(three[i % 3], '720000000', { localAddress })).code);
    assert.deepEqual(retried, Array(24).fill('conn.notFound'));
    // Distinct codes from the same address still meet the budget (the retried code spent one).
    const answers = [];
    for (let i = 1; i <= 12; i++) answers.push((await refusedConnect(three[i % 3], String(720000000 + i), { localAddress })).code);
    const guesses = answers.filter((c) => c === 'conn.notFound').length;
    assert.ok(guesses >= 9 && guesses <= 10, `${guesses} guesses answered: ${answers.join(' ')}`);
    assert.equal(answers.at(-1), 'conn.tooManyTries');
  });

  test('a computer\'s AI allowance is one across the nodes', async () => {
    const args = ['--redis', redis.url, '--cluster-secret-file', secretFile, '--ai-quota-computer', '3'];
    const a = await startAi({ args: [...args, '--node-id', 'ai1'], rules: [{ reply: 'ok' }] });
    const b = await startAi({ args: [...args, '--node-id', 'ai2'], rules: [{ reply: 'ok' }] });
    try {
      const ask = { text: 'What is this?', image: JPEG, lang: 'en' };
      const fp = fingerprint('ai-computer');
      const statuses = [];
      for (const node of [a, b, a, b]) statuses.push((await node.call('copilot', ask, { fp })).body);
      assert.deepEqual(statuses.slice(0, 3).map((r) => r.code ?? 'ok'), ['ok', 'ok', 'ok']);
      assert.deepEqual(statuses[3], { code: 'ai.quota' });
      assert.equal(a.model.completions.length + b.model.completions.length, 3, 'the refused call reached no model');
      // Another computer still has its own allowance.
      assert.equal((await b.call('copilot', ask, { fp: fingerprint('ai-other') })).status, 200);
    } finally {
      await a.stop();
      await b.stop();
    }
  });

  test('without Redis a node says "degraded" and serves its own hosts; with Redis back it writes its codes again', async () => {
    const a = nodes[0] ?? await startNode('n1');
    const host = await registerHost(a, { fp: fingerprint('steady-host') });
    assert.equal(await healthz(a), 'ok\n');
    await redis.stop();
    await a.waitLog(/redis connection lost/);
    // The node remembers how many nodes it last saw: without Redis it holds that share of the budget.
    const seen = (await metrics(a))['corvane_rendezvous_cluster_nodes{node="n1"}'];
    assert.ok(seen >= 2, `nodes seen: ${seen}`);
    const share = Math.ceil(10 / seen);
    assert.equal(await healthz(a), 'degraded\n');
    // Its own host is still found here.
    const viewerAttempt = await refusedConnect(a, '000000002');
    assert.equal(viewerAttempt.code, 'conn.hostUnreachable', 'an unknown code may be on another node');
    // Those tries still meet the node's own limits: its own hosts cannot be guessed for free.
    const guesser = '127.0.0.90';
    const answers = [];
    for (let i = 0; i <= share; i++) answers.push((await refusedConnect(a, String(710000000 + i), { localAddress: guesser })).code);
    assert.deepEqual(answers, [...Array(share).fill('conn.hostUnreachable'), 'conn.tooManyTries']);
    await a.waitLog(new RegExp(`guessing limits at 1/${seen} of the cluster's while redis is away`));
    const late = await registerHost(a, { fp: fingerprint('late-host') });
    assert.match(late.reg.id, /^\d{9}$/);
    const m = await metrics(a);
    assert.equal(m['corvane_rendezvous_redis_up{node="n1"}'], 0);

    await redis.start();
    const deadline = Date.now() + 10000;
    for (;;) {
      const got = await Promise.all([host.reg.id, late.reg.id].map((c) => redis.command('HGET', `code:${c}`, 'node')));
      if (got.every((g) => /n1/.test(g)) && /1/.test(await redis.command('EXISTS', 'node:n1'))) break;
      assert.ok(Date.now() < deadline, `codes not written back: ${got}\n${a.log}`);
      await sleep(50);
    }
    assert.equal(await healthz(a), 'ok\n');
    for (const p of [host.peer, late.peer]) p.close();
  });

  test('a node makes its data folder when it does not exist yet', async () => {
    const data = join(root, 'not-yet-made');
    const s = await startServer({ data, args: ['--redis', redis.url, '--node-id', 'n8', '--cluster-secret-file', secretFile] });
    nodes.push(s);
    assert.ok(existsSync(join(data, 'ai.sqlite')));
    assert.ok(!existsSync(join(data, 'secret')), 'a node signs with the cluster secret only');
  });

  test('a node refuses to start on a cluster secret others can read', async () => {
    const loose = join(root, 'loose-secret');
    writeFileSync(loose, `${randomBytes(32).toString('hex')}\n`, { mode: 0o644 });
    await assert.rejects(
      startServer({ args: ['--redis', redis.url, '--node-id', 'n9', '--cluster-secret-file', loose] }),
      /readable by group or others/);
  });
});

// Three nodes with a short relay idle limit (2 s): the links between nodes are kept alive by the
// nodes themselves, and Redis goes away for a while under running sessions.
describe('three nodes through a Redis outage', () => {
  const root = tempDir('cluster-outage-');
  const secretFile = join(root, 'cluster-secret');
  const redis = new Redis(root);
  const ids = ['o1', 'o2', 'o3'];
  let nodes = [];
  const killAll = () => {
    for (const s of nodes) { try { s.proc.kill('SIGKILL'); } catch { /* gone */ } }
    try { redis.proc?.kill('SIGKILL'); } catch { /* gone */ }
  };
  process.on('exit', killAll);
  // The programs ping their own node (as the host and the viewer do); the pings end there.
  const pinging = [];
  const keepPinging = (...peers) => {
    for (const p of peers) pinging.push(setInterval(() => { try { p.ws.ping(); } catch { /* closed */ } }, 400));
  };
  // A session with its viewer on node v, its host registered on node h and the host's session
  // socket reaching node s (forwarded to v when s is not v).
  const crossSession = async (h, v, s, name) => {
    const host = await registerHost(h, { fp: fingerprint(name) });
    const viewer = await connectViewer(v, host.reg.id);
    const incoming = await host.peer.nextJson();
    const hostSession = await Peer.open(`${s.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
    assert.equal((await viewer.nextJson()).t, 'ready');
    return { host, viewer, hostSession };
  };
  // Both ways through a session, each message arriving whole.
  const exchange = async ({ viewer, hostSession }, tag) => {
    await viewer.send(Buffer.from(`to the host ${tag}`), true);
    assert.equal((await hostSession.next()).data.toString(), `to the host ${tag}`);
    await hostSession.send(Buffer.from(`to the viewer ${tag}`), true);
    assert.equal((await viewer.next()).data.toString(), `to the viewer ${tag}`);
  };
  // Waits for a log line matching re written after the log had `mark` characters.
  const waitLogAfter = async (s, mark, re, ms) => {
    const deadline = Date.now() + ms;
    while (!re.test(s.log.slice(mark))) {
      if (Date.now() > deadline) throw new Error(`no log line matching ${re} within ${ms} ms:\n${s.log.slice(mark)}`);
      await sleep(20);
    }
  };
  const alive = () => nodes.every((s) => s.proc.exitCode === null && s.proc.signalCode === null);

  before(async () => {
    writeFileSync(secretFile, `${randomBytes(32).toString('hex')}\n`, { mode: 0o600 });
    await redis.start();
    nodes = await Promise.all(ids.map((id) => startServer({
      args: ['--redis', redis.url, '--node-id', id, '--cluster-secret-file', secretFile, '--relay-idle-s', '2'],
    })));
    await Promise.all(nodes.map((s, i) => s.waitLog(new RegExp(`node ${ids[i]}: 3 nodes present`), 10000)));
  });
  after(async () => {
    for (const t of pinging) clearInterval(t);
    for (const s of nodes) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
    await redis.stop();
    rmSync(root, { recursive: true, force: true });
  });

  test('a quiet forwarded session outlives the relay idle limit: the nodes ping their link', async () => {
    const [a, b] = nodes;
    const quiet = await crossSession(a, b, a, 'quiet-host');
    await a.waitLog(/session \S+ forwarded to the viewer's node/);
    keepPinging(quiet.viewer, quiet.hostSession);
    // The limit is in force: a session whose viewer falls silent is cut by the viewer's node.
    const silent = await crossSession(a, b, a, 'silent-host');
    keepPinging(silent.hostSession);
    await silent.viewer.closedWithin(6000);
    // Three idle limits without a byte of data (the elapsed time is what is being tested).
    await sleep(6000);
    await exchange(quiet, 'after the quiet');
    for (const p of [quiet.viewer, quiet.hostSession, quiet.host.peer, silent.host.peer]) p.close();
  });

  test('Redis stopped for 20 s: sessions go on, cross-node connects fail "host unreachable", then work again', async () => {
    const [a, b, c] = nodes;
    // A running session: host on a, viewer on b, the host's session socket forwarded from c.
    const running = await crossSession(a, b, c, 'running-host');
    keepPinging(running.viewer, running.hostSession);
    await exchange(running, 'before');
    const target = await registerHost(a, { fp: fingerprint('target-host') });

    const logMarks = nodes.map((s) => s.log.length);
    await redis.stop();
    const down = Date.now();
    await Promise.all(nodes.map((s) => s.waitLog(/redis connection lost/, 5000)));
    for (const s of nodes) assert.equal(await healthz(s), 'degraded\n');
    // A connect to a host on another node cannot be passed on: the catalogue's "host unreachable".
    assert.equal((await refusedConnect(c, target.reg.id)).code, 'conn.hostUnreachable');
    // Each node holds its third of the cluster's budget (10 failed connects per address): an
    // attacker spread over the three gets about what one node alone allows.
    const answers = [];
    for (let i = 0; i < 15; i++) {
      answers.push((await refusedConnect(nodes[i % 3], String(730000000 + i), { localAddress: '127.0.0.81' })).code);
    }
    assert.deepEqual(answers, [...Array(12).fill('conn.hostUnreachable'), ...Array(3).fill('conn.tooManyTries')]);
    await exchange(running, 'during');
    // The outage itself is the scenario: the rest of its 20 s.
    await sleep(Math.max(0, 20000 - (Date.now() - down)));
    await exchange(running, 'late in the outage');
    assert.ok(alive(), 'a node exited');

    await redis.start();
    const back = Date.now();
    // Within one refresh (presence every 2 s; a lost connection is remade after 0.5 s) every node is
    // present again and the host's code is written back.
    for (;;) {
      const present = await redis.command('EXISTS', ...ids.map((id) => `node:${id}`));
      const holder = await redis.command('HGET', `code:${target.reg.id}`, 'node');
      if (/:3\r\n/.test(present) && /o1/.test(holder)) break;
      assert.ok(Date.now() - back < 3000, `not written back ${Date.now() - back} ms after Redis came back`);
      await sleep(20);
    }
    const writtenBack = Date.now() - back;
    // Each node listens on its channel again (the acknowledgement of a connect passed between nodes
    // comes back on the asking node's channel), and a connect through c reaches the host on a.
    await Promise.all(nodes.map((s, i) => waitLogAfter(s, logMarks[i], /redis: listening on corvane:node:/, 3000)));
    const viewer = await connectViewer(c, target.reg.id);
    const incoming = await target.peer.nextJson();
    assert.equal(incoming.t, 'incoming');
    const hostSession = await Peer.open(`${c.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
    assert.equal((await viewer.nextJson()).t, 'ready');
    for (const p of [viewer, hostSession]) p.close();
    const recovered = Date.now() - back;
    for (const s of nodes) assert.equal(await healthz(s), 'ok\n');
    await exchange(running, 'after');
    assert.ok(alive(), 'a node exited');
    for (const p of [running.viewer, running.hostSession, running.host.peer, target.peer]) p.close();
    console.log(`# written back ${writtenBack} ms, a connect across nodes answered ${recovered} ms after Redis came back`);
  });
});

// Nodes serving TLS reach each other over wss://, checking the other node's certificate.
describe('node links over TLS', () => {
  const root = tempDir('cluster-tls-');
  const secretFile = join(root, 'cluster-secret');
  const redis = new Redis(root);
  const key = join(root, 'node.key');
  const cert = join(root, 'node.pem');
  let ca;
  const started = [];
  process.on('exit', () => {
    for (const s of started) { try { s.proc.kill('SIGKILL'); } catch { /* gone */ } }
    try { redis.proc?.kill('SIGKILL'); } catch { /* gone */ }
  });
  const startTlsNode = async (id, extra = []) => {
    const s = await startServer({
      args: ['--redis', redis.url, '--node-id', id, '--cluster-secret-file', secretFile, '--cert', cert, '--key', key, ...extra],
    });
    started.push(s);
    await s.waitLog(new RegExp(`node ${id} present at wss://127\\.0\\.0\\.1:`));
    return s;
  };
  const open = (url, options = {}) => Peer.open(url.replace(/^ws:/, 'wss:'), { ca, ...options });

  before(async () => {
    writeFileSync(secretFile, `${randomBytes(32).toString('hex')}\n`, { mode: 0o600 });
    const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
    { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    ca = readFileSync(cert);
    await redis.start();
  });
  after(async () => {
    for (const s of started) { await s.stop(); rmSync(s.data, { recursive: true, force: true }); }
    await redis.stop();
    rmSync(root, { recursive: true, force: true });
  });

  test('a forwarded session crosses between nodes over wss://; a node that does not trust the certificate cannot link', async () => {
    const a = await startTlsNode('t1', ['--node-ca', cert]);
    const b = await startTlsNode('t2', ['--node-ca', cert]);
    assert.match(await redis.command('GET', 'node:t2'), /wss:\/\/127\.0\.0\.1:\d+/);
    const session = async (hostNode, viewerNode, socketNode, name) => {
      const host = await open(`${hostNode.url}/host`);
      await host.sendJson({ t: 'hello', id: '', token: '', fp: fingerprint(name) });
      const reg = await host.nextJson();
      const viewer = await open(`${viewerNode.url}/connect?code=${reg.id}`, { headers: { 'X-HV-FP': Buffer.from(JSON.stringify(fingerprint('tls-viewer'))).toString('base64url') } });
      const incoming = await host.nextJson();
      const hostSession = await open(`${socketNode.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
      return { host, viewer, hostSession };
    };
    const s1 = await session(a, b, a, 'tls-host');
    assert.equal((await s1.viewer.nextJson()).t, 'ready');
    await a.waitLog(/session \S+ forwarded to the viewer's node/);
    await s1.viewer.send(Buffer.from('hs1 over tls'), true);
    assert.equal((await s1.hostSession.next()).data.toString(), 'hs1 over tls');
    const big = randomBytes(3 << 20);
    await s1.hostSession.send(big, true);
    assert.ok((await s1.viewer.next()).data.equals(big));
    for (const p of [s1.viewer, s1.hostSession, s1.host]) p.close();

    // A node without the authority: its dial to b fails the certificate check, so the host's socket
    // that reached it is not forwarded and the viewer on b is told the host did not answer.
    const c = await startTlsNode('t3');
    const s2 = await session(a, b, c, 'tls-host-2');
    await c.waitLog(/session \S+: not forwarded: .*(certificate|tls)/i, 10000);
    assert.equal((await s2.viewer.nextJson(15000)).code, 'conn.hostNoResponse');
    for (const p of [s2.viewer, s2.hostSession, s2.host]) p.close();
  });
});
