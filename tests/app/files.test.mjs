// File transfer with real processes over the relay: a rendezvous server, a host corvane, a viewer
// corvane and a test client in the place of the session page. Uploads and downloads of whole trees,
// name clashes, a large file compared byte for byte, cancels and link loss mid-file, path attacks
// injected through the page, and full or read-only destinations.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { tempDir, startServer, startCorvane, readLog, waitFor, codeFromUI } from './harness.mjs';
import { openPage } from './page_client.mjs';

const procs = [];
const dirs = [];
const mounts = [];
let server, host, viewer, page, code;

function temp(prefix) {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}

async function corvane(machine, env = {}) {
  const dir = temp('corvane-files-data-');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: true }));
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: machine, HV_NO_H264: '1', ...env });
  procs.push(p);
  const m = await p.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  return { proc: p, addr: m[1], token: m[2], dir };
}

function jobId() {
  return crypto.randomBytes(6).toString('hex').slice(0, 8);
}

// Every path under root, relative, sorted; folders end with "/".
function tree(root) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const r = rel ? rel + '/' + e.name : e.name;
      if (e.isDirectory()) {
        out.push(r + '/');
        walk(path.join(d, e.name), r);
      } else {
        out.push(r);
      }
    }
  };
  walk(root, '');
  return out.sort();
}

function sha(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function writeRandom(file, bytes) {
  const fd = fs.openSync(file, 'w');
  for (let left = bytes; left > 0; left -= 1 << 20) fs.writeSync(fd, crypto.randomBytes(Math.min(left, 1 << 20)));
  fs.closeSync(fd);
}

// A tree with nested and empty folders, an empty file and a large random file.
function makeTree(root, bigBytes) {
  fs.mkdirSync(path.join(root, 'Tree/a/b'), { recursive: true });
  fs.mkdirSync(path.join(root, 'Tree/empty'));
  fs.writeFileSync(path.join(root, 'Tree/a/empty.txt'), '');
  fs.writeFileSync(path.join(root, 'Tree/a/b/note.txt'), 'nested note');
  fs.writeFileSync(path.join(root, 'Tree/top.txt'), 'top');
  writeRandom(path.join(root, 'Tree/a/b/big.bin'), bigBytes);
}

// A sparse file that takes a while to send.
function makeSlow(file, mib = 512) {
  fs.writeFileSync(file, '');
  fs.truncateSync(file, mib * 1048576);
}

const finished = (job) => (m) => m.t === 'progress' && m.job === job && m.done;
const hasPart = (dir) => fs.existsSync(dir) && fs.readdirSync(dir).some((n) => n.endsWith('.hvpart'));
const hasPartDeep = (dir) => tree(dir).some((n) => n.endsWith('.hvpart'));

async function listRemote(p, timeoutMs = 15000) {
  const req = Math.floor(Math.random() * 1e9);
  const from = page.msgs.length;
  page.send({ t: 'ls', path: p, req });
  return (await page.next((m) => m.t === 'ls_r' && m.req === req, `ls_r ${p}`, timeoutMs, from)).listing;
}

before(async () => {
  server = await startServer(temp('corvane-files-srv-'));
  procs.push(server);
  const hostHome = temp('corvane-files-home-');
  fs.mkdirSync(path.join(hostHome, 'Desktop'));
  host = await corvane('files-host-' + process.pid, { HOME: hostHome, XDG_CONFIG_HOME: path.join(hostHome, '.config') });
  code = await codeFromUI(host.addr, host.token);
  viewer = await corvane('files-viewer-' + process.pid);
  page = await openPage(viewer, code);
  await page.next((m) => m.t === 'status' && m.stage === 'connected', 'connected', 30000);
});

after(async () => {
  if (page) page.close();
  for (const p of procs) await p.stop();
  for (const m of mounts) spawnSync('umount', ['-l', m]);
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('listings: the viewer lists its own folders, the host its own, each answered by request number', async () => {
  page.send({ t: 'lls', path: '', req: 7 });
  const local = await page.next((m) => m.t === 'lls_r' && m.req === 7, 'lls_r');
  assert.equal(local.listing.path, '');
  assert.ok(local.listing.entries.some((e) => e.name === '/' && e.path === '/' && e.dir), 'the root is a place');

  const top = await listRemote('');
  const desk = top.entries.find((e) => e.name === '★ Desktop');
  assert.ok(desk, 'the host user\'s Desktop is a shortcut');
  assert.equal(top.entries.indexOf(desk), 0);
  assert.ok(top.entries.findIndex((e) => e.path === '/') > 0, 'shortcuts come before "/"');

  const d = temp('corvane-files-ls-');
  fs.mkdirSync(path.join(d, 'b'));
  fs.writeFileSync(path.join(d, 'A.txt'), '12');
  const l = await listRemote(d + '/');
  assert.equal(l.path, d);
  assert.equal(l.parent, path.dirname(d));
  assert.deepEqual(l.entries.map((e) => [e.name, e.dir, e.size]), [['b', true, 0], ['A.txt', false, 2]]);
  const missing = await listRemote(path.join(d, 'nope'));
  assert.equal(missing.err, 'No such file or directory');
});

test('a folder of 200,000 entries lists on both sides, through the relay for the host\'s', async () => {
  const d = path.join(temp('corvane-files-many-'), 'Camera Roll exported 2024');
  fs.mkdirSync(d);
  // Empty files made by one process: creating them from here one call at a time takes far longer.
  const made = spawnSync('sh', ['-c', 'seq -f "IMG_%08g.jpg" 1 200000 | xargs touch'], { cwd: d });
  assert.equal(made.status, 0, String(made.stderr));
  const remote = await listRemote(d, 60000);
  assert.equal(remote.err, undefined);
  assert.equal(remote.entries.length, 200000);
  assert.equal(remote.entries[0].path, path.join(d, 'IMG_00000001.jpg'));
  assert.equal(remote.entries[199999].name, 'IMG_00200000.jpg');
  page.send({ t: 'lls', path: d, req: 8 });
  const local = await page.next((m) => m.t === 'lls_r' && m.req === 8, 'lls_r of the big folder', 60000);
  assert.equal(local.listing.entries.length, 200000);
  fs.rmSync(d, { recursive: true, force: true });
});

test('upload of a tree: nested and empty folders, a name clash, a large file byte for byte', async () => {
  const src = temp('corvane-files-up-src-');
  makeTree(src, 40 << 20);
  const dest = temp('corvane-files-up-dest-');
  fs.mkdirSync(path.join(dest, 'Tree'));
  fs.writeFileSync(path.join(dest, 'Tree/mine.txt'), 'keep');
  const job = jobId();
  const from = page.msgs.length;
  page.send({ t: 'upload', job, paths: [path.join(src, 'Tree')], dest });
  const end = await page.next(finished(job), 'the upload to finish', 120000, from);
  assert.equal(end.err, undefined, `upload failed: ${end.err}`);
  assert.equal(end.dir, 'up');
  const total = (40 << 20) + 'nested note'.length + 'top'.length;
  assert.equal(end.total, total);
  assert.ok(page.msgs.slice(from).some((m) => m.t === 'progress' && m.job === job && !m.done && m.bytes > 0),
    'progress during the upload');
  await waitFor(() => fs.existsSync(path.join(dest, 'Tree (1)/top.txt')), 'the last file on the host');
  assert.deepEqual(tree(dest), ['Tree (1)/', 'Tree (1)/a/', 'Tree (1)/a/b/', 'Tree (1)/a/b/big.bin',
    'Tree (1)/a/b/note.txt', 'Tree (1)/a/empty.txt', 'Tree (1)/empty/', 'Tree (1)/top.txt', 'Tree/', 'Tree/mine.txt']);
  assert.equal(sha(path.join(dest, 'Tree (1)/a/b/big.bin')), sha(path.join(src, 'Tree/a/b/big.bin')));
  assert.equal(fs.readFileSync(path.join(dest, 'Tree/mine.txt'), 'utf8'), 'keep');
});

test('download of a tree and of a single clashing file into the viewer\'s folder', async () => {
  const src = temp('corvane-files-down-src-');
  makeTree(src, 32 << 20);
  fs.writeFileSync(path.join(src, 'report.pdf'), 'remote report');
  const dest = temp('corvane-files-down-dest-');
  fs.writeFileSync(path.join(dest, 'report.pdf'), 'local report');
  const job = jobId();
  const from = page.msgs.length;
  page.send({ t: 'download', job, paths: [path.join(src, 'Tree'), path.join(src, 'report.pdf')], dest });
  const end = await page.next(finished(job), 'the download to finish', 120000, from);
  assert.equal(end.err, undefined, `download failed: ${end.err}`);
  assert.equal(end.dir, 'down');
  assert.equal(end.bytes, end.total);
  assert.deepEqual(tree(dest), ['Tree/', 'Tree/a/', 'Tree/a/b/', 'Tree/a/b/big.bin', 'Tree/a/b/note.txt',
    'Tree/a/empty.txt', 'Tree/empty/', 'Tree/top.txt', 'report (1).pdf', 'report.pdf']);
  assert.equal(sha(path.join(dest, 'Tree/a/b/big.bin')), sha(path.join(src, 'Tree/a/b/big.bin')));
  assert.equal(fs.readFileSync(path.join(dest, 'report (1).pdf'), 'utf8'), 'remote report');
  assert.equal(fs.readFileSync(path.join(dest, 'report.pdf'), 'utf8'), 'local report');
});

test('cancel mid-file in both directions leaves no partial file and nothing under the final name', async () => {
  const src = temp('corvane-files-cancel-src-');
  makeSlow(path.join(src, 'slow.bin'));
  // Upload, cancelled by the viewer's user while the host writes the file.
  const upDest = temp('corvane-files-cancel-up-');
  const up = jobId();
  page.send({ t: 'upload', job: up, paths: [path.join(src, 'slow.bin')], dest: upDest });
  await waitFor(() => hasPart(upDest), 'the host to begin writing', 30000, 5);
  const upFrom = page.msgs.length;
  page.send({ t: 'cancel', job: up });
  const upEnd = await page.next(finished(up), 'the cancelled upload to end', 15000, upFrom);
  assert.equal(upEnd.err, '@fx.cancelled');
  await waitFor(() => fs.readdirSync(upDest).length === 0, 'the host to delete its partial file', 15000);
  await listRemote(upDest); // a round trip: the host session is alive and nothing came back
  assert.deepEqual(fs.readdirSync(upDest), []);

  // Download, cancelled while the viewer writes the file.
  const downDest = temp('corvane-files-cancel-down-');
  const down = jobId();
  const from = page.msgs.length;
  page.send({ t: 'download', job: down, paths: [path.join(src, 'slow.bin')], dest: downDest });
  await waitFor(() => hasPart(downDest), 'the viewer to begin writing', 30000, 5);
  page.send({ t: 'cancel', job: down });
  const end = await page.next(finished(down), 'the cancelled download to end', 15000, from);
  assert.equal(end.err, '@fx.cancelled');
  assert.deepEqual(fs.readdirSync(downDest), []);
  await listRemote('/');
  assert.deepEqual(fs.readdirSync(downDest), []);
  assert.match(readLog(host.dir), /session \w+ from/);
  assert.doesNotMatch(readLog(host.dir), /download job .*: /, 'a cancelled download is not logged as failed');
});

test('path attacks injected through the page are refused or made safe inside the folder', async () => {
  const src = temp('corvane-files-attack-src-');
  makeSlow(path.join(src, 'slow.bin'));
  const box = temp('corvane-files-attack-');
  const dest = path.join(box, 'dest');
  const outside = path.join(box, 'outside');
  fs.mkdirSync(dest);
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'secret'), 'untouched');
  fs.symlinkSync(outside, path.join(dest, 'Tree'));

  // An upload that keeps the job open on the host while the page injects its own "fx" messages.
  const openJob = async () => {
    const job = jobId();
    page.send({ t: 'upload', job, paths: [path.join(src, 'slow.bin')], dest });
    await waitFor(() => hasPart(dest), 'the job to be writing', 30000, 5);
    return job;
  };
  let fid = 4000000000;
  const inject = (job, op, rel) => page.send({ t: 'fx', op, job, fid: op === 'mkdir' ? undefined : fid, rel });

  // Names that are made safe: each becomes a plain file under the folder.
  let job = await openJob();
  for (const rel of ['C:/Windows/x', 'C:\\Windows\\y', 'nul\u0000byte', 'tab\tname', 'Tree/escape']) {
    fid++;
    inject(job, 'begin', rel);
    inject(job, 'end', rel);
  }
  await waitFor(() => fs.existsSync(path.join(dest, 'Tree (1)/escape')), 'the injected files', 15000);
  page.send({ t: 'cancel', job });
  await waitFor(() => !hasPartDeep(dest), 'the cancelled job\'s partial file to go');
  assert.deepEqual(tree(dest).filter((n) => n !== 'Tree' && !n.startsWith('Tree/')), ['C_/', 'C_/Windows/', 'C_/Windows/x',
    'C__Windows_y', 'Tree (1)/', 'Tree (1)/escape', 'nul_byte', 'tab_name']);

  // Paths that are refused: the host ends the job and the viewer's page hears why.
  for (const [op, rel] of [['begin', '../x'], ['begin', '/tmp/abs'], ['mkdir', 'a//b'], ['begin', 'a/./b'],
    ['mkdir', '../../up']]) {
    job = await openJob();
    const from = page.msgs.length;
    fid++;
    inject(job, op, rel);
    const end = await page.next(finished(job), `the refusal of ${rel}`, 15000, from);
    assert.equal(end.err, `invalid path ${JSON.stringify(rel)}`);
    await waitFor(() => !hasPartDeep(dest), 'the refused job\'s partial file to go');
  }
  assert.deepEqual(tree(outside), ['secret']);
  assert.equal(fs.readFileSync(path.join(outside, 'secret'), 'utf8'), 'untouched');
  assert.deepEqual(fs.readdirSync(box).sort(), ['dest', 'outside']);
  assert.ok(!fs.existsSync('/tmp/abs'));
});

// Mounts a small tmpfs (root only); returns false where that is not possible.
function mountTmpfs(dir, opts) {
  const r = spawnSync('mount', ['-t', 'tmpfs', '-o', opts, 'tmpfs', dir], { encoding: 'utf8' });
  if (r.status !== 0) return false;
  mounts.push(dir);
  return true;
}

test('a full disk and a read-only folder end the job with the system\'s text; the session stays up', async (t) => {
  const full = temp('corvane-files-full-');
  const ro = temp('corvane-files-ro-');
  if (!mountTmpfs(full, 'size=1m') || !mountTmpfs(ro, 'ro,size=1m')) {
    t.skip('needs permission to mount tmpfs');
    return;
  }
  const src = temp('corvane-files-full-src-');
  writeRandom(path.join(src, 'three.bin'), 3 << 20);
  const cases = [
    { what: 'upload into a full disk', t: 'upload', dest: full, err: 'No space left on device' },
    { what: 'upload into a read-only folder', t: 'upload', dest: ro, err: 'Read-only file system' },
    { what: 'download into a full disk', t: 'download', dest: full, err: 'No space left on device' },
    { what: 'download into a read-only folder', t: 'download', dest: ro, err: 'Read-only file system' },
  ];
  for (const c of cases) {
    const job = jobId();
    const from = page.msgs.length;
    page.send({ t: c.t, job, paths: [path.join(src, 'three.bin')], dest: c.dest });
    const end = await page.next(finished(job), c.what, 30000, from);
    assert.equal(end.err, c.err, c.what);
    await waitFor(() => fs.readdirSync(c.dest).length === 0, `${c.what}: nothing left behind`);
  }
  const l = await listRemote(src);
  assert.deepEqual(l.entries.map((e) => e.name), ['three.bin'], 'the session still answers');
});

test('link loss mid-file: both sides delete their partial files and the page hears "@fx.connLost" for both jobs', async () => {
  const src = temp('corvane-files-loss-src-');
  makeSlow(path.join(src, 'slow.bin'), 2048);
  const upDest = temp('corvane-files-loss-up-');
  const downDest = temp('corvane-files-loss-down-');
  const up = jobId();
  const down = jobId();
  const from = page.msgs.length;
  page.send({ t: 'upload', job: up, paths: [path.join(src, 'slow.bin')], dest: upDest });
  page.send({ t: 'download', job: down, paths: [path.join(src, 'slow.bin')], dest: downDest });
  await waitFor(() => hasPart(upDest) && hasPart(downDest), 'both sides to be writing', 30000, 5);
  server.child.kill('SIGKILL');
  const end = await page.next(finished(down), 'the download to end', 30000, from);
  assert.equal(end.err, '@fx.connLost');
  assert.deepEqual(fs.readdirSync(downDest), []);
  const upEnd = await page.next(finished(up), 'the upload to end', 30000, from);
  assert.equal(upEnd.err, '@fx.connLost');
  await waitFor(() => fs.readdirSync(upDest).length === 0, 'the host to delete its partial file', 60000);
});
