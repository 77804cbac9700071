// The file panel end to end: a host corvane on a private Xvfb screen, a viewer corvane and the session
// page in Chromium. Files are chosen and moved through the panel itself (path fields, clicks, the send
// and receive buttons, the cancel button) and compared on disk.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { stopAll, tempDir, waitFor } from './harness.mjs';
import { e2eMissing, startSession, startXvfb, stopX } from './xsession.mjs';

const missing = e2eMissing();

function sha(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

describe('the file panel moves files both ways', { skip: missing }, () => {
  let xvfb;
  let s;

  before(async () => {
    xvfb = await startXvfb(800, 600);
    s = await startSession(xvfb.display);
    await waitFor(() => s.page.frames.some((f) => f.json?.t === 'info'), 'the session to start', 30000);
    await s.page.click('#filesBtn');
    await waitFor(async () => (await s.page.locator('#paneLocal .entry').count()) > 0, 'the local top level');
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  // Opens folder dir in a pane by typing it into the path field, and waits for its listing: the field
  // shows the typed text at once, and a test that changes the folder before the listing came would
  // leave the pane on its previous folder.
  async function open(pane, dir) {
    const answer = pane === '#paneRemote' ? 'ls_r' : 'lls_r';
    const from = s.page.frames.length;
    await s.page.fill(`${pane} .pane-path`, dir);
    await s.page.press(`${pane} .pane-path`, 'Enter');
    await waitFor(() => s.page.frames.slice(from).some((f) => f.json?.t === answer && f.json.listing?.path === dir),
      `${pane} to list ${dir}`);
    await waitFor(async () => (await s.page.inputValue(`${pane} .pane-path`)) === dir, `${pane} to show ${dir}`);
  }
  // A finished transfer reloads its destination pane 300 ms later; waits for that reload's answer, so
  // that it cannot land on a pane the next step has just opened elsewhere (and clear its selection).
  async function reloaded(kind) {
    const done = s.page.frames.filter((f) => f.json?.t === 'progress' && f.json.done).at(-1);
    const req = await waitFor(() => s.page.sent.find((m) => m.at >= done.at && m.t === kind)?.req, `the ${kind} reload`);
    await waitFor(() => s.page.frames.some((f) => f.json?.t === kind + '_r' && f.json.req === req), `the ${kind} reload answer`);
  }
  // Clicks a row and waits until it shows as selected.
  async function select(pane, name, modifiers = []) {
    await row(pane, name).click({ modifiers });
    await waitFor(async () => /\bsel\b/.test(await row(pane, name).getAttribute('class')), `${name} to be selected`);
  }
  const row = (pane, name) => s.page.locator(`${pane} .entry`, { has: s.page.locator('.entry-name', { hasText: name }) });
  const topRow = () => s.page.locator('#transfers .xfer').first();

  test('send a folder tree to the remote computer', async () => {
    const src = tempDir('corvane-panel-src-');
    fs.mkdirSync(path.join(src, 'Album/inner/empty'), { recursive: true });
    fs.writeFileSync(path.join(src, 'Album/inner/photo.raw'), crypto.randomBytes(3 << 20));
    fs.writeFileSync(path.join(src, 'Album/list.txt'), 'one\ntwo\n');
    fs.writeFileSync(path.join(src, 'other.txt'), 'not chosen');
    const dest = tempDir('corvane-panel-dest-');
    fs.mkdirSync(path.join(dest, 'Album'));

    await open('#paneLocal', src);
    await open('#paneRemote', dest);
    await select('#paneLocal', 'Album');
    await s.page.click('#sendBtn');
    await waitFor(async () => /\bdone\b/.test(await topRow().getAttribute('class')), 'the upload row to finish', 60000);
    await reloaded('ls');
    assert.equal(await topRow().locator('.xfer-name').textContent(), '⬆ Album');
    assert.match(await topRow().locator('.xfer-status').textContent(), /^Done · 3\.0 MB$/);
    assert.equal(sha(path.join(dest, 'Album (1)/inner/photo.raw')), sha(path.join(src, 'Album/inner/photo.raw')));
    assert.equal(fs.readFileSync(path.join(dest, 'Album (1)/list.txt'), 'utf8'), 'one\ntwo\n');
    assert.ok(fs.statSync(path.join(dest, 'Album (1)/inner/empty')).isDirectory());
    assert.equal(fs.existsSync(path.join(dest, 'Album (1)/other.txt')), false);
    // The remote pane is reloaded and shows the new folder.
    await waitFor(async () => (await row('#paneRemote', 'Album (1)').count()) === 1, 'the remote pane to show Album (1)');
  });

  test('receive two selected files from the remote computer', async () => {
    const src = tempDir('corvane-panel-rsrc-');
    fs.writeFileSync(path.join(src, 'a.bin'), crypto.randomBytes(1 << 20));
    fs.writeFileSync(path.join(src, 'b.txt'), 'bee');
    fs.writeFileSync(path.join(src, 'c.txt'), 'not chosen');
    const dest = tempDir('corvane-panel-rdest-');
    fs.writeFileSync(path.join(dest, 'b.txt'), 'local b');

    await open('#paneRemote', src);
    await open('#paneLocal', dest);
    await select('#paneRemote', 'a.bin');
    await select('#paneRemote', 'b.txt', ['Control']);
    await s.page.click('#recvBtn');
    await waitFor(async () => /\bdone\b/.test(await topRow().getAttribute('class')), 'the download row to finish', 60000);
    await reloaded('lls');
    assert.equal(await topRow().locator('.xfer-name').textContent(), '⬇ a.bin and 1 more');
    assert.deepEqual(fs.readdirSync(dest).sort(), ['a.bin', 'b (1).txt', 'b.txt']);
    assert.equal(sha(path.join(dest, 'a.bin')), sha(path.join(src, 'a.bin')));
    assert.equal(fs.readFileSync(path.join(dest, 'b (1).txt'), 'utf8'), 'bee');
    assert.equal(fs.readFileSync(path.join(dest, 'b.txt'), 'utf8'), 'local b');
  });

  test('the cancel button stops a download and the row shows the catalogue text', async () => {
    const src = tempDir('corvane-panel-csrc-');
    fs.writeFileSync(path.join(src, 'huge.bin'), '');
    fs.truncateSync(path.join(src, 'huge.bin'), 4096 * 1048576);
    const dest = tempDir('corvane-panel-cdest-');
    await open('#paneRemote', src);
    await open('#paneLocal', dest);
    await select('#paneRemote', 'huge.bin');
    await s.page.click('#recvBtn');
    await waitFor(() => fs.readdirSync(dest).some((n) => n.endsWith('.hvpart')), 'the download to begin', 30000, 5);
    await topRow().locator('.xfer-cancel').click();
    await waitFor(async () => /\bfailed\b/.test(await topRow().getAttribute('class')), 'the row to fail', 15000);
    await reloaded('lls');
    assert.equal(await topRow().locator('.xfer-status').textContent(), 'Cancelled');
    assert.deepEqual(fs.readdirSync(dest), []);
  });

  test('an upload into a folder that is gone shows the system\'s error in its row', async () => {
    const src = tempDir('corvane-panel-esrc-');
    fs.writeFileSync(path.join(src, 'x.txt'), 'x');
    const dest = tempDir('corvane-panel-edest-');
    await open('#paneLocal', src);
    await open('#paneRemote', dest);
    fs.rmSync(dest, { recursive: true });
    await select('#paneLocal', 'x.txt');
    await s.page.click('#sendBtn');
    await waitFor(async () => /\bfailed\b/.test(await topRow().getAttribute('class')), 'the row to fail', 15000);
    const fx = s.page.frames.filter((f) => f.json?.t === 'progress').slice(-4).map((f) => JSON.stringify(f.json));
    assert.equal(await topRow().locator('.xfer-status').textContent(), 'No such file or directory', fx.join('\n'));
    assert.equal(s.page.errors, undefined);
  });
});
