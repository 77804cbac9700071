// Helpers of the setup-program tests under Wine: a private Wine prefix and X display per test (through
// scripts/wine-run), the setup program made with makensis, and the installed state read back from the
// prefix (files, the service manager, the registry).

import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const ROOT = resolve(import.meta.dirname, '..', '..');
export const WIN_BUILD = resolve(process.env.CORVANE_WINDOWS_BUILD || join(ROOT, 'build-windows'));
export const BIN = join(WIN_BUILD, 'bin');
export const NSI = join(ROOT, 'packaging', 'windows', 'corvane.nsi');
const WINE_RUN = join(ROOT, 'scripts', 'wine-run');

// The program's version, as the build gives it to the setup program.
export function programVersion() {
  const m = readFileSync(join(ROOT, 'src', 'app', 'config.h'), 'utf8').match(/kVersion = "(\d+\.\d+\.\d+)"/);
  if (!m) throw new Error('no kVersion in src/app/config.h');
  return m[1];
}

export function tempDir(what) {
  return mkdtempSync(join(tmpdir(), `winsetup-${what}-`));
}

// The Windows path under which Wine shows a Linux path (its drive Z: is the Linux root).
export function winPath(p) {
  return `Z:${p.replaceAll('/', '\\')}`;
}

// Makes a setup program of the given version from the built programs.
export async function makeSetup(version, out) {
  await run('makensis', ['-V2', `-DVERSION=${version}`, `-DBINDIR=${BIN}`, `-DOUTFILE=${out}`, NSI]);
  return out;
}

// One Wine session of its own: a fresh prefix, display and wineserver, ended and removed by close().
export class WineSession {
  constructor() {
    this.dir = tempDir('wine');
    this.prefix = join(this.dir, 'prefix');
    this.drive = join(this.prefix, 'drive_c');
    this.children = [];
  }

  // Runs a program to its end: {code, stdout, stderr}. Never throws on a non-zero status.
  async run(program, args = [], { env = {}, timeoutMs = 180000 } = {}) {
    try {
      const { stdout, stderr } = await run(WINE_RUN, [this.dir, program, ...args],
        { env: { ...process.env, ...env }, timeout: timeoutMs, maxBuffer: 16 << 20 });
      return { code: 0, stdout, stderr };
    } catch (e) {
      if (e.killed) throw new Error(`${program} ${args.join(' ')} did not end within ${timeoutMs} ms`);
      return { code: e.code, stdout: e.stdout || '', stderr: e.stderr || '' };
    }
  }

  // Starts a program and leaves it running: the child process (its output collected in .output()).
  start(program, args = [], { env = {} } = {}) {
    const child = spawn(WINE_RUN, [this.dir, program, ...args], { env: { ...process.env, ...env } });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.output = () => out;
    child.ended = new Promise((r) => child.on('exit', (code) => r(code)));
    this.children.push(child);
    return child;
  }

  path(...parts) { return join(this.drive, ...parts); }

  // The service's state word from "sc query" ("RUNNING", "STOPPED", ...), or null when not registered.
  async serviceState(name) {
    const r = await this.run('sc', ['query', name]);
    const m = r.stdout.match(/STATE\s*:\s*\d+\s+(\w+)/);
    return r.code === 0 && m ? m[1] : null;
  }

  // The values of a registry key as {name: data}, or null when the key does not exist.
  async regValues(key) {
    const r = await this.run('reg', ['query', key]);
    if (r.code !== 0) return null;
    const values = {};
    for (const line of r.stdout.split('\n')) {
      const m = line.match(/^\s{4}(\S.*?)\s{4}(REG_\w+)\s{4}(.*)$/);
      if (m) values[m[1]] = m[3];
    }
    return values;
  }

  async close() {
    await run(WINE_RUN, ['--stop', this.dir]).catch(() => {});
    // Programs the started ones started in turn (a setup program, the program it runs) inherit their
    // output pipes; once the session is gone nothing more is read from them.
    for (const c of this.children) {
      c.stdout.destroy();
      c.stderr.destroy();
      c.unref();
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Waits until check() gives a truthy value (which it returns), polling every 200 ms up to the deadline.
export async function waitFor(check, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Resolves with promise's value, or fails after timeoutMs with what() as the message.
export async function within(promise, timeoutMs, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what())), timeoutMs);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

export function fileText(p) {
  return existsSync(p) ? readFileSync(p, 'utf8') : null;
}
