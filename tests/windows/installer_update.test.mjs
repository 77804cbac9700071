// The Windows update end to end under Wine, in a Wine prefix of its own: the installed program (a
// developer build, so the update source can be set) finds a newer version in a manifest signed by the
// installed corvane-sign with a key made for the test and served on loopback; on the UI's "update"
// command it downloads and checks the archive, starts the setup program it holds (the shell's "runas"
// with /S /RUN; Wine shows no elevation prompt) and ends; the setup program replaces the installation,
// and the program it starts comes up with its interface (no WebView2 under Wine: the browser fallback,
// which the test points at a program that does nothing).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import WebSocket from 'ws';
import {
  WIN_BUILD, WineSession, fileText, makeSetup, programVersion, tempDir, waitFor, winPath, within,
} from './installer_wine.mjs';

const VERSION = programVersion();
const SETUP = join(WIN_BUILD, `Corvane-Setup-${VERSION}.exe`);
const NEWER = (() => {
  const [a, b] = VERSION.split('.').map(Number);
  return `${a}.${b + 1}.0`;
})();
const INSTALLED = 'C:\\Program Files\\Corvane';

// A stored ZIP archive holding one file (Python's zipfile, which the build machine has).
function zipOne(archive, file, name) {
  execFileSync('python3', ['-c',
    'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z: z.write(sys.argv[2], arcname=sys.argv[3])',
    archive, file, name]);
}

function serveFolder(dir) {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    const file = join(dir, req.url.slice(1));
    if (!/^\/[\w.-]+$/.test(req.url) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const body = readFileSync(file);
    res.writeHead(200, { 'Content-Length': body.length }).end(body);
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({
    base: `http://127.0.0.1:${server.address().port}`,
    hits,
    close: () => new Promise((c) => { server.closeAllConnections(); server.close(c); }),
  })));
}

// The UI's main socket: collects the host states it pushes.
function openMain(uiURL) {
  const u = new URL(uiURL);
  const ws = new WebSocket(`ws://${u.host}/ws/main?t=${u.searchParams.get('t')}`);
  const states = [];
  ws.on('message', (d) => {
    try {
      const m = JSON.parse(String(d));
      if (m.t === 'state') states.push(m);
    } catch { /* not ours */ }
  });
  const open = new Promise((r, j) => { ws.on('open', r); ws.on('error', j); });
  return { ws, states, open, send: (m) => ws.send(JSON.stringify(m)) };
}

describe('the Windows update flow under Wine', { timeout: 900000 }, () => {
  let wine;
  let srv;
  let work;
  let data;
  let pub;
  let main;
  let opened;

  before(async () => {
    assert.ok(existsSync(SETUP), `${SETUP} is missing: build it with make windows`);
    wine = new WineSession();
    const inst = await wine.run(SETUP, ['/S']);
    assert.equal(inst.code, 0, inst.stdout + inst.stderr);
    work = tempDir('updsrv');
    // The browser fallback of the window would hand the address to the host's browser: a script that
    // only writes down each address takes its place.
    opened = join(work, 'opened.txt');
    const recorder = join(work, 'record-url.sh');
    writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    await wine.run('reg', ['add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers', '/d', recorder, '/f']);

    data = tempDir('data');
    const newer = await makeSetup(NEWER, join(work, `Corvane-Setup-${NEWER}.exe`));
    zipOne(join(work, `Corvane-${NEWER}.zip`), newer, `Corvane-Setup-${NEWER}.exe`);
    srv = await serveFolder(work);
    // The installed corvane-sign makes the key and signs the manifest, as the release publisher would.
    const sign = `${INSTALLED}\\corvane-sign.exe`;
    const key = await wine.run(sign, ['keygen', winPath(join(work, 'release.pem'))]);
    assert.equal(key.code, 0, key.stderr);
    pub = key.stdout.trim();
    assert.match(pub, /^[A-Za-z0-9+/]{43}=$/);
    const signed = await wine.run(sign, ['sign', '-key', winPath(join(work, 'release.pem')), '-version', NEWER,
      '-url', `${srv.base}/Corvane-${NEWER}.zip`, '-archive', winPath(join(work, `Corvane-${NEWER}.zip`)),
      '-out', winPath(join(work, 'update.json'))]);
    assert.equal(signed.code, 0, signed.stderr);
    const manifest = JSON.parse(readFileSync(join(work, 'update.json'), 'utf8'));
    const info = JSON.parse(Buffer.from(manifest.payload, 'base64').toString('utf8'));
    assert.equal(info.version, NEWER);
    assert.equal(info.url, `${srv.base}/Corvane-${NEWER}.zip`, 'the manifest names the Windows archive');
  });

  after(async () => {
    try { main?.send({ t: 'quit' }); } catch { /* gone */ }
    main?.ws.close();
    await srv?.close();
    await wine?.close();
    for (const d of [work, data]) if (d) rmSync(d, { recursive: true, force: true });
  });

  test('the offered version is downloaded, its setup program run, and the new installation comes up', async () => {
    mkdirSync(data, { recursive: true });
    const env = {
      HV_DATA_DIR: winPath(data),
      HV_UPDATE_URL: `${srv.base}/update.json`,
      HV_UPDATE_PUBKEY: pub,
      HV_SERVER: 'ws://127.0.0.1:1',
      HV_NO_H264: '1',
      HV_NO_INDICATOR: '1',
    };
    // The setup program started the service; its agent serves its own page beside the program.
    const installDir = wine.path('Program Files', 'Corvane');
    const agentURLFile = join(installDir, 'data', 'ui.url');
    const oldAgent = await waitFor(() => fileText(agentURLFile)?.trim(), 'the installed agent\'s ui.url', 90000);
    const app = wine.start(`${INSTALLED}\\corvane.exe`, ['-no-window'], { env });
    const first = await waitFor(() => app.output().match(/Corvane UI: (http:\/\/\S+)/)?.[1], 'the UI address', 90000);

    const ui = openMain(first);
    await ui.open;
    const offered = await waitFor(() => ui.states.find((s) => s.update?.stage === 'available'), 'the update offer', 60000);
    assert.equal(offered.update.version, NEWER);
    assert.equal(offered.version, VERSION);
    ui.send({ t: 'update' });

    // The program ends by itself once the setup program runs. (The status Wine's loader reports to
    // Linux for a process that ends itself with threads still running is not the Windows one, so the
    // end is what is checked here; the unit test checks the status.)
    await within(app.ended, 120000, () => `the program did not end: ${app.output()}`);
    assert.match(readFileSync(join(data, 'halvern.log'), 'utf8'), /ending so that the setup program can replace the program/);
    ui.ws.close();
    assert.ok(srv.hits.includes(`/Corvane-${NEWER}.zip`), 'the archive was downloaded');

    // The setup program replaced the installation...
    await waitFor(() => fileText(join(installDir, 'version.txt')) === NEWER, 'the new version file', 120000);
    const entry = await waitFor(async () => {
      const v = await wine.regValues('HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane');
      return v?.DisplayVersion === NEWER ? v : null;
    }, 'the new uninstall entry', 60000);
    assert.equal(entry.DisplayName, 'Corvane');

    // ...started the service again, whose agent is the new version and serves its interface...
    assert.equal(await waitFor(async () => (await wine.serviceState('CorvaneService')) === 'RUNNING',
      'the service to run again', 60000), true);
    const next = await waitFor(() => {
      const u = fileText(agentURLFile)?.trim();
      return u && u !== oldAgent ? u : null;
    }, 'the new agent\'s ui.url', 120000);
    const answer = await fetch(next);
    assert.equal(answer.status, 200);
    main = openMain(next);
    await main.open;
    // The newer setup program carries this build's program under a newer number (version.txt and the
    // uninstall entry above say which installation this is); its agent sends its state.
    await waitFor(() => main.states.find((s) => s.version), 'the new agent\'s state', 30000);
    const log = readFileSync(join(data, 'halvern.log'), 'utf8');
    assert.match(log, new RegExp(`update available: ${NEWER.replaceAll('.', '\\.')}`));
    assert.match(log, new RegExp(`installing update ${NEWER.replaceAll('.', '\\.')}`));
    // ...and started the program again (/RUN), which finds the service running and shows the agent's
    // interface: Wine has no WebView2 runtime, so the browser is handed the new agent's address.
    const agentOrigin = new URL(next).origin;
    await waitFor(() => (fileText(opened) || '').split('\n').find((u) => u.startsWith(agentOrigin + '/')),
      'the browser to be given the new agent\'s page', 60000);
  });
});
