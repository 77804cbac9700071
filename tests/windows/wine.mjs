// Running the Windows build's programs under Wine for the end-to-end tests: corvane.exe (host or
// viewer) and corvane-e2e-target.exe, all in one Wine session (prefix, wineserver and X display of
// scripts/wine-run) of their own, beside the build's unit tests' session.
//
// The build folder is CORVANE_WINDOWS_BUILD (default <repo>/build-windows). stopWine() ends every
// program started here and the session's Wine; call it from an `after` hook.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, tempDir, waitFor } from '../browser/harness.mjs';

export const WIN_BUILD = process.env.CORVANE_WINDOWS_BUILD || join(REPO, 'build-windows');
export const CORVANE_EXE = join(WIN_BUILD, 'bin', 'corvane.exe');
export const TARGET_EXE = join(WIN_BUILD, 'tests', 'corvane-e2e-target.exe');
const WINE_RUN = join(REPO, 'scripts', 'wine-run');
// The session's state: its own prefix, so that the unit tests' windows never come in front of the target.
const STATE = join(WIN_BUILD, 'wine-e2e');

const wlive = new Set();
process.once('exit', () => {
  for (const p of wlive) {
    try { process.kill(-p.child.pid, 'SIGKILL'); } catch { /* gone */ }
  }
});

// Why these tests cannot run here, or false.
export function wineMissing() {
  if (spawnSync('sh', ['-c', 'command -v wine'], { stdio: 'ignore' }).status !== 0) return 'wine is not installed';
  for (const f of [CORVANE_EXE, TARGET_EXE]) {
    if (!existsSync(f)) return `${f} is missing (make windows)`;
  }
  return false;
}

// The Windows form of a path of this machine (Wine's drive Z: is the root).
export function winePath(p) {
  return 'Z:' + p.replace(/\//g, '\\');
}

// A program under scripts/wine-run, in a process group of its own (wine-run, wine and the output
// filter end together). Its output is kept as lines: `lines` standard output, `errLines` standard error.
export class WineProc {
  constructor(exe, args = [], env = {}) {
    this.lines = [];
    this.errLines = [];
    this.child = spawn('bash', [WINE_RUN, STATE, exe, ...args], {
      env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'], detached: true,
    });
    wlive.add(this);
    const collect = (stream, into) => {
      let partial = '';
      stream.on('data', (d) => {
        partial += d;
        const parts = partial.split('\n');
        partial = parts.pop();
        into.push(...parts.map((l) => l.replace(/\r$/, '')));
      });
    };
    collect(this.child.stdout, this.lines);
    collect(this.child.stderr, this.errLines);
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.exited.then(() => wlive.delete(this));
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // The first line of standard output (or of standard error with `err`) at or after index from that
  // matches re; throws when the program ends first.
  async waitLine(re, what, timeoutMs = 30000, { from = 0, err = false } = {}) {
    const lines = err ? this.errLines : this.lines;
    return waitFor(() => {
      const hit = lines.slice(from).find((l) => re.test(l));
      if (hit) return hit;
      if (!this.running()) throw new Error(`${what}: the program ended (${this.child.exitCode}):\n${this.tail()}`);
      return null;
    }, what, timeoutMs, 50);
  }

  tail() {
    return [...this.lines.slice(-20), ...this.errLines.slice(-20)].join('\n');
  }

  async stop(graceMs = 10000) {
    if (!this.running()) return this.exited;
    try { process.kill(-this.child.pid, 'SIGTERM'); } catch { /* gone */ }
    const t = setTimeout(() => {
      try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* gone */ }
    }, graceMs);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

// Starts the session (a first run makes the prefix, about a minute on a busy machine, and starts
// Wine's own background programs) so that the programs of the tests start at once afterwards.
export async function startWine(timeoutMs = 240000) {
  const p = new WineProc('cmd.exe', ['/c', 'echo', 'wine-ready']);
  await p.waitLine(/^wine-ready/, 'the Wine session to start', timeoutMs);
  await p.exited;
}

// Ends every program started here, then the session's Wine and its X server.
export async function stopWine() {
  await Promise.all([...wlive].map((p) => p.stop()));
  spawnSync('bash', [WINE_RUN, '--stop', STATE], { stdio: 'ignore', timeout: 60000 });
}

const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

// corvane-e2e-target.exe (tests/windows/e2e_target.cpp): the pattern window that reports clicks and
// characters. cmd() sends a command and resolves with its "ok" line.
export async function startTarget() {
  const p = new WineProc(TARGET_EXE);
  const ready = await p.waitLine(/^ready /, 'the target window to show', 60000);
  const target = {
    proc: p,
    ready,
    lines: p.lines,
    async cmd(line, timeoutMs = 30000) {
      const from = p.lines.length;
      p.child.stdin.write(line + '\n');
      const name = line.split(' ')[0];
      const got = await p.waitLine(new RegExp(`^(ok|error) ${name}\\b`), `target command "${name}"`, timeoutMs, { from });
      if (got.startsWith('error')) throw new Error(`target: ${got}`);
      return got;
    },
    setTitle: (text) => target.cmd(`title ${hex(text)}`),
    copy: (text) => target.cmd(`copy ${hex(text)}`),
    // The clipboard's text, or null when it holds none.
    async paste() {
      const got = await target.cmd('paste');
      const v = got.slice('ok paste '.length);
      return v === 'none' ? null : Buffer.from(v, 'hex').toString('utf8');
    },
    // Button presses since line index from, as { b, x, y }.
    presses(from = 0) {
      return p.lines.slice(from).map((l) => l.match(/^button down b=(\d) x=(-?\d+) y=(-?\d+)$/)).filter(Boolean)
        .map((m) => ({ b: +m[1], x: +m[2], y: +m[3] }));
    },
    // The characters received since line index from.
    typed(from = 0) {
      return p.lines.slice(from).map((l) => l.match(/^char u=([0-9a-f]{4})$/)).filter(Boolean)
        .map((m) => String.fromCharCode(parseInt(m[1], 16))).join('');
    },
    quit: () => target.cmd('quit'),
  };
  return target;
}

// corvane.exe without a window against the rendezvous server rdv, with a data folder of its own on
// this machine (its config.json keeps the session on the relay and never asks the local user).
// Resolves once the UI server reports its address: { proc, addr, token, url, dataDir }.
// With folder, the data folder is a new folder of that name inside the temporary one; config adds
// settings to its config.json.
export async function startWineCorvane(rdv, machine, { env = {}, timeoutMs = 120000, folder, config = {} } = {}) {
  let dataDir = tempDir('wine-e2e-data-');
  if (folder) {
    dataDir = join(dataDir, folder);
    mkdirSync(dataDir);
  }
  writeFileSync(join(dataDir, 'config.json'),
    JSON.stringify({ requireAccept: false, disableP2P: true, lang: 'en', ...config }));
  const p = new WineProc(CORVANE_EXE, ['-no-window', '-port', '0'], {
    HV_DATA_DIR: winePath(dataDir), HV_SERVER: rdv.url, HV_MACHINE_ID: machine, HV_NO_H264: '1',
    HV_NO_INDICATOR: '1', ...env,
  });
  const line = await p.waitLine(/Corvane UI: http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}/, 'corvane.exe UI address',
    timeoutMs, { err: true });
  const m = line.match(/Corvane UI: (http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32}))/);
  return { proc: p, url: m[1], addr: m[2], token: m[3], dataDir, stop: () => p.stop() };
}
