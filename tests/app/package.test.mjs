// The Debian package: built with CPack from this build folder, listed, unpacked into a throw-away root
// and checked there. Nothing is installed on this machine and no real unit is started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binDir, tempDir } from './harness.mjs';

const buildDir = path.dirname(binDir);
const has = (prog) => spawnSync('sh', ['-c', `command -v ${prog}`], { stdio: 'ignore' }).status === 0;

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 600000, maxBuffer: 64 << 20, ...opts });
  if (r.error) throw r.error;
  return r;
}
function ok(cmd, args, opts) {
  const r = run(cmd, args, opts);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

const missing = !has('cpack') ? 'cpack is not installed'
  : !has('dpkg-deb') ? 'dpkg-deb is not installed'
    : !fs.existsSync(path.join(buildDir, 'CPackConfig.cmake')) ? `no CPack configuration in ${buildDir}`
      : !fs.existsSync(path.join(binDir, 'corvane')) || !fs.existsSync(path.join(binDir, 'corvane-rendezvous'))
        ? `build corvane and corvane-rendezvous in ${binDir} first` : false;

test('the package holds both programs, the unit, the desktop entry and its icon, and enables the service', { skip: missing }, async () => {
  const out = tempDir('corvane-pkg-');
  try {
    ok('cpack', ['-G', 'DEB', '-B', out], { cwd: buildDir });
    const debs = fs.readdirSync(out).filter((f) => f.endsWith('.deb'));
    assert.equal(debs.length, 1, `one package expected, found ${debs}`);
    const deb = path.join(out, debs[0]);

    // The listing: every file in its place, the programs executable.
    const listing = ok('dpkg-deb', ['-c', deb]);
    const entry = (p) => listing.split('\n').find((l) => l.endsWith(' ./' + p));
    for (const p of ['usr/bin/corvane', 'usr/bin/corvane-rendezvous']) {
      assert.ok(entry(p), `${p} missing from the package`);
      assert.match(entry(p), /^-rwxr-xr-x root\/root/, `${p} is not an executable owned by root`);
    }
    for (const p of ['usr/lib/systemd/system/corvane.service', 'usr/share/applications/corvane.desktop',
      'usr/share/icons/hicolor/scalable/apps/corvane.svg']) {
      assert.match(entry(p) || '', /^-rw-r--r-- root\/root/, `${p} missing or with the wrong mode`);
    }
    assert.equal(ok('dpkg-deb', ['-f', deb, 'Package']).trim(), 'corvane');
    assert.equal(ok('dpkg-deb', ['-f', deb, 'Version']).trim(), '4.6.1');
    const depends = ok('dpkg-deb', ['-f', deb, 'Depends']);
    for (const d of ['libsystemd0', 'libx11-6', 'xdg-utils', 'systemd']) assert.match(depends, new RegExp(`\\b${d}\\b`));

    // Unpacked into a throw-away root: the programs run, the unit and the desktop entry are valid.
    const root = path.join(out, 'root');
    ok('dpkg-deb', ['-x', deb, root]);
    const help = run(path.join(root, 'usr/bin/corvane'), ['-h'], { env: { ...process.env, HV_DATA_DIR: tempDir() } });
    assert.equal(help.status, 0);
    assert.match(help.stdout, /-service/);
    const unit = fs.readFileSync(path.join(root, 'usr/lib/systemd/system/corvane.service'), 'utf8');
    assert.match(unit, /^ExecStart=\/usr\/bin\/corvane -service$/m);
    assert.match(unit, /^RuntimeDirectory=corvane$/m, 'the control socket folder /run/corvane');
    assert.match(unit, /^WantedBy=multi-user\.target$/m);
    if (has('systemd-analyze')) {
      const v = run('systemd-analyze', ['verify', '--recursive-errors=no', `--root=${root}`,
        '/usr/lib/systemd/system/corvane.service']);
      assert.equal(v.status, 0, v.stderr);
      assert.equal(v.stderr.trim(), '', 'systemd-analyze warns');
    }
    const desktop = fs.readFileSync(path.join(root, 'usr/share/applications/corvane.desktop'), 'utf8');
    assert.match(desktop, /^Exec=corvane$/m);
    assert.match(desktop, /^Icon=corvane$/m);
    assert.match(desktop, /^Name=Corvane$/m);
    if (has('desktop-file-validate')) {
      const v = run('desktop-file-validate', [path.join(root, 'usr/share/applications/corvane.desktop')]);
      assert.equal(v.status, 0, v.stdout + v.stderr);
      assert.equal((v.stdout + v.stderr).trim(), '', 'desktop-file-validate warns');
    }

    // Installing runs postinst "configure": with a stand-in systemctl it asks to enable the service
    // and, where systemd runs, to start it.
    const control = path.join(out, 'control');
    ok('dpkg-deb', ['-e', deb, control]);
    const fakeBin = path.join(out, 'fakebin');
    const calls = path.join(out, 'systemctl.calls');
    fs.mkdirSync(fakeBin);
    fs.writeFileSync(path.join(fakeBin, 'systemctl'), `#!/bin/sh\necho "$*" >> '${calls}'\n`, { mode: 0o755 });
    ok('sh', [path.join(control, 'postinst'), 'configure'], { env: { ...process.env, PATH: `${fakeBin}:/usr/bin:/bin` } });
    const made = fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean);
    assert.ok(made.includes('enable corvane.service'), `postinst calls: ${made}`);
    if (fs.existsSync('/run/systemd/system')) assert.ok(made.includes('restart corvane.service'), `postinst calls: ${made}`);
    // Removing stops and disables it.
    fs.writeFileSync(calls, '');
    ok('sh', [path.join(control, 'prerm'), 'remove'], { env: { ...process.env, PATH: `${fakeBin}:/usr/bin:/bin` } });
    assert.ok(fs.readFileSync(calls, 'utf8').split('\n').includes('disable corvane.service'));
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
