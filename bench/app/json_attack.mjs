// Peak memory of a host and a viewer under two attacks from the viewer's page socket: deeply nested JSON
// (8 MiB of brackets in one message) and oversized chat lines (4 MiB each). Both travel the real path:
// page socket -> viewer bridge -> sealed channel over the relay -> host session.
//
// Run by hand (not part of the tests), after building the programs:
//
//   node bench/app/json_attack.mjs [--bin DIR] [--rounds N]
//
// --bin picks the folder holding corvane and corvane-rendezvous (default build/bin), so two builds can
// be compared. Prints VmHWM (peak resident memory) and VmRSS of both programs, in MiB, after the session
// is up, after the nested-JSON attack and after the chat attack, each once a short chat line sent after
// the attack has reached the host (and how long that took).

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

// The WebSocket client the tests install (tests/node_modules).
const WebSocket = createRequire(new URL('../../tests/package.json', import.meta.url))('ws');

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i < 0 ? fallback : process.argv[i + 1];
}
const binDir = path.resolve(arg('bin', 'build/bin'));
process.env.CORVANE_BIN_DIR = binDir;
const rounds = Number(arg('rounds', '3'));
const { startServer, startCorvane, tempDir, codeFromUI, sleep } = await import('../../tests/app/harness.mjs');

const procs = [];
function mem(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(s.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm'))[1]);
  return { hwm: (kb('VmHWM') / 1024).toFixed(1), rss: (kb('VmRSS') / 1024).toFixed(1) };
}

async function corvane(server, machine) {
  const dir = tempDir();
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: machine, HV_NO_H264: '1' });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address', 20000);
  return { proc: p, addr: m[1], token: m[2], dir };
}

try {
  const server = await startServer(tempDir('corvane-srv-'));
  procs.push(server);
  const host = await corvane(server, 'attack-host');
  const viewer = await corvane(server, 'attack-viewer');
  const code = await codeFromUI(host.addr, host.token);
  const res = await fetch(`http://${viewer.addr}/api/prepare`, {
    method: 'POST', headers: { 'X-HV-Token': viewer.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  const { k } = await res.json();
  const page = new WebSocket(`ws://${viewer.addr}/ws/view?t=${viewer.token}&k=${k}`, { maxPayload: 64 << 20 });
  await new Promise((resolve, reject) => {
    page.on('message', (d, bin) => {
      if (!bin && /"stage":"connected"/.test(String(d))) resolve();
    });
    page.on('error', reject);
  });
  // The chat history the host keeps for the session, as its home page sees it.
  const hostChat = () => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${host.addr}/ws/main?t=${host.token}`, { maxPayload: 256 << 20 });
    ws.on('message', (d) => {
      const m = JSON.parse(String(d));
      if (m.t !== 'state') return;
      const chat = (m.sessions[0] && m.sessions[0].chat) || [];
      ws.close();
      resolve({
        lines: chat.length,
        bytes: chat.reduce((n, c) => n + c.text.length + (c.orig || '').length, 0),
        texts: chat.map((c) => c.text),
      });
    });
    ws.on('error', reject);
  });
  // Sends a short chat line after the attack and waits until the host has it: both programs have then
  // dealt with everything before it.
  const settle = async (marker) => {
    const t0 = Date.now();
    page.send(JSON.stringify({ t: 'chat', text: marker }));
    for (;;) {
      const c = await hostChat();
      if (c.texts.includes(marker)) return ((Date.now() - t0) / 1000).toFixed(1);
      if (Date.now() - t0 > 300000) return 'not delivered in 300 s';
      await sleep(500);
    }
  };
  const report = async (what, marker) => {
    const took = marker ? await settle(marker) : '0';
    const c = await hostChat();
    console.log(JSON.stringify({
      what, settledSeconds: took, host: mem(host.proc.child.pid), viewer: mem(viewer.proc.child.pid),
      hostChat: { lines: c.lines, bytes: c.bytes },
    }));
  };
  await report('session up', 'ready');

  const depth = 4 * 1024 * 1024;
  const nested = '{"t":"x","d":' + '['.repeat(depth) + ']'.repeat(depth) + '}';
  for (let i = 0; i < rounds; i++) page.send(nested);
  await report(`after ${rounds} nested messages of ${(nested.length / 1048576).toFixed(1)} MiB`, 'after nesting');

  const line = 'x'.repeat(4 * 1024 * 1024);
  for (let i = 0; i < rounds * 3; i++) page.send(JSON.stringify({ t: 'chat', text: line + i }));
  await report(`after ${rounds * 3} chat lines of 4 MiB`, 'after chat');
  page.close();
} finally {
  await Promise.all(procs.map((p) => p.stop()));
}
