// Downloads from a hostile host: a real rendezvous server, a real viewer corvane (driven through its
// session socket) and corvane-hostile-host, which accepts the viewer's session with the real handshake
// and answers each download with crafted file-transfer messages. The viewer must write nothing outside
// the chosen folder, leave no partial file and nothing under a final name for a refused job, tell the
// page why, answer the host with "error", and keep the session up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startServer, startCorvane, waitFor, binDir, Proc } from './harness.mjs';
import { openPage } from './page_client.mjs';

const procs = [];
const dirs = [];
let server, hostile, viewer, page, box, outside;

function temp(prefix) {
  const d = tempDir(prefix);
  dirs.push(d);
  return d;
}

// Every path under root, relative, sorted; folders end with "/", links with "@".
function tree(root) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const r = rel ? rel + '/' + e.name : e.name;
      if (e.isSymbolicLink()) out.push(r + '@');
      else if (e.isDirectory()) {
        out.push(r + '/');
        walk(path.join(d, e.name), r);
      } else out.push(r);
    }
  };
  walk(root, '');
  return out.sort();
}

const jobId = () => crypto.randomBytes(4).toString('hex');
let destN = 0;
function freshDest() {
  const d = path.join(box, `dest${++destN}`);
  fs.mkdirSync(d);
  return d;
}

// Asks the hostile host for a scenario; resolves with the job's final progress record.
async function download(scenario, arg, dest, timeoutMs = 15000) {
  const job = jobId();
  const from = page.msgs.length;
  const paths = arg === undefined ? [scenario] : [scenario, arg];
  page.send({ t: 'download', job, paths, dest });
  const end = await page.next((m) => m.t === 'progress' && m.job === job && m.done, `end of ${scenario}`, timeoutMs, from);
  return { job, end };
}

// The "fx" messages the viewer sent to the host, as the host printed them.
function fromViewer(pred = () => true) {
  return hostile.out.split('\n').filter((l) => l.startsWith('fx ')).map((l) => JSON.parse(l.slice(3))).filter(pred);
}
const hostHeard = (job, op) => waitFor(() => fromViewer((m) => m.job === job && m.op === op)[0], `"${op}" for ${job} at the host`);

// The session answers a listing request: it is still up.
async function alive() {
  const req = Math.floor(Math.random() * 1e9);
  const from = page.msgs.length;
  page.send({ t: 'ls', path: '/alive', req });
  await page.next((m) => m.t === 'ls_r' && m.req === req, 'the session to answer', 15000, from);
  assert.ok(!page.msgs.slice(from).some((m) => m.t === 'status' && m.stage !== 'connected'), 'no reconnect');
}

function outsideUntouched() {
  assert.deepEqual(tree(outside), ['secret']);
  assert.equal(fs.readFileSync(path.join(outside, 'secret'), 'utf8'), 'untouched');
  assert.ok(!fs.existsSync(path.join(box, 'escape.txt')), 'nothing next to the destination');
  assert.ok(!fs.existsSync(path.join(box, 'up')), 'no folder next to the destination');
}

before(async () => {
  server = await startServer(temp('corvane-hostile-srv-'));
  procs.push(server);
  hostile = new Proc(path.join(binDir, 'corvane-hostile-host'), ['--server', server.url], {});
  procs.push(hostile);
  const code = (await waitFor(() => hostile.out.match(/^code (\d{9})$/m), 'the hostile host\'s code'))[1];
  const data = temp('corvane-hostile-data-');
  fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: true }));
  viewer = startCorvane(data, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: 'hostile-viewer-' + process.pid, HV_NO_H264: '1' });
  procs.push(viewer);
  const m = await viewer.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  page = await openPage({ addr: m[1], token: m[2] }, code);
  await page.next((x) => x.t === 'status' && x.stage === 'connected', 'connected', 30000);

  box = temp('corvane-hostile-box-');
  outside = path.join(box, 'outside');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'secret'), 'untouched');
});

after(async () => {
  if (page) page.close();
  for (const p of procs) await p.stop();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

test('paths that leave the folder are refused: nothing written anywhere, the page and the host hear why', async () => {
  const cases = [
    ['rel', '../escape.txt'],
    ['rel', 'a/../../escape.txt'],
    ['rel', '__OUTSIDE__/escape.txt'],
    ['rel', ''],
    ['rel', 'a//b.txt'],
    ['rel', './x.txt'],
    ['rel', 'x/.'],
    ['rel', 'a/'],
    ['mkdir', '../up'],
    ['mkdir', '/tmp/../up'],
  ];
  for (const [scenario, raw] of cases) {
    const rel = raw.replace('__OUTSIDE__', outside);
    const dest = freshDest();
    const { job, end } = await download(scenario, rel, dest);
    assert.equal(end.err, `invalid path ${JSON.stringify(rel)}`, `${scenario} ${rel}`);
    assert.deepEqual(tree(dest), [], `${scenario} ${rel}: nothing in the folder`);
    const told = await hostHeard(job, 'error');
    assert.equal(told.err, `invalid path ${JSON.stringify(rel)}`);
  }
  outsideUntouched();
  await alive();
});

test('a path deeper or longer than the system allows is refused before anything is made; the viewer lives on', async () => {
  // 20,000 parts, 40,005 bytes: within the record size limit, far beyond the system's path limit.
  for (const n of [20000, 2100]) {
    const dest = freshDest();
    const { job, end } = await download('deep', String(n), dest);
    assert.match(end.err, new RegExp(`^path too long: ${2 * n + 5} bytes in ${n + 1} parts`));
    assert.deepEqual(tree(dest), [], 'no folder made');
    assert.equal((await hostHeard(job, 'error')).err, end.err);
  }
  // What fits arrives, however deep.
  const dest = freshDest();
  const { end } = await download('deep', '100', dest);
  assert.equal(end.err, undefined);
  assert.equal(fs.readFileSync(path.join(dest, 'a/'.repeat(100) + 'x.txt'), 'utf8'), 'owned');
  outsideUntouched();
  await alive();
});

test('drive letters, backslashes, NUL and control characters become plain names inside the folder', async () => {
  const cases = [
    ['C:/Windows/x.txt', ['C_/', 'C_/Windows/', 'C_/Windows/x.txt']],
    ['..\\..\\escape.txt', ['.._.._escape.txt']],
    ['C:\\escape.txt', ['C__escape.txt']],
    ['nul\u0000.txt', ['nul_.txt']],
    ['ctl\n\t\u007f.txt', ['ctl___.txt']],
    ['a<b>c|d?e*f".txt', ['a_b_c_d_e_f_.txt']],
  ];
  for (const [rel, want] of cases) {
    const dest = freshDest();
    const { end } = await download('rel', rel, dest);
    assert.equal(end.err, undefined, JSON.stringify(rel));
    assert.deepEqual(tree(dest), want, JSON.stringify(rel));
    assert.equal(fs.readFileSync(path.join(dest, want[want.length - 1]), 'utf8'), 'owned');
  }
  outsideUntouched();
  await alive();
});

test('links already in the folder are never followed: the file lands beside them under a free name', async () => {
  const dest = freshDest();
  fs.symlinkSync(outside, path.join(dest, 'out'));
  fs.symlinkSync(path.join(outside, 'planted'), path.join(dest, 'x.txt.hvpart'));
  fs.symlinkSync(path.join(outside, 'secret'), path.join(dest, 'y.txt'));

  assert.equal((await download('rel', 'out/x.txt', dest)).end.err, undefined);
  assert.equal((await download('rel', 'x.txt', dest)).end.err, undefined);
  assert.equal((await download('rel', 'y.txt', dest)).end.err, undefined);
  assert.deepEqual(tree(dest), ['out (1)/', 'out (1)/x.txt', 'out@', 'x (1).txt', 'x.txt.hvpart@', 'y (1).txt', 'y.txt@']);
  for (const f of ['out (1)/x.txt', 'x (1).txt', 'y (1).txt']) assert.equal(fs.readFileSync(path.join(dest, f), 'utf8'), 'owned');
  outsideUntouched();
});

test('sizes that lie, stray file ids, a foreign job, "end" without "begin" and a huge total', async (t) => {
  await t.test('a file takes at most the bytes it announced: fewer are kept, more fail the job and leave nothing', async () => {
    for (const n of [0, 1, 3]) {
      const dest = freshDest();
      const { end } = await download('size', String(n), dest);
      assert.equal(end.err, undefined);
      assert.deepEqual(tree(dest), ['size.bin']);
      assert.equal(fs.statSync(path.join(dest, 'size.bin')).size, n);
    }
    const cases = [
      ['size', '100000', 'more data than announced for "size.bin" (3 bytes)'],
      // 50 MiB announced as 1 byte.
      ['grow', String(50 * 1024 * 1024), 'more data than announced for "grow.bin" (1 bytes)'],
      ['overtotal', undefined, 'more data than announced for the job (4 bytes)'],
    ];
    for (const [scenario, arg, want] of cases) {
      const dest = freshDest();
      const { job, end } = await download(scenario, arg, dest, 60000);
      assert.equal(end.err, want, scenario);
      await waitFor(() => tree(dest).length === 0, `${scenario}: the partial file to go`);
      assert.equal((await hostHeard(job, 'error')).err, want);
    }
  });
  await t.test('data for a file id that is not open is dropped', async () => {
    const dest = freshDest();
    const { end } = await download('unknownfid', undefined, dest);
    assert.equal(end.err, undefined);
    assert.deepEqual(tree(dest), ['kept.txt']);
    assert.equal(fs.readFileSync(path.join(dest, 'kept.txt'), 'utf8'), 'good');
  });
  await t.test('a job the viewer never asked for is refused with "@fx.unknownJob" and writes nothing', async () => {
    const dest = freshDest();
    const { end } = await download('foreignjob', undefined, dest);
    assert.equal(end.err, undefined);
    assert.deepEqual(tree(dest), ['mine.txt']);
    assert.equal((await hostHeard('zzzzzzzz', 'error')).err, '@fx.unknownJob');
  });
  await t.test('"end" for a file never begun changes nothing', async () => {
    const dest = freshDest();
    const { end } = await download('endnobegin', undefined, dest);
    assert.equal(end.err, undefined);
    assert.deepEqual(tree(dest), []);
  });
  await t.test('a huge announced total is only a number', async () => {
    const dest = freshDest();
    const { end } = await download('hugetotal', undefined, dest);
    assert.equal(end.err, undefined);
    assert.ok(end.total > 4e18, `total ${end.total}`);
    assert.equal(fs.readFileSync(path.join(dest, 'small.txt'), 'utf8'), 'small');
  });
  outsideUntouched();
  await alive();
});

test('a duplicate "begin" and too many open files fail the job and delete its partial files', async () => {
  let dest = freshDest();
  let r = await download('dupbegin', undefined, dest);
  assert.match(r.end.err, /^duplicate file id \d+$/);
  assert.deepEqual(tree(dest), []);
  assert.equal((await hostHeard(r.job, 'error')).err, r.end.err);

  dest = freshDest();
  r = await download('manyopen', '300', dest);
  assert.equal(r.end.err, 'too many open files');
  await waitFor(() => tree(dest).length === 0, 'the partial files to go');
  assert.equal((await hostHeard(r.job, 'error')).err, 'too many open files');
  await alive();
});

test('a transfer that never ends: the user\'s cancel deletes the partial file and tells the host', async () => {
  const dest = freshDest();
  const job = jobId();
  const from = page.msgs.length;
  page.send({ t: 'download', job, paths: ['endless'], dest });
  const part = path.join(dest, 'endless.bin.hvpart');
  await waitFor(() => fs.existsSync(part) && fs.statSync(part).size === 4096, 'the partial file');
  page.send({ t: 'cancel', job });
  const end = await page.next((m) => m.t === 'progress' && m.job === job && m.done, 'the cancel', 15000, from);
  assert.equal(end.err, '@fx.cancelled');
  await hostHeard(job, 'cancel');
  await waitFor(() => tree(dest).length === 0, 'the partial file to go');
  await alive();
});

test('the host drops the link mid-file: "@fx.connLost", no partial file, the viewer reconnects', async () => {
  const dest = freshDest();
  const sessions = () => hostile.out.match(/^session$/gm).length;
  const before = sessions();
  const from = page.msgs.length;
  const { end } = await download('drop', undefined, dest, 30000);
  assert.equal(end.err, '@fx.connLost');
  assert.deepEqual(tree(dest), []);
  await waitFor(() => sessions() > before, 'the viewer to reconnect', 60000);
  await waitFor(() => {
    const later = page.msgs.slice(from);
    const lost = later.findIndex((m) => m.t === 'status' && m.stage !== 'connected');
    return lost >= 0 && later.slice(lost).some((m) => m.t === 'status' && m.stage === 'connected');
  }, 'connected again', 60000);
  await alive();
});
