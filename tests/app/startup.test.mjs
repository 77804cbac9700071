// The program's entry: options, data folder, log, single instance, start-up with bad input, and
// registration against a real rendezvous server.
import { test } from 'node:test';
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Proc, serverBin, corvaneBin, tempDir, runToEnd, startCorvane, startServer, readLog, waitFor, sleep, codeFromUI,
} from './harness.mjs';
import { restartablePort } from '../tools/ports.mjs';

const usageTexts = [
  'local UI port (0 = random)',
  'start minimized (used for auto-start)',
  'do not open a window; print the UI address',
  'run as the system service (the systemd unit corvane.service installed by the package)',
  "run as the service's agent in the user's session (started by the service)",
];

test('options: -h prints every option and exits 0; a bad option exits 2 with the usage on stderr', async () => {
  const help = await runToEnd(corvaneBin, ['-h'], { HV_DATA_DIR: tempDir() });
  assert.equal(help.code, 0);
  for (const t of usageTexts) assert.ok(help.out.includes(t), `usage lacks "${t}"`);
  assert.ok(!/Windows|setup program/.test(help.out), `the Linux usage names no Windows service: ${help.out}`);

  for (const args of [['-bogus'], ['--port=abc'], ['-port']]) {
    const dir = tempDir();
    const r = await runToEnd(corvaneBin, args, { HV_DATA_DIR: dir });
    assert.equal(r.code, 2, `${args} should exit 2`);
    for (const t of usageTexts) assert.ok(r.err.includes(t), `${args}: stderr lacks usage text "${t}"`);
    assert.equal(fs.existsSync(path.join(dir, 'halvern.log')), false, 'nothing is started on a bad option');
  }
});

test('roles: -service outside the system service (not root) exits 1 with a clear message', async () => {
  // As root this would be the real service; tests run it as an unprivileged user instead.
  const asUser = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  const r = spawnSync(corvaneBin, ['-service'], {
    env: { ...process.env, HV_DATA_DIR: tempDir() }, encoding: 'utf8', timeout: 15000, ...asUser,
  });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /-service is only for the system service/);
});

test('start-up: logs, holds its lock, a second start ends at once, SIGTERM ends cleanly', async () => {
  const dir = tempDir();
  const first = startCorvane(dir, ['-no-window'], { HV_SERVER: 'ws://127.0.0.1:9' });
  await waitFor(() => /Corvane 4\.6\.1 starting/.test(readLog(dir)), 'start line in the log');
  const log = readLog(dir);
  assert.match(log, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} Corvane 4\.6\.1 starting$/m);
  assert.equal(fs.statSync(path.join(dir, 'halvern.log')).mode & 0o777, 0o600);

  const second = await runToEnd(corvaneBin, ['-no-window'], { HV_DATA_DIR: dir });
  assert.equal(second.code, 0);
  assert.equal(readLog(dir).match(/starting/g).length, 1, 'the second start does not start the program');
  assert.equal(first.child.exitCode, null, 'the first instance keeps running');

  const end = await first.stop();
  assert.equal(end.code, 0);
});

test('start-up with bad input: corrupt config, unwritable data folder, oversized log', async () => {
  // Corrupt config.json: values before the fault are kept, start-up goes on and says so in the log.
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), '{"requireAccept": true, "lang": ');
  // A log of one byte over the limit is emptied at start.
  fs.writeFileSync(path.join(dir, 'halvern.log'), Buffer.alloc(5242881, 0x61));
  const p = startCorvane(dir, ['-no-window'], { HV_SERVER: 'ws://127.0.0.1:9' });
  await waitFor(() => /starting/.test(readLog(dir)), 'start line');
  const log = readLog(dir);
  assert.ok(fs.statSync(path.join(dir, 'halvern.log')).size < 100000, 'log was emptied');
  assert.match(log, /config: .* using defaults for the rest/);
  assert.equal((await p.stop()).code, 0);

  // A log of exactly the limit is appended to.
  const dir2 = tempDir();
  fs.writeFileSync(path.join(dir2, 'halvern.log'), Buffer.alloc(5242880, 0x61));
  const p2 = startCorvane(dir2, ['-no-window'], { HV_SERVER: 'ws://127.0.0.1:9' });
  await waitFor(() => fs.statSync(path.join(dir2, 'halvern.log')).size > 5242880, 'appended start line');
  assert.equal((await p2.stop()).code, 0);

  // A data folder that cannot be created: logging falls back to stderr and the program still runs.
  const blocker = path.join(tempDir(), 'file');
  fs.writeFileSync(blocker, 'not a folder');
  const p3 = startCorvane(path.join(blocker, 'data'), ['-no-window'], { HV_SERVER: 'ws://127.0.0.1:9' });
  await p3.waitErr(/log file unavailable, logging to standard error/, 'fallback notice');
  await p3.waitErr(/Corvane 4\.6\.1 starting/, 'start line on stderr');
  await sleep(200);
  assert.equal(p3.child.exitCode, null, 'still running');
  assert.equal((await p3.stop()).code, 0);
});

test('registration: the host gets a 9-digit code from a real server, keeps it across a server restart', async () => {
  const sdir = tempDir('corvane-srv-');
  // Restarted on the same address below: a port that no other program is given while it is down.
  let server = await startServer(sdir, [], `127.0.0.1:${await restartablePort()}`);
  const dir = tempDir();
  const host = startCorvane(dir, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: 'startup-test-machine' });
  const ui = await host.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'UI address');
  await waitFor(() => /registered with the server/.test(readLog(dir)), 'registration');
  const code = await codeFromUI(ui[1], ui[2]);
  assert.match(code, /^\d{9}$/);
  assert.doesNotMatch(readLog(dir), new RegExp(code), 'the code is never written to the log');
  // Started from a terminal (or without a window), the program prints its code there too.
  await host.waitErr(new RegExp(`Corvane code: ${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}\n`), 'the code on stderr');
  // No update address in a test: no update check, and the log says so once.
  await waitFor(() => /update checks off: no update address configured/.test(readLog(dir)), 'updates off in the log');

  // The server goes away and comes back on the same address with the same data folder: the host
  // re-registers and gets its code back.
  const addr = server.addr;
  await server.stop();
  await waitFor(() => /host control: /.test(readLog(dir)), 'loss logged');
  server = new Proc(serverBin, ['--listen', addr, '--udp', '0', '--data', sdir], {});
  await server.waitErr(/listening on/, 'server back');
  await waitFor(() => [...readLog(dir).matchAll(/registered with the server/g)].length >= 2, 're-registration', 20000);
  assert.equal(await codeFromUI(ui[1], ui[2]), code);
  assert.equal((await host.stop()).code, 0);
  await server.stop();
});

// A stand-in for the desktop's browser opener: records its arguments in a file.
// A stand-in for the program that shows the interface (an app browser or xdg-open), alone on PATH; it
// records its arguments. opened() lists the addresses it was given.
function fakeOpener(name) {
  const bin = tempDir('corvane-bin-');
  const record = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, name), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\n`, { mode: 0o755 });
  const args = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
  const opened = () => args().filter((a) => a.startsWith('http') || a.startsWith('--app=')).map((a) => a.replace(/^--app=/, ''));
  return { env: { PATH: bin }, args, opened };
}

for (const opener of ['chromium', 'xdg-open']) {
  test(`window (${opener}): opened on a single-use launch address, never with the token`, async () => {
    const dir = tempDir();
    const fake = fakeOpener(opener);
    const first = startCorvane(dir, [], { HV_SERVER: 'ws://127.0.0.1:9', ...fake.env });
    const [launch] = await waitFor(() => fake.opened().length >= 1 && fake.opened(), 'the window to be opened');
    const uiUrl = await waitFor(() => fs.existsSync(path.join(dir, 'ui.url')) && fs.readFileSync(path.join(dir, 'ui.url'), 'utf8').trim(), 'ui.url');
    const token = uiUrl.match(/\?t=([0-9a-f]{32})$/)[1];
    assert.match(launch, /^http:\/\/127\.0\.0\.1:\d+\/launch\?l=\d+\.[0-9a-f]{32}\.[0-9a-f]{32}$/);
    assert.ok(!fake.args().join(' ').includes(token), 'no token on the command line');
    if (opener === 'chromium') {
      // An app window of its own size on a profile of its own in the data directory.
      assert.ok(fake.args().includes(`--user-data-dir=${path.join(dir, 'webview')}`), fake.args().join(' '));
      assert.ok(fake.args().includes('--window-size=980,680'), fake.args().join(' '));
    }

    // The address leads to the home page once; a second use is refused.
    const r = await fetch(launch, { redirect: 'manual' });
    assert.equal(r.status, 303);
    assert.equal(r.headers.get('location'), `/?t=${token}`);
    assert.equal((await fetch(launch, { redirect: 'manual' })).status, 403);

    // A second start asks for a window on the running program with a launch address of its own.
    const second = await runToEnd(corvaneBin, [], { HV_DATA_DIR: dir, ...fake.env });
    assert.equal(second.code, 0);
    // The opener may run detached, so it may finish after the second start has ended.
    const again = await waitFor(() => fake.opened().length >= 2 && fake.opened(), 'the second window');
    assert.equal(again.length, 2);
    assert.notEqual(again[1], launch);
    assert.ok(!again[1].includes(token));
    const r2 = await fetch(again[1], { redirect: 'manual' });
    assert.equal(r2.status, 303);
    assert.equal(r2.headers.get('location'), `/?t=${token}`);
    assert.ok(!readLog(dir).includes(token), 'the token is never logged');
    // An opener that ends at once handed the window on: the program keeps serving until told to stop.
    assert.equal(first.child.exitCode, null);
    assert.equal((await first.stop()).code, 0);
  });
}
