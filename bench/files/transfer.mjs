// File transfer throughput and memory through the relay on loopback: one file (1 GiB by default)
// uploaded from the viewer to the host and downloaded back, through the real rendezvous server, a host
// corvane and a viewer corvane, driven through the viewer's session socket.
//
// Run by hand (not part of the tests), after building the programs:
//
//   cmake --build build -j 2 --target corvane corvane-rendezvous
//   node bench/files/transfer.mjs [--mib 1024] [--runs 1]
//
// The programs come from build/bin, or from CORVANE_BIN_DIR. Figures worth quoting come from an
// optimised developer build (developer, so that HV_SERVER is honoured):
//
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_DEV_BUILD=1
//   cmake --build build-release -j 2 --target corvane corvane-rendezvous
//   CORVANE_BIN_DIR=$PWD/build-release/bin node bench/files/transfer.mjs --runs 3
//
// A debug build spends most of its time in the WebSocket library's unoptimised masking loop.
//
// For each direction it prints the wall time from the request to the final progress record, MB/s
// (10^6 bytes per second) and, for each process, its resident memory before the transfer and the peak
// reached during it (VmHWM of /proc/PID/status, reset through /proc/PID/clear_refs before each
// transfer; root or the processes' owner may do that). The received copy is compared with the source.
// Everything it starts is stopped on every way out.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { tempDir, startServer, startCorvane, waitFor, codeFromUI } from '../../tests/app/harness.mjs';
import { openPage } from '../../tests/app/page_client.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i < 0 ? fallback : Number(process.argv[i + 1]);
}
const MIB = option('mib', 1024);
const RUNS = option('runs', 1);

const procs = [];
const dirs = [];
const temp = (p) => { const d = tempDir(p); dirs.push(d); return d; };

function mem(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(s.match(new RegExp(`${k}:\\s+(\\d+) kB`))[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
}
// CPU seconds (user + system) the process has used so far: on a shared machine this says more about a
// change than the wall time does.
function cpu(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}
function resetPeak(pid) {
  try { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); return true; } catch { return false; }
}

function fileHash(file) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('sha256');
    fs.createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

async function corvane(server, machine) {
  const dir = temp('corvane-bench-data-');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: true }));
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: machine, HV_NO_H264: '1' });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  return { proc: p, addr: m[1], token: m[2], dir, pid: p.child.pid };
}

async function main() {
  const server = await startServer(temp('corvane-bench-srv-'));
  procs.push(server);
  const host = await corvane(server, 'bench-host');
  const code = await codeFromUI(host.addr, host.token);
  const viewer = await corvane(server, 'bench-viewer');
  const page = await openPage(viewer, code);
  await page.next((m) => m.t === 'status' && m.stage === 'connected', 'connected', 30000);

  const src = temp('corvane-bench-src-');
  const file = path.join(src, 'big.bin');
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < MIB; i++) fs.writeSync(fd, crypto.randomBytes(1 << 20));
  fs.closeSync(fd);
  const want = await fileHash(file);
  const bytes = MIB * 1048576;
  const who = { rendezvous: server.child.pid, host: host.pid, viewer: viewer.pid };

  for (let run = 0; run < RUNS; run++) {
    for (const dir of ['upload', 'download']) {
      const dest = temp('corvane-bench-dest-');
      const before = {};
      const cpu0 = {};
      for (const [k, pid] of Object.entries(who)) { resetPeak(pid); before[k] = mem(pid).rss; cpu0[k] = cpu(pid); }
      const job = crypto.randomBytes(4).toString('hex');
      const from = page.msgs.length;
      const t0 = process.hrtime.bigint();
      page.send({ t: dir, job, paths: [file], dest });
      const end = await page.next((m) => m.t === 'progress' && m.job === job && m.done, dir, 600000, from);
      const secs = Number(process.hrtime.bigint() - t0) / 1e9;
      if (end.err) throw new Error(`${dir} failed: ${end.err}`);
      const got = path.join(dest, 'big.bin');
      await waitFor(() => fs.existsSync(got) && fs.statSync(got).size === bytes, 'the file in place', 60000);
      const ok = (await fileHash(got)) === want;
      const memText = Object.entries(who).map(([k, pid]) => {
        const m = mem(pid);
        return `${k} rss ${(before[k] / 1024).toFixed(1)} MiB, peak ${(m.hwm / 1024).toFixed(1)} MiB ` +
          `(+${((m.hwm - before[k]) / 1024).toFixed(1)}), cpu ${(cpu(pid) - cpu0[k]).toFixed(1)} s`;
      }).join('; ');
      // The load average at the end: on a shared machine the figures mean little without it.
      const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
      console.log(`${dir} ${MIB} MiB: ${secs.toFixed(2)} s, ${(bytes / secs / 1e6).toFixed(0)} MB/s, ` +
        `${ok ? 'identical' : 'DIFFERENT'}; ${memText}; load ${load}`);
      fs.rmSync(dest, { recursive: true, force: true });
    }
  }
  page.close();
}

try {
  await main();
} finally {
  for (const p of procs) await p.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
}
