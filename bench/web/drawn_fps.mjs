// Frames drawn by the session page while the whole host screen keeps changing, H.264 against JPEG tiles
// side by side in one run.
//
// Run by hand (not part of the tests), after building the programs:
//
//   cd /work/main && nice cmake --build build -j 2 --target corvane corvane-rendezvous corvane-xprobe
//   node bench/web/drawn_fps.mjs [--seconds 10] [--fps 60] [--quality-preset N] [--p2p] [--codec jpeg|h264|adaptive|both|all]
//                                [--scenes scroll,small,still] [--web DIR] [--sample-every MS]
//
// --codec: "h264" keeps the session on H.264 (HV_CODEC=h264), "adaptive" lets the host switch between
// JPEG tiles and H.264 by the changed area; "both" runs JPEG and H.264, "all" JPEG, H.264 and adaptive.
//
// Scenes: "scroll" animates the whole screen at --fps; "small" only the time code and a 200 x 100 area
// below it at --fps (typing, a cursor, a clock); "still" the same small area once a second. Each scene
// runs with each codec. The host writes a frame trace (CORVANE_FRAME_TRACE) into a temporary file, and
// the run prints where each picture's time went: round begun -> captured -> encoded -> sent by the host
// -> received by the page (through the relay and the viewer; the page's socket as the browser reports
// it to this script over its DevTools protocol) -> acknowledged (decoded and drawn), as medians.
//
// It also follows each picture the whole way, from the probe's paint to the moment the page's canvas
// showed it: the probe notes every paint (CORVANE_PAINT_TRACE), the rendezvous server's relay and the
// viewer's bridge write frame traces of their own, and a script installed before the page's own notes,
// with the page's fine clock, when each frame's last message arrived, when the screen canvas was first
// drawn on after it and when the ack left. The "path" line gives the median of every step over the
// pictures the sampler saw (matched by their time code), and "the sampler's own delay" the mean wait
// from a change of the canvas to the sampler's next reading, which the glass-to-glass figure includes.
// DRAWN_PATH_DUMP=<file> appends every followed picture's steps to that file as JSON lines.
//
// For each codec (by default JPEG first, then H.264) it starts a private 1920 x 1080 Xvfb screen with
// corvane-xprobe animating full-screen content on it (a moving gradient, a band of fine texture and
// bright bars, so every tile changes every frame), the rendezvous server, a host corvane on that screen
// (with the codec library for H.264, without it for JPEG), a viewer corvane and the session page in
// headless Chromium, which reports H.264 support as the browser has it. After a warm-up of 2 s it counts,
// for --seconds, the frames the page reports as drawn (the "ack" messages it sends), the picture bytes it
// receives (kinds 2, 3, 4 and 6, kind byte included) and the CPU time of the host corvane, the viewer
// corvane and the browser's processes, then stops everything and moves on to the next codec. It prints
// one block per codec and a table side by side. --quality-preset picks an entry of the page's quality
// menu by position (0-based); without it the session keeps its starting preset. --p2p allows the direct
// link; by default the session goes through the relay. --web DIR serves the page's scripts and style
// sheets from DIR instead of the program's embedded copy, so that two versions of the page can be
// compared on the same programs (the HTML stays the program's: a document the browser did not get from
// the loopback address may not open the loopback session socket). Glass-to-glass latency comes from the time code
// the probe paints into every animated frame, read back from the page's canvas. Needs Xvfb and /usr/bin/chromium; everything it
// starts is stopped on every way out.

import { appendFileSync, existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { stopAll, waitFor } from '../../tests/browser/harness.mjs';
import {
  canvasSize, e2eMissing, jpegFrames, startProbe, startSession, startXvfb, stopX,
} from '../../tests/browser/xsession.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i < 0) return fallback;
  if (typeof fallback === 'boolean') return true;
  const v = Number(process.argv[i + 1]);
  if (!Number.isFinite(v)) throw new Error(`--${name} needs a number`);
  return v;
}

const seconds = option('seconds', 10);
const fps = option('fps', 60);
const preset = option('quality-preset', -1);
const p2p = option('p2p', false);
const sampleEvery = option('sample-every', 4);
const codecArg = (() => {
  const i = process.argv.indexOf('--codec');
  return i < 0 ? 'both' : process.argv[i + 1];
})();
if (!['jpeg', 'h264', 'adaptive', 'both', 'all'].includes(codecArg)) {
  throw new Error('--codec takes jpeg, h264, adaptive, both or all');
}
const SCENES = {
  scroll: () => `animate ${fps}`,
  small: () => `animate ${fps} 200 100`,
  still: () => 'animate 1 200 100',
};
const sceneArg = (() => {
  const i = process.argv.indexOf('--scenes');
  return (i < 0 ? 'scroll,small,still' : process.argv[i + 1] ?? '').split(',').filter(Boolean);
})();
for (const sc of sceneArg) if (!SCENES[sc]) throw new Error(`--scenes takes ${Object.keys(SCENES).join(', ')}`);
const webDir = (() => {
  const i = process.argv.indexOf('--web');
  if (i < 0) return '';
  const dir = process.argv[i + 1] ?? '';
  if (!existsSync(join(dir, 'session.html'))) throw new Error('--web needs a folder with session.html');
  return dir;
})();
const W = 1920;
const H = 1080;
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// With --web: the page's scripts and style sheets come from that folder; everything else goes to the
// program.
const PAGE_TYPES = { '.js': 'text/javascript', '.css': 'text/css' };
async function pageFilesFrom(page) {
  await page.route(/\.(js|css)(\?|$)/, (r) => {
    const path = normalize(new URL(r.request().url()).pathname).replace(/^(\.\.[/\\])+/, '');
    const file = join(webDir, path);
    if (!existsSync(file)) return r.continue();
    return r.fulfill({ contentType: PAGE_TYPES[extname(file)], body: readFileSync(file) });
  });
}

// /proc/<pid>/stat: [parent pid, command name, utime + stime in ticks].
function procStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const name = text.slice(text.indexOf('(') + 1, close);
    const f = text.slice(close + 2).split(' ');
    return { ppid: Number(f[1]), name, ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}

// CPU ticks used so far by the browser: every process below this one whose name says chromium.
function browserTicks() {
  const all = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const st = procStat(d);
    if (st) all.set(Number(d), st);
  }
  const mine = (pid) => {
    for (let p = pid, n = 0; p > 1 && n < 64; p = all.get(p)?.ppid ?? 0, n++) if (p === process.pid) return true;
    return false;
  };
  let ticks = 0;
  for (const [pid, st] of all) if (/chrom/i.test(st.name) && mine(pid)) ticks += st.ticks;
  return ticks;
}

// CPU ticks of every thread of the browser's processes: Map "<pid>/<tid>" -> { key, ticks }, with key
// "<process type>/<thread name>" (digits in thread names dropped, so a pool counts as one).
function browserThreadTicks() {
  const out = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const st = procStat(d);
    if (!st || !/chrom/i.test(st.name)) continue;
    let type = 'browser';
    try {
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8');
      const m = cmd.match(/--type=([a-z-]+)/);
      if (m) type = m[1];
      if (/--utility-sub-type=network/.test(cmd)) type = 'network';
    } catch { continue; }
    let tasks = [];
    try { tasks = readdirSync(`/proc/${d}/task`); } catch { continue; }
    for (const t of tasks) {
      const ts = procStat(`${d}/task/${t}`);
      if (ts) out.set(`${d}/${t}`, { key: `${type}/${ts.name.replace(/[0-9]+/g, '').trim()}`, ticks: ts.ticks });
    }
  }
  return out;
}

// Cores per thread key between two browserThreadTicks(); threads that ended in between are missing.
function threadCores(before, after, seconds) {
  const by = new Map();
  for (const [id, t] of after) by.set(t.key, (by.get(t.key) ?? 0) + t.ticks - (before.get(id)?.ticks ?? 0));
  return [...by].map(([k, v]) => [k, v / TICKS / seconds]).filter(([, v]) => v >= 0.01).sort((a, b) => b[1] - a[1]);
}

function cpuNow(s) {
  return {
    host: procStat(s.host.proc.pid)?.ticks ?? 0,
    viewer: procStat(s.viewer.proc.pid)?.ticks ?? 0,
    page: browserTicks(),
    threads: browserThreadTicks(),
  };
}

// Starts sampling what the page shows for the probe's time code (24 squares of 32 x 32 at the top left,
// milliseconds modulo 2^24, most significant first) and notes, for each new code, how old it is. The
// canvas is read every everyMs milliseconds (--sample-every, 4 by default); the video that shows H.264 pictures over it (where the browser
// has one) is read at each picture it presents. The page and the probe share the machine's clock.
async function startLatencySampler(page, everyMs) {
  await page.evaluate((every) => {
    const c = document.getElementById('screen');
    const g = c.getContext('2d');
    const v = document.getElementById('screenVideo');
    window.__lat = [];
    window.__seen = [];   // [code, when first seen (ms, fractional)]
    window.__ticks = [];  // when the canvas was read
    window.__latOn = true;
    let last = -1;
    const now = () => performance.timeOrigin + performance.now();
    // bright(bit): whether square number bit is white.
    const note = (bright) => {
      let code = 0;
      for (let bit = 0; bit < 24; bit++) code = code * 2 + (bright(bit) ? 1 : 0);
      if (code === last) return;
      last = code;
      const at = now();
      const age = ((Date.now() & 0xFFFFFF) - code + 0x1000000) % 0x1000000;
      if (age < 10000) {
        window.__lat.push(age);
        window.__seen.push([code, at]);
      }
    };
    const videoShows = () => v && !v.hidden && v.videoWidth >= 768;
    window.__latTimer = setInterval(() => {
      if (videoShows() || c.width < 768 || c.height < 32) return;
      window.__ticks.push(now());
      const row = g.getImageData(0, 16, 768, 1).data;
      note((bit) => {
        const i = (bit * 32 + 16) * 4;
        return row[i] + row[i + 1] + row[i + 2] > 384;
      });
    }, every);
    // From the video, the luma of the squares' rows is copied out of the presented picture as the
    // decoder made it: converting the whole picture to RGB for each reading would cost the page more
    // than showing it.
    if (v && v.requestVideoFrameCallback) {
      const rect = { x: 0, y: 16, width: 768, height: 2 };
      let buf = null;
      const onPicture = async () => {
        if (!window.__latOn) return;
        if (videoShows()) {
          const f = new VideoFrame(v);
          try {
            buf = buf || new Uint8Array(f.allocationSize({ rect }));
            await f.copyTo(buf, { rect });
            note((bit) => buf[bit * 32 + 16] > 128);
          } catch (e) { /* a picture that could not be read is skipped */ } finally {
            f.close();
          }
        }
        v.requestVideoFrameCallback(onPicture);
      };
      v.requestVideoFrameCallback(onPicture);
    }
  }, everyMs);
}

async function takeLatencies(page) {
  return page.evaluate(() => {
    clearInterval(window.__latTimer);
    window.__latOn = false;
    return { lat: window.__lat.slice(), seen: window.__seen.slice(), ticks: window.__ticks.slice(), page: window.__pt };
  });
}

// Installed before the page's own scripts: notes, in the page, when each frame's last message arrives
// (frame end, H.264 frame), when the screen canvas is drawn on, and when each ack leaves, with the
// page's fine clock (ms since the epoch, fractional). The page's socket listener comes after this one.
function tracePage() {
  const now = () => performance.timeOrigin + performance.now();
  const pt = { msg: [], draw: [], ack: [] };
  window.__pt = pt;
  const Orig = window.WebSocket;
  window.WebSocket = class extends Orig {
    constructor(...a) {
      super(...a);
      if (!String(a[0]).includes('/ws/view')) return;
      this.addEventListener('message', (ev) => {
        if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength < 5) return;
        const dv = new DataView(ev.data);
        const kind = dv.getUint8(0);
        if (kind === 4) pt.msg.push([dv.getUint32(1), now()]);
        else if (kind === 6 && ev.data.byteLength >= 6) pt.msg.push([dv.getUint32(2), now()]);
      });
    }
    send(d) {
      if (typeof d === 'string' && d.includes('"ack"')) {
        try { pt.ack.push([JSON.parse(d).seq, now()]); } catch { /* not ours */ }
      }
      return super.send(d);
    }
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...a) {
    if (this.canvas.id === 'screen') pt.draw.push(now());
    return draw.apply(this, a);
  };
}

// Lines "<number> <stage> <us>" of a frame trace: Map number -> { stage: ms }.
function readStages(path) {
  const by = new Map();
  let text = '';
  try { text = readFileSync(path, 'utf8'); } catch { return by; }
  for (const line of text.split('\n')) {
    const [n, stage, us] = line.split(' ');
    if (!stage) continue;
    if (!by.has(Number(n))) by.set(Number(n), {});
    by.get(Number(n))[stage] = Number(us) / 1000;
  }
  return by;
}

// The probe's paint trace: [{ code, taken, flushed }] in ms, in painting order.
function readPaints(path) {
  let text = '';
  try { text = readFileSync(path, 'utf8'); } catch { return []; }
  return text.split('\n').filter(Boolean).map((l) => {
    const [code, taken, flushed] = l.split(' ').map(Number);
    return { code, taken: taken / 1000, flushed: flushed / 1000 };
  });
}

// The last element of sorted (ascending by key(x)) with key <= t, or undefined.
function lastAtOrBefore(sorted, key, t) {
  let lo = 0, hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (key(sorted[mid]) <= t) lo = mid + 1; else hi = mid;
  }
  return lo > 0 ? sorted[lo - 1] : undefined;
}

const PATH_STEPS = ['painted>begun', 'begun>captured', 'captured>encoded', 'encoded>sent', 'sent>relay',
  'relay>bridge', 'bridge>socket', 'socket>page', 'page>drawn', 'drawn>ack', 'ack>seen', 'painted>seen'];

// Each picture followed from the probe's paint to the moment the sampler saw it: the medians of every
// step in ms, over the pictures seen whose every mark is known. "painted" is the probe's flush of the
// picture to the X server; a round may begin before that (the damage wait ended on an earlier change),
// so painted>begun can be negative for some pictures.
function pathSplit({ paints, host, relay, bridge, page, seen }) {
  const steps = Object.fromEntries(PATH_STEPS.map((k) => [k, []]));
  const paintByCode = new Map(paints.map((p) => [p.code, p]));
  const relayIn = [...relay.values()].filter((r) => r['relay-in'] !== undefined).sort((a, b) => a['relay-in'] - b['relay-in']);
  const pageMsg = new Map(page.msg.map(([seq, at]) => [seq, at]));
  const ack = new Map();
  for (const [seq, at] of page.ack) if (!ack.has(seq)) ack.set(seq, at);
  const draws = page.draw.slice().sort((a, b) => a - b);
  // Frames in order of capture, to find the one that took a paint.
  const frames = [...host.entries()].filter(([, t]) => t.captured !== undefined).sort((a, b) => a[1].captured - b[1].captured);
  for (const [code, seenAt] of seen) {
    const p = paintByCode.get(code);
    if (!p) continue;
    // The first frame captured after the paint was flushed carries it (or a later paint, then the
    // code would differ).
    let lo = 0, hi = frames.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (frames[mid][1].captured < p.flushed) lo = mid + 1; else hi = mid; }
    if (lo >= frames.length) continue;
    const [seq, h] = frames[lo];
    // Programs without the bridge's and the relay's marks leave those steps out.
    const b = bridge.get(seq) ?? {};
    const msgAt = pageMsg.get(seq);
    const ackAt = ack.get(seq);
    if (msgAt === undefined || ackAt === undefined || h.sent === undefined) continue;
    const r = b['bridge-in'] === undefined ? {} : lastAtOrBefore(relayIn, (x) => x['relay-in'], b['bridge-in']) ?? {};
    // The canvas's last drawing before the ack, when it came after the frame arrived (H.264 pictures
    // shown by the video element draw nothing on it).
    const lastDraw = lastAtOrBefore(draws, (x) => x, ackAt);
    const drawnAt = lastDraw !== undefined && lastDraw >= msgAt ? lastDraw : NaN;
    const v = {
      'painted>begun': h.change - p.flushed, 'begun>captured': h.captured - h.change, 'captured>encoded': h.encoded - h.captured,
      'encoded>sent': h.sent - h.encoded, 'sent>relay': r['relay-in'] - h.sent, 'relay>bridge': b['bridge-in'] - r['relay-in'],
      'bridge>socket': b['bridge-out'] - b['bridge-in'], 'socket>page': msgAt - b['bridge-out'], 'page>drawn': drawnAt - msgAt,
      'drawn>ack': ackAt - drawnAt, 'ack>seen': seenAt - ackAt, 'painted>seen': seenAt - p.flushed,
    };
    for (const k of PATH_STEPS) if (Number.isFinite(v[k])) steps[k].push(v[k]);
    if (process.env.DRAWN_PATH_DUMP) appendFileSync(process.env.DRAWN_PATH_DUMP, JSON.stringify({ seq, ...v }) + '\n');
  }
  const out = {};
  for (const [k, v] of Object.entries(steps)) out[k] = percentile(v.sort((a, b) => a - b), 0.5);
  out.n = steps['painted>seen'].length;
  out.sources = `paints ${paints.length}, host ${host.size}, relay ${relay.size}, bridge ${bridge.size}, ` +
    `page messages ${page.msg.length}, draws ${page.draw.length}, acks ${page.ack.length}, seen ${seen.length}`;
  return out;
}

// The sampler's own delay: for a change at a random moment, the mean wait for the next canvas read
// (E[gap^2] / 2 E[gap]), in ms.
function samplerFloor(ticks) {
  let s1 = 0, s2 = 0;
  for (let i = 1; i < ticks.length; i++) {
    const g = ticks[i] - ticks[i - 1];
    s1 += g;
    s2 += g * g;
  }
  return s1 > 0 ? s2 / (2 * s1) : NaN;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

// The host's frame trace: Map seq -> { change, captured, encoded, sent } in milliseconds (wall clock).
function readTrace(path) {
  const bySeq = new Map();
  let text = '';
  try { text = readFileSync(path, 'utf8'); } catch { return bySeq; }
  for (const line of text.split('\n')) {
    const [seq, stage, us] = line.split(' ');
    if (!stage) continue;
    if (!bySeq.has(Number(seq))) bySeq.set(Number(seq), {});
    bySeq.get(Number(seq))[stage] = Number(us) / 1000;
  }
  return bySeq;
}

// Where the time of the measured pictures went: medians of each step, in ms.
function timeSplit(trace, window, acks) {
  const received = new Map();
  for (const f of window) {
    if (f.kind === 4 && f.body.length >= 4) received.set(f.body.readUInt32BE(0), f.at);
    if (f.kind === 6 && f.body.length >= 5) received.set(f.body.readUInt32BE(1), f.at);
  }
  const acked = new Map();
  for (const a of acks) if (!acked.has(a.seq)) acked.set(a.seq, a.at);
  const steps = { 'begun>captured': [], 'captured>encoded': [], 'encoded>sent': [], 'sent>page': [], 'page>ack': [],
    'begun>ack': [] };
  for (const [seq, at] of received) {
    const t = trace.get(seq);
    const ack = acked.get(seq);
    if (!t || ack === undefined) continue;
    steps['begun>captured'].push(t.captured - t.change);
    steps['captured>encoded'].push(t.encoded - t.captured);
    steps['encoded>sent'].push(t.sent - t.encoded);
    steps['sent>page'].push(at - t.sent);
    steps['page>ack'].push(ack - at);
    steps['begun>ack'].push(ack - t.change);
  }
  const out = {};
  for (const [k, v] of Object.entries(steps)) out[k] = percentile(v.sort((a, b) => a - b), 0.5);
  out.n = steps['begun>ack'].length;
  return out;
}

async function measure(codec, scene) {
  const traceFile = (who) => join(tmpdir(), `perf-drawn-${who}-${process.pid}-${scene}-${codec}.txt`);
  const tracePath = traceFile('host');
  const paths = { host: tracePath, relay: traceFile('relay'), bridge: traceFile('viewer'), paints: traceFile('probe') };
  for (const f of Object.values(paths)) rmSync(f, { force: true });
  const xvfb = await startXvfb(W, H);
  const probe = await startProbe(xvfb.display, undefined, { env: { CORVANE_PAINT_TRACE: paths.paints } });
  const s = await startSession(xvfb.display, {
    p2p, hostEnv: {
      HV_NO_H264: codec === 'jpeg' ? '1' : '', HV_CODEC: codec === 'h264' ? 'h264' : 'adaptive',
      CORVANE_FRAME_TRACE: tracePath,
    },
    viewerEnv: { CORVANE_FRAME_TRACE: paths.bridge },
    rdvEnv: { CORVANE_FRAME_TRACE: paths.relay },
    setup: async (page) => {
      await page.addInitScript(tracePage);
      if (webDir) await pageFilesFrom(page);
    },
  });
  try {
    await waitFor(async () => {
      const [w, h] = await canvasSize(s.page);
      return w === W && h === H;
    }, `the canvas to show the ${W} x ${H} screen`, 30000);
    if (preset >= 0) await s.page.selectOption('#qualitySel', { index: preset });
    await probe.cmd(SCENES[scene]());
    const tAnim = Date.now();
    await sleep(2000);

    await startLatencySampler(s.page, sampleEvery);
    const f0 = s.page.frames.length;
    const a0 = s.page.sent.length;
    const c0 = cpuNow(s);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const t1 = Date.now();
    const c1 = cpuNow(s);
    const taken = await takeLatencies(s.page);
    const lat = taken.lat.sort((a, b) => a - b);
    const f1 = s.page.frames.length;
    const a1 = s.page.sent.length;
    const p0 = probe.lines.length;
    // On a loaded machine the probe may answer late; its paint count is only informative.
    await probe.cmd('animate 0').catch(() => {});
    const painted = Number(probe.lines.slice(p0).find((l) => l.startsWith('frames '))?.slice(7));
    const paintedFor = (Date.now() - tAnim) / 1000;

    const elapsed = (t1 - t0) / 1000;
    const acks = s.page.sent.slice(a0, a1).filter((m) => m.t === 'ack').length;
    const window = s.page.frames.slice(f0, f1);
    const pictureBytes = window.filter((f) => f.kind === 2 || f.kind === 3 || f.kind === 4 || f.kind === 6)
      .reduce((n, f) => n + f.body.length + 1, 0);
    const frames = jpegFrames(window);
    const units = window.filter((f) => f.kind === 6).length;
    const tiles = frames.reduce((n, f) => n + f.tiles.length, 0);
    const got = s.page.frames.filter((f) => f.json?.t === 'codec').map((f) => f.json.codec).join(' then ') || '?';
    const mode = s.page.frames.find((f) => f.json?.t === 'mode')?.json.mode ?? '?';
    const quality = preset >= 0 ? await s.page.locator('#qualitySel option:checked').textContent() : 'start preset';
    const stats = await s.page.locator('#stats').textContent().catch(() => '');
    const cores = (k) => (c1[k] - c0[k]) / TICKS / elapsed;
    const split = timeSplit(readTrace(tracePath), window, s.page.sent.slice(a0, a1).filter((m) => m.t === 'ack'));
    const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
    const path = pathSplit({
      paints: readPaints(paths.paints), host: readStages(paths.host), relay: readStages(paths.relay),
      bridge: readStages(paths.bridge), page: taken.page, seen: taken.seen,
    });
    const floor = samplerFloor(taken.ticks);

    console.log(`--- ${scene} / ${codec}: screen ${W}x${H}, probe: ${SCENES[scene]()}, codec ${got}, ${mode}, quality ${quality}` +
      (webDir ? `, page from ${webDir}` : ''));
    console.log(`measured ${elapsed.toFixed(2)} s; the probe painted ${(painted / paintedFor).toFixed(1)} frames/s`);
    console.log(`frames drawn (acks):      ${acks}  = ${(acks / elapsed).toFixed(1)} fps`);
    const perFrame = (n) => n / Math.max(1, frames.length + units);
    if (frames.length) console.log(`complete JPEG frames:     ${frames.length}  (${(tiles / frames.length).toFixed(1)} tiles each)`);
    if (units) console.log(`H.264 units received:     ${units}`);
    console.log(`picture bytes received:   ${pictureBytes}  = ${(pictureBytes * 8 / elapsed / 1e6).toFixed(2)} Mbit/s`);
    console.log(`bytes per frame:          ${Math.round(perFrame(pictureBytes))}`);
    console.log(`CPU (cores):              host ${cores('host').toFixed(2)}, viewer ${cores('viewer').toFixed(2)}, page ${cores('page').toFixed(2)}`);
    const byThread = threadCores(c0.threads, c1.threads, elapsed).slice(0, 8);
    console.log(`page CPU by thread:       ${byThread.map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ')}`);
    console.log(`glass-to-glass latency:   median ${percentile(lat, 0.5)} ms, 95th percentile ${percentile(lat, 0.95)} ms (${lat.length} pictures)`);
    console.log(`time split (median ms, ${split.n} pictures): ` +
      Object.entries(split).filter(([k]) => k !== 'n').map(([k, v]) => `${k} ${ms(v)}`).join(', '));
    console.log(`path (median ms, ${path.n} pictures seen; ${path.sources}): ` +
      PATH_STEPS.map((k) => `${k} ${ms(path[k])}`).join(', '));
    console.log(`the sampler's own delay:  ${ms(floor)} ms on average (canvas read every ` +
      `${ms((taken.ticks.at(-1) - taken.ticks[0]) / Math.max(1, taken.ticks.length - 1))} ms)`);
    console.log(`page statistics text:     ${stats}`);
    return {
      scene, split, path, floor,
      codec: codec === 'adaptive' ? `adaptive: ${got}` : got, fps: acks / elapsed, mbps: pictureBytes * 8 / elapsed / 1e6,
      host: cores('host'), viewer: cores('viewer'), page: cores('page'),
      p50: percentile(lat, 0.5), p95: percentile(lat, 0.95),
    };
  } finally {
    await s.browser.close().catch(() => {});
    await stopAll();
    await stopX();
    for (const f of Object.values(paths)) rmSync(f, { force: true });
  }
}

async function main() {
  const missing = e2eMissing();
  if (missing) throw new Error(missing);
  const codecs = codecArg === 'both' ? ['jpeg', 'h264'] : codecArg === 'all' ? ['jpeg', 'h264', 'adaptive'] : [codecArg];
  const rows = [];
  for (const sc of sceneArg) for (const c of codecs) rows.push(await measure(c, sc));
  if (rows.length > 1) {
    console.log('\nscene   codec                    frames/s   Mbit/s   host cores   viewer cores   page cores   latency p50/p95 ms');
    for (const r of rows) {
      console.log(`${r.scene.padEnd(7)} ${r.codec.padEnd(24)} ${r.fps.toFixed(1).padStart(8)} ${r.mbps.toFixed(2).padStart(8)} ` +
        `${r.host.toFixed(2).padStart(12)} ${r.viewer.toFixed(2).padStart(14)} ${r.page.toFixed(2).padStart(12)}` +
        `   ${r.p50}/${r.p95}`);
    }
    const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-').padStart(9);
    console.log('\nscene   codec                   begun>cap  cap>enc  enc>sent  sent>page  page>ack  begun>ack (median ms)');
    for (const r of rows) {
      const t = r.split;
      console.log(`${r.scene.padEnd(7)} ${r.codec.padEnd(24)}${f(t['begun>captured'])}${f(t['captured>encoded'])}` +
        `${f(t['encoded>sent'])}${f(t['sent>page'])}${f(t['page>ack'])}${f(t['begun>ack'])}`);
    }
    const short = { 'painted>begun': 'pnt>bgn', 'begun>captured': 'bgn>cap', 'captured>encoded': 'cap>enc',
      'encoded>sent': 'enc>snt', 'sent>relay': 'snt>rly', 'relay>bridge': 'rly>brg', 'bridge>socket': 'brg>sck',
      'socket>page': 'sck>pg', 'page>drawn': 'pg>drw', 'drawn>ack': 'drw>ack', 'ack>seen': 'ack>see', 'painted>seen': 'pnt>see' };
    console.log('\nscene   codec                   ' + PATH_STEPS.map((k) => short[k].padStart(8)).join('') + '  sampler  (median ms)');
    const g = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-').padStart(8);
    for (const r of rows) {
      console.log(`${r.scene.padEnd(7)} ${r.codec.padEnd(24)}` + PATH_STEPS.map((k) => g(r.path[k])).join('') + g(r.floor));
    }
  }
}

let code = 0;
process.once('SIGINT', async () => {
  await stopAll();
  await stopX();
  process.exit(130);
});
try {
  await main();
} catch (e) {
  console.error(e.stack || String(e));
  code = 1;
} finally {
  await stopAll();
  await stopX();
}
process.exit(code);
