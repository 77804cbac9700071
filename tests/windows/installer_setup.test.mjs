// The setup program under Wine, in a Wine prefix of its own: a silent installation puts the programs
// under Program Files\Corvane for all users, registers the service with its command, start mode and
// account, adds the Start-menu and uninstall entries; the silent uninstaller takes all of it away.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  BIN, WIN_BUILD, WineSession, fileText, programVersion, waitFor,
} from './installer_wine.mjs';

const VERSION = programVersion();
const SETUP = join(WIN_BUILD, `Corvane-Setup-${VERSION}.exe`);
const SERVICE = 'CorvaneService';
const UNINSTALL_KEY = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane';
const SERVICE_KEY = 'HKLM\\System\\CurrentControlSet\\Services\\CorvaneService';
const START_MENU = ['ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Corvane.lnk'];

const sha = (p) => createHash('sha256').update(readFileSync(p)).digest('hex');

describe('the setup program under Wine', { timeout: 600000 }, () => {
  let wine;
  let installed;

  before(async () => {
    assert.ok(existsSync(SETUP), `${SETUP} is missing: build it with make windows`);
    wine = new WineSession();
    installed = await wine.run(SETUP, ['/S']);
  });
  after(async () => { await wine?.close(); });

  test('a silent installation ends with status 0 and puts the programs under Program Files', () => {
    assert.equal(installed.code, 0, installed.stdout + installed.stderr);
    const dir = wine.path('Program Files', 'Corvane');
    for (const f of ['corvane.exe', 'corvane-sign.exe']) {
      assert.equal(sha(join(dir, f)), sha(join(BIN, f)), `${f} is the built one`);
    }
    if (existsSync(join(BIN, 'libopenh264.dll'))) {
      assert.equal(sha(join(dir, 'libopenh264.dll')), sha(join(BIN, 'libopenh264.dll')));
    }
    assert.equal(fileText(join(dir, 'version.txt')), VERSION);
    assert.ok(existsSync(join(dir, 'uninstall.exe')));
  });

  test('the service is registered: its command, automatic start, LocalSystem', async () => {
    assert.notEqual(await wine.serviceState(SERVICE), null, 'sc query knows the service');
    const svc = await wine.regValues(SERVICE_KEY);
    assert.ok(svc, 'the service key exists');
    assert.equal(svc.ImagePath, '"C:\\Program Files\\Corvane\\corvane.exe" -service');
    assert.equal(svc.Start, '0x2', 'automatic start');
    assert.equal(svc.ObjectName, 'LocalSystem');
  });

  test('the service the setup program started runs, and its agent serves its page beside the program', async () => {
    assert.equal(await waitFor(async () => (await wine.serviceState(SERVICE)) === 'RUNNING', 'the service to run', 30000), true);
    const urlFile = wine.path('Program Files', 'Corvane', 'data', 'ui.url');
    const url = await waitFor(() => (existsSync(urlFile) ? fileText(urlFile).trim() : ''), 'the agent\'s ui.url', 60000);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\//);
  });

  test('the Start-menu entry and the uninstall entry are there', async () => {
    assert.ok(existsSync(wine.path(...START_MENU)), 'Start-menu entry');
    const entry = await wine.regValues(UNINSTALL_KEY);
    assert.ok(entry, 'uninstall key');
    assert.equal(entry.DisplayName, 'Corvane');
    assert.equal(entry.DisplayVersion, VERSION);
    assert.equal(entry.UninstallString, '"C:\\Program Files\\Corvane\\uninstall.exe"');
    assert.equal(entry.QuietUninstallString, '"C:\\Program Files\\Corvane\\uninstall.exe" /S');
    assert.equal(entry.InstallLocation, 'C:\\Program Files\\Corvane');
  });

  test('a second silent installation over the first one keeps everything in place', async () => {
    const again = await wine.run(SETUP, ['/S']);
    assert.equal(again.code, 0, again.stdout + again.stderr);
    assert.equal(sha(wine.path('Program Files', 'Corvane', 'corvane.exe')), sha(join(BIN, 'corvane.exe')));
    assert.equal((await wine.regValues(SERVICE_KEY))?.ImagePath, '"C:\\Program Files\\Corvane\\corvane.exe" -service');
  });

  test('the silent uninstaller removes the service, the files and both entries', async () => {
    const r = await wine.run('C:\\Program Files\\Corvane\\uninstall.exe', ['/S']);
    assert.equal(r.code, 0, r.stdout + r.stderr);
    // The uninstaller hands over to a copy of itself outside the folder it removes and ends at once.
    await waitFor(() => !existsSync(wine.path('Program Files', 'Corvane')), 'the program folder to go');
    assert.equal(await wine.serviceState(SERVICE), null, 'the service is deleted');
    assert.equal(await wine.regValues(SERVICE_KEY), null);
    assert.equal(existsSync(wine.path(...START_MENU)), false, 'Start-menu entry');
    assert.equal(await wine.regValues(UNINSTALL_KEY), null, 'uninstall key');
  });
});
