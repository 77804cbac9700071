// The Windows service under Wine: corvane.exe registered as CorvaneService and started by the service
// manager supervises its agent in the console session; the agent writes its ui.url beside the
// program, registers with a Linux rendezvous server on loopback and takes a session from a Linux
// viewer, for which it opens a window for the user; a crashed agent is started again, one the user
// quit only when the user opens the program again (which then shows it); stopping the service ends
// the agent.
//
// Needs the Windows build (CORVANE_WINDOWS_BIN_DIR, default build-windows/bin) and the Linux one
// (CORVANE_BIN_DIR, default build/bin). The service runs in a Wine prefix of its own
// (<windows build>/wine-service), so it never meets the unit tests' prefix.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import {
  Proc, serverBin, corvaneBin, tempDir, startServer, startCorvane, waitFor, codeFromUI,
} from '../app/harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const winBin = process.env.CORVANE_WINDOWS_BIN_DIR || path.join(repo, 'build-windows', 'bin');
const wineRun = path.join(repo, 'scripts', 'wine-run');
const state = path.join(path.dirname(winBin), 'wine-service');
const helper = path.join(process.env.CORVANE_WINDOWS_TEST_DIR || path.join(path.dirname(winBin), 'tests'),
  'service_wine_helper.exe');
const missing = [path.join(winBin, 'corvane.exe'), helper, serverBin, corvaneBin].filter((f) => !fs.existsSync(f));

// Runs a Windows program (Wine's own sc and reg included) in the service's prefix. The helper is a
// Linux path: wine takes it as it is.
function wine(args, timeoutMs = 60000) {
  return new Promise((resolve) => {
    const child = spawn('bash', [wineRun, state, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const t = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(t);
      resolve({ code, out });
    });
  });
}

async function serviceState() {
  const r = await wine(['sc', 'query', 'CorvaneService']);
  const m = r.out.match(/STATE\s*:\s*(\d+)\s+(\w+)/);
  return m ? m[2] : `none (sc exit ${r.code})`;
}

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// The Linux process ids of the running agents of the program at exe (Wine runs each Windows process as
// one, its command line the Windows one).
let installedExe = '';
function agentPids(exe = installedExe) {
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const cmd = read(`/proc/${d}/cmdline`).split('\0');
    if (cmd.some((a) => a.toLowerCase() === exe.toLowerCase()) && cmd.includes('--agent')) pids.push(Number(d));
  }
  return pids;
}

const starts = (log) => (read(log).match(/agent started in console session 1/g) || []).length;

async function answers(url) {
  try {
    await fetch(url.replace(/\?.*$/, ''), { signal: AbortSignal.timeout(2000) });
    return true;
  } catch {
    return false;
  }
}

after(async () => {
  if (missing.length) return;
  await wine(['sc', 'stop', 'CorvaneService']);
  await wine(['sc', 'delete', 'CorvaneService']);
  await new Promise((r) => spawn('bash', [wineRun, '--stop', state], { stdio: 'ignore' }).on('exit', r));
});

const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

test('the service keeps an agent in the console session that registers and takes a Linux viewer', { skip, timeout: 240000 }, async () => {
  const server = await startServer(tempDir('winsvc-srv-'));
  // The installed program: corvane.exe and its codec library in a folder of their own; the agent's data
  // folder is "data" beside it. Its sessions run over the relay (the direct link has its own tests).
  const install = tempDir('winsvc-install-');
  for (const f of ['corvane.exe', 'libopenh264.dll']) {
    if (fs.existsSync(path.join(winBin, f))) fs.copyFileSync(path.join(winBin, f), path.join(install, f));
  }
  const data = path.join(install, 'data');
  fs.mkdirSync(data);
  fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ disableP2P: true }));
  // A service.log over 2 MiB (2,097,152 bytes) is emptied when the service starts.
  fs.writeFileSync(path.join(data, 'service.log'), 'old line\n'.repeat(233017));
  assert.ok(fs.statSync(path.join(data, 'service.log')).size > 2097152);
  const exe = `Z:${install.replaceAll('/', '\\')}\\corvane.exe`;
  installedExe = exe;

  // The agent's environment is the account's own (built from the registry, not the service's), so the
  // test server's address goes there.
  let r;
  for (const [k, v] of [['HV_SERVER', server.url], ['HV_NO_INDICATOR', '1'], ['HV_MACHINE_ID', 'winsvc-wine-host']]) {
    r = await wine(['reg', 'add', 'HKCU\\Environment', '/v', k, '/d', v, '/f']);
    assert.equal(r.code, 0, r.out);
  }
  // Links and windows the programs open go to Wine's browser launcher; here it only writes down each
  // address, one a line (no browser starts).
  const opened = path.join(install, 'opened.txt');
  const recorder = path.join(install, 'record-url.sh');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  r = await wine(['reg', 'add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers', '/d', recorder, '/f']);
  assert.equal(r.code, 0, r.out);
  await wine(['sc', 'delete', 'CorvaneService']);  // left by an interrupted run
  r = await wine(['sc', 'create', 'CorvaneService', 'binPath=', `${exe} -service`]);
  assert.equal(r.code, 0, r.out);
  assert.equal(await serviceState(), 'STOPPED');
  r = await wine(['sc', 'start', 'CorvaneService']);
  assert.equal(r.code, 0, r.out);
  await waitFor(async () => (await serviceState()) === 'RUNNING', 'service RUNNING', 30000, 500);

  // The agent in the console session (Wine's only session, 1), its address beside the program.
  const serviceLog = path.join(data, 'service.log');
  await waitFor(() => /agent started in console session 1/.test(read(serviceLog)), 'agent start in service.log', 30000);
  assert.match(read(serviceLog), /service running/);
  assert.doesNotMatch(read(serviceLog), /old line/, 'the oversized log was emptied');
  const uiURL = await waitFor(() => read(path.join(data, 'ui.url')).trim(), 'ui.url', 30000);
  const m = uiURL.match(/^http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})$/);
  assert.ok(m, uiURL);
  assert.ok(await answers(uiURL), 'the agent answers on its address');
  assert.equal(agentPids().length, 1, 'one agent');

  // It registered with the Linux server: the code its home page shows is the one the server knows.
  const agentLog = path.join(data, 'halvern.log');
  await waitFor(() => /registered with the server/.test(read(agentLog)), 'registration', 30000);
  assert.match(read(agentLog), /running as the service agent/);
  assert.doesNotMatch(read(agentLog), /ui\.url: /, 'ui.url written and shared with the session\'s user');
  const code = await codeFromUI(m[1], m[2]);
  await waitFor(() => server.err.includes(`host registered ${code}`), 'the server saw the code', 10000);

  // A Linux viewer connects to it through the server.
  const viewerDir = tempDir('winsvc-viewer-');
  fs.writeFileSync(path.join(viewerDir, 'config.json'), JSON.stringify({ disableP2P: true }));
  const viewer = startCorvane(viewerDir, ['-no-window'], { HV_SERVER: server.url, HV_MACHINE_ID: 'winsvc-viewer' });
  const vm = await viewer.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'viewer UI', 20000);
  const prep = await fetch(`http://${vm[1]}/api/prepare`, {
    method: 'POST', headers: { 'X-HV-Token': vm[2], 'Content-Type': 'application/json' }, body: JSON.stringify({ code }),
  });
  assert.equal(prep.status, 200);
  const { k } = await prep.json();
  const page = new WebSocket(`ws://${vm[1]}/ws/view?t=${vm[2]}&k=${k}`);
  const msgs = [];
  page.on('message', (d, bin) => { if (!bin) try { msgs.push(JSON.parse(String(d))); } catch { /* not JSON */ } });
  await waitFor(() => msgs.find((x) => x.t === 'status' && x.stage === 'connected'), 'viewer connected', 60000);
  const info = await waitFor(() => msgs.find((x) => x.t === 'info'), 'host info', 30000);
  assert.equal(info.version, read(agentLog).match(/Corvane (\S+) starting/)[1], 'the info is the agent\'s');
  await waitFor(() => /session \w{1,8} from .* started \(relay\)/.test(read(agentLog)), 'session in the agent log', 10000);
  // The session draws the user's attention: with no window of the program open, the agent starts one
  // as the signed-in user, which shows the agent's interface.
  const firstWindow = await waitFor(() => read(opened).trim(), 'a window for the session', 30000);
  assert.equal(firstWindow.split('\n').length, 1, firstWindow);
  assert.equal(firstWindow.split('/launch')[0], uiURL.split('/?')[0]);
  page.close();
  await viewer.stop();

  // An agent that crashes (ends with a code other than 0) is started again after the first delay.
  r = await wine([helper, 'kill-agent', '7']);
  assert.equal(r.code, 0, r.out);
  await waitFor(() => /agent exited \(code 7\)/.test(read(serviceLog)), 'the crash noticed', 30000);
  await waitFor(() => starts(serviceLog) === 2, 'second agent start', 30000);
  const second = await waitFor(async () => {
    const u = read(path.join(data, 'ui.url')).trim();
    return u && u !== uiURL && (await answers(u)) && u;
  }, 'the new agent\'s address', 30000);

  // Quitting from its interface (exit status 0) leaves no agent until a window process asks.
  const sm = second.match(/^http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})$/);
  const main = new WebSocket(`ws://${sm[1]}/ws/main?t=${sm[2]}`);
  await new Promise((res, rej) => { main.on('open', res); main.on('error', rej); });
  main.send(JSON.stringify({ t: 'quit' }));
  await waitFor(() => /agent quit by the user/.test(read(serviceLog)), 'the quit noticed', 30000);
  await waitFor(() => agentPids().length === 0, 'the agent gone', 15000);
  // Three supervision periods (2 s each) without a start: absence has no event to wait for.
  await new Promise((res) => setTimeout(res, 6500));
  assert.equal(starts(serviceLog), 2, 'held back after the quit');
  // The user opens the program: the process finds the service running, asks it for the agent (about
  // 2 s in) and opens a window on the new agent's launch address once that answers.
  const before = read(opened);
  r = await wine([exe], 90000);
  assert.equal(r.code, 0, r.out);
  assert.equal(starts(serviceLog), 3, 'agent started on the window process\'s request');
  assert.equal(agentPids().length, 1, 'one agent again');
  const third = read(path.join(data, 'ui.url')).trim();
  assert.notEqual(third, second);
  // The launcher runs after the process has handed the address over.
  await waitFor(() => read(opened).length > before.length, 'the window opened', 20000);
  const shown = read(opened).slice(before.length).trim().split('\n');
  assert.equal(shown.length, 1, `one window opened: ${shown}`);
  assert.equal(shown[0].split('/launch')[0], third.split('/?')[0], 'the window shows the agent\'s address');
  assert.ok(!shown[0].includes(third.split('?t=')[1]), 'the token stays off the window\'s command line');

  // Stopping the service ends the agent.
  r = await wine(['sc', 'stop', 'CorvaneService']);
  assert.equal(r.code, 0, r.out);
  await waitFor(async () => (await serviceState()) === 'STOPPED', 'service STOPPED', 30000, 500);
  assert.match(read(serviceLog), /service stopped/);
  await waitFor(() => agentPids().length === 0, 'no agent left', 15000);
  r = await wine(['sc', 'delete', 'CorvaneService']);
  assert.equal(r.code, 0, r.out);
  assert.match(await serviceState(), /^none/);
  await server.stop();
});

test('-service started outside the service manager says so in a message box and ends with status 1', { skip, timeout: 120000 }, async () => {
  const run = new Proc('bash', [wineRun, state, path.join(winBin, 'corvane.exe'), '-service'], {});
  await run.waitErr(/--service is only for the Windows service/, 'the message on standard error', 60000);
  const r = await wine([helper, 'close-box', 'Corvane']);
  assert.equal(r.code, 0, r.out);
  const { code } = await run.exited;
  assert.equal(code, 1);
  assert.equal(fs.existsSync(path.join(winBin, 'data', 'service.log')), false, 'no service log made');
});

// What Wine cannot show, each covered on our side by a unit test with a fake of the system's part.
test('a user switch moves the agent to the new console session', {
  skip: 'Wine has one session and sends no session-change notifications; ConsoleSupervisorTest.AUserSwitchMovesTheAgentInOneCheck covers the supervisor',
}, () => {});
test('Ctrl+Alt+Del from a viewer reaches the secure desktop through SendSAS', {
  skip: 'Wine has no sas.dll SendSAS and no secure desktop; NamedEvents.* and SecureAttention.* (fake lookup) cover the request and the call',
}, () => {});
test('the window process closes its window when the agent stops answering', {
  skip: 'under Wine the window is the browser launcher, which ends at once: there is no window to watch; AgentWatch.* covers the watch',
}, () => {});
