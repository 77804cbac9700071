// Clipboard sync end to end: a host corvane on one private Xvfb display, a viewer corvane on another,
// the session page in Chromium, and xclip as the other programs that copy and paste on each display.
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { stopAll, waitFor } from './harness.mjs';
import { e2eMissing, hostLog, startSession, startXvfb, stopX } from './xsession.mjs';

const LIMIT = 4194304;

function missing() {
  const m = e2eMissing();
  if (m) return m;
  if (spawnSync('sh', ['-c', 'command -v xclip'], { stdio: 'ignore' }).status !== 0) return 'xclip is not installed';
  return false;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Copies text on display with xclip, which stays in the background owning the clipboard until another
// program takes it.
function copy(display, text) {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-i'], {
    input: text, env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'], timeout: 15000,
  });
  if (r.status !== 0) throw new Error(`xclip -i on ${display} failed: ${r.error || r.status}`);
}

// What another program pastes on display (empty when the clipboard holds no text).
function paste(display, target = 'UTF8_STRING') {
  const r = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', target], {
    env: { ...process.env, DISPLAY: display }, encoding: 'utf8', maxBuffer: 64 << 20, timeout: 15000,
  });
  return r.status === 0 ? r.stdout : '';
}

// A text of exactly n bytes of UTF-8 mixing ASCII, accents, CJK and emoji.
function mixed(n, tag) {
  const pieces = [tag, ' é', ' 漢字', ' 🙂', '\n', ' Zürich'];
  const parts = [];
  let len = 0;
  for (let i = 0; len < n - 16; i++) {
    const p = pieces[i % pieces.length];
    parts.push(p);
    len += Buffer.byteLength(p);
  }
  const s = parts.join('') + 'x'.repeat(n - len);
  assert.equal(Buffer.byteLength(s), n);
  return s;
}

describe('clipboard sync between two X displays', { skip: missing() }, () => {
  let hostX;
  let viewerX;
  let s;
  const clipped = () => s.page.frames.filter((f) => f.json?.t === 'clipped').length;
  const viewerLog = () => hostLog(s.viewer.dataDir);

  // Waits until display's clipboard pastes want.
  const arrives = (display, want, what, timeoutMs = 15000) =>
    waitFor(() => paste(display) === want, what, timeoutMs, 200);

  before(async () => {
    hostX = await startXvfb(320, 240);
    viewerX = await startXvfb(320, 240);
    // Text already in either clipboard when the session starts stays where it is.
    copy(hostX.display, 'host text from before');
    copy(viewerX.display, 'viewer text from before');
    s = await startSession(hostX.display, { viewerEnv: { DISPLAY: viewerX.display } });
    await waitFor(() => s.page.frames.some((f) => f.json?.t === 'info'), 'the host\'s info', 20000);
  });

  after(async () => {
    await s?.browser.close();
    await stopAll();
    await stopX();
  });

  test('text in either clipboard before the session stays where it is', async () => {
    await sleep(1500);
    assert.equal(paste(viewerX.display), 'viewer text from before');
    assert.equal(paste(hostX.display), 'host text from before');
    assert.equal(clipped(), 0);
  });

  test('text copied on the viewer can be pasted on the host, and nothing comes back', async () => {
    // The viewer's synchroniser runs before the link; the host's before its first message is read.
    const text = 'Grüße, café — 漢字かな 🙂👍🏽 from the viewer';
    copy(viewerX.display, text);
    await arrives(hostX.display, text, 'the viewer\'s text on the host');
    // The host's program now owns the host's clipboard and answers like one.
    const targets = paste(hostX.display, 'TARGETS');
    for (const t of ['TARGETS', 'UTF8_STRING', 'STRING']) assert.match(targets, new RegExp(`^${t}$`, 'm'));
    assert.equal(paste(viewerX.display), text);
    // An echo from the host would be applied by the viewer and flashed on the page.
    await sleep(1500);
    assert.equal(clipped(), 0);
  });

  test('text copied on the host arrives in the viewer\'s clipboard and the page flashes once', async () => {
    const text = 'Ünïcödé ✓ 中文 😀 from the host';
    copy(hostX.display, text);
    await arrives(viewerX.display, text, 'the host\'s text on the viewer');
    await waitFor(() => clipped() === 1, 'one "clipped" message');
    assert.deepEqual(s.page.frames.find((f) => f.json?.t === 'clipped').json, { t: 'clipped' });
    await sleep(1500);
    assert.equal(clipped(), 1, 'nothing bounced back and forth');
    assert.equal(paste(hostX.display), text);
  });

  test('texts of exactly the limit travel both ways; one byte more is refused', async () => {
    const fromHost = mixed(LIMIT, 'host');
    copy(hostX.display, fromHost);
    await arrives(viewerX.display, fromHost, 'the host\'s 4 MiB text on the viewer', 30000);

    const fromViewer = mixed(LIMIT, 'viewer');
    copy(viewerX.display, fromViewer);
    await arrives(hostX.display, fromViewer, 'the viewer\'s 4 MiB text on the host', 30000);

    const before = hostLog(s.host.dataDir).length;
    copy(hostX.display, mixed(LIMIT + 1, 'big host'));
    await waitFor(() => /4194305 bytes is over the 4194304-byte limit/.test(hostLog(s.host.dataDir).slice(before)),
      'the host to log the refusal', 15000);
    const vBefore = viewerLog().length;
    copy(viewerX.display, mixed(LIMIT + 1, 'big viewer'));
    await waitFor(() => /4194305 bytes is over the 4194304-byte limit/.test(viewerLog().slice(vBefore)),
      'the viewer to log the refusal', 15000);
    await sleep(1000);
    assert.ok(paste(viewerX.display).startsWith('big viewer'), 'the viewer keeps its own text');
    assert.ok(paste(hostX.display).startsWith('big host'), 'the host keeps its own text');

    // Small texts travel again afterwards.
    copy(hostX.display, 'small again');
    await arrives(viewerX.display, 'small again', 'a small text after the refusals');
  });

  test('turning sync off on the page stops both directions; on again sends only later copies', async () => {
    const from = s.page.sent.length;
    await s.page.click('#clipBtn');
    await waitFor(() => s.page.sent.slice(from).some((m) => m.t === 'clipboard' && m.on === false), 'the switch');
    // The host hears of it through the viewer; give the message a moment to arrive.
    await sleep(500);
    const clippedBefore = clipped();
    copy(hostX.display, 'host while off');
    copy(viewerX.display, 'viewer while off');
    await sleep(2000);
    assert.equal(paste(viewerX.display), 'viewer while off');
    assert.equal(paste(hostX.display), 'host while off');
    assert.equal(clipped(), clippedBefore);

    await s.page.click('#clipBtn');
    await waitFor(() => s.page.sent.slice(from).some((m) => m.t === 'clipboard' && m.on === true), 'the switch on');
    await sleep(1500);
    assert.equal(paste(viewerX.display), 'viewer while off', 'what was there while off is not sent');
    assert.equal(paste(hostX.display), 'host while off');

    copy(viewerX.display, 'viewer after on ✓');
    await arrives(hostX.display, 'viewer after on ✓', 'a copy after turning sync on again');
    copy(hostX.display, 'host after on ✓');
    await arrives(viewerX.display, 'host after on ✓', 'a host copy after turning sync on again');
  });
});
