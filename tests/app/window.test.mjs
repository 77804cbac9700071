// The application window under Xvfb: Chromium in app mode titled "Corvane" on the home page, a second
// start that opens a window on the running instance without a second UI server, and the program
// ending when its window closes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { corvaneBin, tempDir, startCorvane, readLog, waitFor, runToEnd, Proc } from './harness.mjs';
import { startXvfb, stopX } from '../browser/xsession.mjs';

const has = (prog) => spawnSync('sh', ['-c', `command -v ${prog}`], { stdio: 'ignore' }).status === 0;
const missing = !has('Xvfb') ? 'Xvfb is not installed'
  : !has('xdotool') ? 'xdotool is not installed'
    : !has('xprop') ? 'xprop is not installed'
      : !(has('chromium') || has('chromium-browser') || has('google-chrome')) ? 'no Chromium or Chrome'
        : !fs.existsSync(corvaneBin) ? `missing ${corvaneBin}` : false;

const procs = [];
after(async () => {
  for (const p of procs) await p.stop();
  await stopX();
});

// Windows titled exactly "Corvane" on display.
function corvaneWindows(display) {
  const r = spawnSync('xdotool', ['search', '--name', '^Corvane$'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean);
}
function prop(display, win, name) {
  const r = spawnSync('xprop', ['-display', display, '-id', win, name], { encoding: 'utf8' });
  return r.stdout.trim();
}

test('the window shows the home page titled "Corvane"; a second start adds a window, not a UI server; closing it ends the program', { skip: missing }, async () => {
  const { display } = await startXvfb(1280, 800);
  const dir = tempDir();
  const env = { DISPLAY: display, HV_SERVER: 'ws://127.0.0.1:9', HV_NO_H264: '1' };
  const first = startCorvane(dir, [], env);
  procs.push(first);
  const startedAt = Date.now();

  const [win] = await waitFor(() => { const w = corvaneWindows(display); return w.length ? w : null; }, 'a window titled Corvane', 60000, 200);
  // The title is the home page's own: an error page or a bare address would be titled otherwise.
  assert.match(prop(display, win, '_NET_WM_NAME'), /= "Corvane"$/);
  assert.match(prop(display, win, 'WM_CLASS'), /"Chromium"|"Google-chrome"/);
  // Chromium runs on the program's own profile in the data directory, opened on a launch address:
  // the token is on no command line.
  assert.ok(fs.existsSync(path.join(dir, 'webview')), 'browser profile folder in the data directory');
  const token = fs.readFileSync(path.join(dir, 'ui.url'), 'utf8').split('t=')[1];
  const pid = Number(prop(display, win, '_NET_WM_PID').split('= ')[1]);
  assert.ok(pid > 0, 'the window names its process');
  const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  assert.ok(cmdline.some((a) => a.startsWith('--app=http://127.0.0.1:') && a.includes('/launch?l=')), cmdline.join(' '));
  assert.ok(cmdline.includes(`--user-data-dir=${path.join(dir, 'webview')}`), cmdline.join(' '));
  assert.ok(!cmdline.join(' ').includes(token), 'the UI token is on the browser command line');
  assert.ok(cmdline.includes('--window-size=980,680'));

  // A second start: a second window on the running instance; the second process serves nothing.
  const second = await runToEnd(corvaneBin, [], { ...env, HV_DATA_DIR: dir }, 30000);
  assert.equal(second.code, 0, second.err);
  await waitFor(() => corvaneWindows(display).length === 2, 'a second window titled Corvane', 60000, 200);
  const log = readLog(dir);
  assert.equal(log.match(/UI at /g).length, 1, log);
  assert.equal(log.match(/starting/g).length, 1, log);

  // Closing the browser (its windows) ends the program. A browser that ends within its first seconds
  // would count as having handed its window over, so the program must have run that long.
  await waitFor(() => Date.now() - startedAt > 6000, 'the window to be past its hand-over time', 10000, 100);
  process.kill(pid, 'SIGTERM');
  const exit = await Promise.race([first.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
  assert.ok(exit, 'the program did not end after its window closed');
  assert.equal(exit.code, 0);
  await waitFor(() => /Corvane stopped/.test(readLog(dir)), 'the stop line in the log', 5000);
  assert.equal(fs.existsSync(path.join(dir, 'ui.url')), false, 'ui.url is removed at the end');
});

// The launch address is on the browser's command line, which every local user can read. Another user
// polling /proc and redeeming it the moment it appears gets a refusal and no token, and the real
// browser still opens the home page with it.
const racerMissing = missing || (process.getuid() !== 0 ? 'needs root to run a racer as another user'
  : !has('setpriv') ? 'setpriv is not installed' : false);
test('another local user who reads the launch address from /proc cannot redeem it; the window still opens', { skip: racerMissing }, async () => {
  const { display } = await startXvfb(1280, 800);
  const dir = tempDir('hard1-racer-');
  const racer = new Proc('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath,
    path.join(path.dirname(new URL(import.meta.url).pathname), 'launch_racer.mjs'), '60000', dir], {});
  procs.push(racer);
  await waitFor(() => racer.out.startsWith('ready\n'), 'the racer to poll', 10000, 20);
  const prog = startCorvane(dir, [], { DISPLAY: display, HV_SERVER: 'ws://127.0.0.1:9', HV_NO_H264: '1' });
  procs.push(prog);

  const line = await waitFor(() => racer.out.split('\n')[1], 'the racer\'s answer', 60000, 50);
  const got = JSON.parse(line);
  assert.equal(got.status, 403, line);
  assert.equal(got.location, '', line);
  assert.equal(got.screenshot, 0, line);
  const [win] = await waitFor(() => { const w = corvaneWindows(display); return w.length ? w : null; }, 'a window titled Corvane', 60000, 200);
  assert.match(prop(display, win, '_NET_WM_NAME'), /= "Corvane"$/);
  await prog.stop();
});
