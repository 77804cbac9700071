// The direct link between real programs on one computer (no root needed): a rendezvous server with its
// UDP probe on loopback, a host corvane and a viewer corvane, and a test client in the place of the
// viewer's session page. The session must go "p2p" and leave the relay alone once it has.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Proc, serverBin, tempDir, startCorvane, readLog, waitFor, sleep, codeFromUI,
} from './harness.mjs';
import { openPage } from './page_client.mjs';

const procs = [];
after(async () => {
  for (const p of procs) await p.stop();
});

async function server() {
  // TCP on a free port, the UDP probe on the same number.
  const p = new Proc(serverBin, ['--listen', '127.0.0.1:0', '--data', tempDir('corvane-srv-')], {});
  procs.push(p);
  const m = await p.waitErr(/listening on (127\.0\.0\.1:\d+)/, 'server listening line');
  await p.waitErr(/udp probe on/, 'server udp probe line');
  return { proc: p, addr: m[1], url: `ws://${m[1]}` };
}

async function corvane(srv, machine) {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: false }));
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: srv.url, HV_MACHINE_ID: machine });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address', 15000);
  return { proc: p, addr: m[1], token: m[2], dir };
}

async function relayedBytes(srv) {
  const text = await (await fetch(`http://${srv.addr}/metrics`)).text();
  const m = text.match(/^corvane_rendezvous_relayed_bytes_total (\d+)/m);
  return m ? Number(m[1]) : NaN;
}

test('on one computer the session goes "p2p" and the relay carries nothing after the switch', { timeout: 60000 }, async (t) => {
  const srv = await server();
  const host = await corvane(srv, `lo-host-${process.pid}`);
  await waitFor(() => /registered with the server/.test(readLog(host.dir)), 'host registration', 15000);
  const code = await codeFromUI(host.addr, host.token);
  const viewer = await corvane(srv, `lo-viewer-${process.pid}`);
  const page = await openPage(viewer, code);
  await page.next((m) => m.t === 'status' && m.stage === 'connected', 'connected', 30000);
  const logs = () => `viewer log:\n${readLog(viewer.dir)}\nhost log:\n${readLog(host.dir)}`;
  assert.deepEqual(page.msgs.find((m) => m.t === 'mode'), { t: 'mode', mode: 'p2p' }, logs());
  const took = readLog(viewer.dir).match(/transport p2p chosen (\d+) ms after accepted/);
  assert.ok(took, logs());
  t.diagnostic(`accepted to transport: ${took[1]} ms`);
  await waitFor(() => /session \w{1,8} from .* started \(p2p\)/.test(readLog(host.dir)), 'host log p2p', 10000);

  const before = await relayedBytes(srv);
  await page.next((m) => m.t === 'info' && m.mode === 'p2p', 'the host\'s info over the direct link');
  page.send({ t: 'ping' });
  await sleep(1500);
  assert.equal(await relayedBytes(srv), before, 'no session bytes through the relay after the switch');
  page.close();
});
