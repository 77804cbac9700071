// The UDP address probe.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import dgram from 'node:dgram';
import { startServer } from './harness.mjs';

function socket() {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.bind(0, '127.0.0.1', () => resolve(s));
  });
}

function nextReply(sock, ms = 3000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no reply within ${ms} ms`)), ms);
    sock.once('message', (msg) => { clearTimeout(timer); resolve(msg); });
  });
}

describe('udp address probe', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server.stop(); rmSync(server.data, { recursive: true, force: true }); });

  test('a probe comes back with the sender\'s address appended', async () => {
    const sock = await socket();
    const probe = Buffer.from([0x00, 0x48, 0x56, 0x53, 1, 2, 3, 4, 5, 6, 7, 8]);
    const reply = nextReply(sock);
    sock.send(probe, server.udpPort, '127.0.0.1');
    const got = await reply;
    const expected = Buffer.concat([probe, Buffer.from(`127.0.0.1:${sock.address().port}`)]);
    assert.deepEqual(got, expected);
    sock.close();
  });

  test('anything but a 12-byte probe goes unanswered', async () => {
    const sock = await socket();
    const bad = [
      Buffer.from([0x00, 0x48, 0x56, 0x53, 1, 2, 3, 4, 5, 6, 7]),        // 11 bytes
      Buffer.from([0x00, 0x48, 0x56, 0x53, 1, 2, 3, 4, 5, 6, 7, 8, 9]),  // 13 bytes
      Buffer.from([0x00, 0x48, 0x56, 0x50, 1, 2, 3, 4, 5, 6, 7, 8]),     // a punch packet's letters
      Buffer.from([0x01, 0x48, 0x56, 0x53, 1, 2, 3, 4, 5, 6, 7, 8]),
      Buffer.alloc(0),
    ];
    const replies = [];
    sock.on('message', (m) => replies.push(m));
    for (const b of bad) sock.send(b, server.udpPort, '127.0.0.1');
    // Datagrams on loopback keep their order: once the good probe's answer is back, any answer to the
    // bad ones would have come first.
    const good = Buffer.from([0x00, 0x48, 0x56, 0x53, 9, 9, 9, 9, 9, 9, 9, 9]);
    sock.send(good, server.udpPort, '127.0.0.1');
    const deadline = Date.now() + 3000;
    while (replies.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    assert.equal(replies.length, 1);
    assert.deepEqual(replies[0].subarray(0, 12), good);
    sock.close();
  });

  test('--udp 0 turns the probe off and tells hosts so', async () => {
    const off = await startServer({ args: ['--udp', '0'] });
    try {
      assert.equal(off.udpPort, 0);
      assert.match(off.log, /udp probe off/);
    } finally {
      await off.stop();
      rmSync(off.data, { recursive: true, force: true });
    }
  });
});
