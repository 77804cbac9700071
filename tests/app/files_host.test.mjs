// What the host is told of file transfers, with real processes (a rendezvous server, a host and a viewer
// corvane, a test client in the place of the session page and one on the host's home-page socket):
// each transfer in either direction appears in the host's state with its name, direction and progress
// until it ends, and in the host's log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { tempDir, startServer, startCorvane, readLog, waitFor, codeFromUI } from './harness.mjs';
import { openPage } from './page_client.mjs';

const procs = [];
const dirs = [];
let server, host, viewer, page, states;

function temp(prefix) {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}

async function corvane(machine) {
  const dir = temp('corvane-ux2-files-data-');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: true }));
  const p = startCorvane(dir, ['-no-window'], {
    HV_SERVER: server.url, HV_MACHINE_ID: machine, HV_NO_H264: '1', HV_NO_INDICATOR: '1',
  });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  return { proc: p, addr: m[1], token: m[2], dir };
}

// A file that takes a moment to send (sparse), so that progress is seen before the end.
function bigFile(file, mib) {
  fs.writeFileSync(file, '');
  fs.truncateSync(file, mib * 1048576);
}

const transfersOf = (s) => (s.sessions[0]?.transfers ?? []);
const seen = (job) => states.flatMap((s) => transfersOf(s).filter((t) => t.job === job));

before(async () => {
  server = await startServer(temp('corvane-ux2-files-srv-'));
  procs.push(server);
  host = await corvane('ux2-files-host-' + process.pid);
  const code = await codeFromUI(host.addr, host.token);
  states = [];
  const main = new WebSocket(`ws://${host.addr}/ws/main?t=${host.token}`);
  main.on('message', (d) => {
    const m = JSON.parse(String(d));
    if (m.t === 'state') states.push(m);
  });
  await new Promise((r, j) => { main.on('open', r); main.on('error', j); });
  procs.push({ stop: async () => main.close() });
  viewer = await corvane('ux2-files-viewer-' + process.pid);
  page = await openPage(viewer, code);
  await page.next((m) => m.t === 'status' && m.stage === 'connected', 'connected', 30000);
  await waitFor(() => states.some((s) => s.sessions.length === 1), 'the session in the host state');
});

after(async () => {
  if (page) page.close();
  for (const p of procs) await p.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

const cases = [
  { what: 'to the host (the viewer uploads)', op: 'upload', dir: 'in', mib: 300 },
  { what: 'from the host (the viewer downloads)', op: 'download', dir: 'out', mib: 300 },
];

for (const c of cases) {
  test(`a transfer ${c.what} is shown on the host with name, direction and progress, and logged`, async () => {
    const src = temp('corvane-ux2-src-');
    const dest = temp('corvane-ux2-dest-');
    const name = `report-${c.op}.bin`;
    bigFile(path.join(src, name), c.mib);
    const job = crypto.randomBytes(4).toString('hex');
    const from = page.msgs.length;
    page.send({ t: c.op, job, paths: [path.join(src, name)], dest });
    const end = await page.next((m) => m.t === 'progress' && m.job === job && m.done, 'the end of the transfer', 120000, from);
    assert.equal(end.err, undefined, `transfer failed: ${end.err}`);
    await waitFor(() => seen(job).some((t) => t.done), 'the end in the host state', 15000);
    const list = seen(job);
    const total = c.mib * 1048576;
    const last = list[list.length - 1];
    assert.deepEqual({ ...last }, { job, dir: c.dir, name, bytes: total, total, done: true });
    assert.ok(list.some((t) => !t.done && t.bytes > 0 && t.bytes < total), 'progress on the host during the transfer');
    assert.ok(list.every((t) => t.dir === c.dir && t.name === name), 'one direction and name throughout');
    const log = readLog(host.dir);
    assert.match(log, new RegExp(`file transfer ${job} started: ${name.replace('.', '\\.')}`));
    assert.match(log, new RegExp(`file transfer ${job} done: ${name.replace('.', '\\.')} \\(${total} bytes\\)`));
  });
}

test('a transfer the viewer cancels ends on the host as cancelled', async () => {
  const src = temp('corvane-ux2-src-');
  const dest = temp('corvane-ux2-dest-');
  bigFile(path.join(src, 'huge.iso'), 4096);
  const job = crypto.randomBytes(4).toString('hex');
  page.send({ t: 'download', job, paths: [path.join(src, 'huge.iso')], dest });
  await waitFor(() => seen(job).some((t) => t.bytes > 0), 'progress on the host', 30000);
  page.send({ t: 'cancel', job });
  await waitFor(() => seen(job).some((t) => t.done), 'the end in the host state', 15000);
  const last = seen(job).at(-1);
  assert.equal(last.err, '@fx.cancelled');
  assert.match(readLog(host.dir), new RegExp(`file transfer ${job} failed: @fx.cancelled`));
});
