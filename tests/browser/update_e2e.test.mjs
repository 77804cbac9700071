// Updates end to end: a running corvane (developer build) checks a local update server whose manifest
// is signed with a key made by corvane-sign; the home page in Chromium offers the update with the
// release notes in its language, shows the download's progress, and the installer step runs a test
// installer that records its arguments. A manifest signed by another key is never offered.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, existsSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import {
  BIN_DIR, catalogue, launchBrowser, newPage, startCorvane, stopAll, tempDir, waitFor,
} from './harness.mjs';

const SIGN = join(BIN_DIR, 'corvane-sign');
const DEB = 'Corvane-Setup-4.7.0.deb';
const de = catalogue('de');

function crc32(buf) {
  let crc = 0xffffffff;
  for (const b of buf) {
    let c = (crc ^ b) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored (uncompressed) entries.
function zipStored(entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const n = Buffer.from(name);
    const crc = crc32(data);
    const lh = Buffer.alloc(30);
    lh.writeUInt32LE(0x04034b50, 0); lh.writeUInt16LE(20, 4); lh.writeUInt16LE(0x21, 12);
    lh.writeUInt32LE(crc, 14); lh.writeUInt32LE(data.length, 18); lh.writeUInt32LE(data.length, 22);
    lh.writeUInt16LE(n.length, 26);
    const ch = Buffer.alloc(46);
    ch.writeUInt32LE(0x02014b50, 0); ch.writeUInt16LE(20, 4); ch.writeUInt16LE(20, 6); ch.writeUInt16LE(0x21, 14);
    ch.writeUInt32LE(crc, 16); ch.writeUInt32LE(data.length, 20); ch.writeUInt32LE(data.length, 24);
    ch.writeUInt16LE(n.length, 28); ch.writeUInt32LE(offset, 42);
    parts.push(lh, n, data);
    central.push(ch, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, cd, end]);
}

// A static update server on loopback. The archive is sent in two halves; the second half waits for
// release(), so the test can watch the page while the download is under way.
async function startUpdateServer(dir) {
  let release;
  const released = new Promise((r) => { release = r; });
  const hits = [];
  const server = createServer(async (req, res) => {
    hits.push(req.url);
    const file = join(dir, req.url.slice(1));
    if (!/^\/[\w.-]+$/.test(req.url) || !existsSync(file)) {
      res.writeHead(404).end('not found');
      return;
    }
    const body = readFileSync(file);
    res.writeHead(200, { 'Content-Length': body.length });
    if (!req.url.endsWith('.zip')) {
      res.end(body);
      return;
    }
    const half = Math.floor(body.length / 2);
    res.write(body.subarray(0, half));
    await released;
    res.end(body.subarray(half));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { server, base, hits, release, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

// A test installer: records its working folder and arguments, one per line.
function recordingInstaller(dir) {
  const path = join(dir, 'test-installer');
  const record = join(dir, 'installer-record');
  // Also keeps what it was given to install (the root step's private copy is removed afterwards).
  writeFileSync(path, `#!/bin/sh\npwd > "${record}.tmp"\nfor a in "$@"; do echo "$a" >> "${record}.tmp"; done\n`
    + `if [ "$1" = "-i" ]; then cp "$2" "${record}.pkg"; fi\nmv "${record}.tmp" "${record}"\n`);
  chmodSync(path, 0o755);
  return { path, record };
}

function dataDirWithLang(lang) {
  const dir = tempDir('corvane-data-');
  writeFileSync(join(dir, 'config.json'), JSON.stringify({ requireAccept: false, disableP2P: false, lang }));
  return dir;
}

async function text(page, sel) {
  return (await page.locator(sel).textContent()) ?? '';
}

describe('signed updates with the real program', () => {
  let browser;
  let pub;       // public key of the publisher's key, Base64
  let work;      // folder of the update server
  let srv;
  let payload;

  before(async () => {
    for (const b of ['corvane', 'corvane-sign']) {
      if (!existsSync(join(BIN_DIR, b))) throw new Error(`missing ${join(BIN_DIR, b)} (build it first)`);
    }
    work = tempDir('corvane-updsrv-');
    pub = execFileSync(SIGN, ['keygen', join(work, 'release.pem')], { encoding: 'utf8' }).trim();
    assert.match(pub, /^[A-Za-z0-9+/]{43}=$/);
    payload = randomBytes(3 * 1024 * 1024);
    writeFileSync(join(work, 'Corvane-4.7.0.zip'), zipStored([
      { name: 'README.txt', data: Buffer.from('Corvane 4.7.0') },
      { name: `pkg/${DEB}`, data: payload },
    ]));
    writeFileSync(join(work, 'notes.json'), JSON.stringify({ en: 'Faster screens', de: 'Schnellere Bildschirme' }));
    srv = await startUpdateServer(work);
    execFileSync(SIGN, ['sign', '-key', join(work, 'release.pem'), '-version', '4.7.0', '-url', `${srv.base}/Corvane-4.7.0.zip`,
      '-archive', join(work, 'Corvane-4.7.0.zip'), '-notes', join(work, 'notes.json'), '-out', join(work, 'update.json')]);
    browser = await launchBrowser();
  });

  after(async () => {
    srv?.release();
    await srv?.close();
    await browser?.close();
    await stopAll();
  });

  test('the update is offered in the page language, downloads with progress and runs the installer', async () => {
    const inst = recordingInstaller(tempDir('corvane-inst-'));
    const app = await startCorvane({
      server: 'ws://127.0.0.1:1',
      dataDir: dataDirWithLang('de'),
      env: { HV_UPDATE_URL: `${srv.base}/update.json`, HV_UPDATE_PUBKEY: pub, HV_UPDATE_INSTALLER: inst.path },
    });
    const page = await newPage(browser);
    await page.goto(app.url);
    await page.locator('#updDlg').waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(await text(page, '#updText'), de['upd.text'].replace('{0}', '4.7.0').replace('{1}', '4.6.1'));
    assert.equal(await text(page, '#updNotes'), 'Schnellere Bildschirme');
    assert.equal(await text(page, '#updBadge'), de['upd.badge'].replace('{0}', '4.7.0'));

    await page.locator('#updNow').click();
    // Half the archive has arrived and the rest is held back: the page settles on 49 percent.
    const pct = 49;
    await waitFor(async () => (await text(page, '#updStatus')) === de['upd.downloading'].replace('{0}', String(pct)),
      'the download progress on the page', 15000);
    assert.equal(await page.locator('#updProgress').isVisible(), true);
    assert.equal(await page.locator('#updBar').evaluate((e) => e.style.width), `${pct}%`);
    assert.equal(await page.locator('#updNow').isDisabled(), true);
    assert.equal(existsSync(inst.record), false, 'no installer before the download is complete');

    srv.release();
    await waitFor(() => existsSync(inst.record), 'the installer to be run', 20000);
    const lines = readFileSync(inst.record, 'utf8').trim().split('\n');
    const installer = join(app.dataDir, 'update', DEB);
    assert.deepEqual(readFileSync(installer), payload, 'the installer taken out of the archive');
    if (process.getuid() === 0) {
      // Running as root the program checks the archive again in a private folder of its own and the
      // package tool installs the copy from there.
      const [dir, ...args] = lines;
      assert.match(dir, /^\/var\/tmp\/corvane-install-[A-Za-z0-9]{6}$/);
      assert.deepEqual(args, ['-i', join(dir, DEB)]);
      assert.deepEqual(readFileSync(`${inst.record}.pkg`), payload, 'the private copy holds the signed package');
      assert.equal(existsSync(dir), false, 'the private folder is removed');
    } else {
      // Otherwise the program runs that step through pkexec.
      const archive = join(app.dataDir, 'update', 'update.zip');
      const sha = createHash('sha256').update(readFileSync(join(work, 'Corvane-4.7.0.zip'))).digest('hex');
      assert.deepEqual(lines, [join(app.dataDir, 'update'), realpathSync(join(BIN_DIR, 'corvane')), '--install-update', archive, sha]);
    }

    // After the installation the program starts again (the new version would open its window).
    await waitFor(() => (app.output().match(/Corvane UI: http/g) || []).length === 2, 'the program to start again', 20000);
    const log = readFileSync(join(app.dataDir, 'halvern.log'), 'utf8');
    assert.match(log, /update available: 4\.7\.0/);
    assert.match(log, /installing update 4\.7\.0/);
    assert.equal((log.match(/Corvane 4\.6\.1 starting/g) || []).length, 2);
    assert.deepEqual(page.errors || [], []);
  });

  test('a manifest signed by another key is never offered', async () => {
    const otherDir = tempDir('corvane-other-');
    const otherPub = execFileSync(SIGN, ['keygen', join(otherDir, 'other.pem')], { encoding: 'utf8' }).trim();
    assert.notEqual(otherPub, pub);
    const app = await startCorvane({
      server: 'ws://127.0.0.1:1',
      dataDir: dataDirWithLang('en'),
      env: { HV_UPDATE_URL: `${srv.base}/update.json`, HV_UPDATE_PUBKEY: otherPub },
    });
    const page = await newPage(browser);
    await page.goto(app.url);
    await waitFor(() => /update check: update\.json: bad signature/.test(readFileSync(join(app.dataDir, 'halvern.log'), 'utf8')),
      'the refused check in the log', 15000);
    await page.locator('#statusText').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#updBadge').isVisible(), false);
    assert.equal(await page.locator('#updDlg').isVisible(), false);
    assert.equal(existsSync(join(app.dataDir, 'update')), false, 'nothing was downloaded');
  });
});
