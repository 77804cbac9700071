// Session page: a stream that stops. When frames were flowing (two or more within two seconds) and
// none has come for two seconds, the page asks whether the host still answers ("probe": the bridge
// pings it and says "alive" at the pong); a screen that merely stopped changing sends nothing, and its
// host answers at once. When neither an answer nor a frame comes, the page shows "waiting for the
// remote screen" over the picture until the next frame, or until the bridge reports the link lost
// ("Reconnecting").

import { $, page, send } from './session_state.js';

const QUIET_MS = 2000;  // no frame this long after frames were flowing
const PROBE_MS = 1500;  // and the refresh brought nothing for this long
const KEEP = 8;

let probedAt = 0;     // when the probe was sent; 0: not sent
let probedFor = -1;   // the frame time it was sent after

function flowing(times) {
  const n = times.length;
  return n >= 2 && times[n - 1] - times[n - 2] <= QUIET_MS;
}

function setHint(on) {
  const el = $('stallHint');
  if (el.hidden === !on) return;
  el.hidden = !on;
}

function check() {
  const times = page.frameTimes;
  if (times.length > KEEP) times.splice(0, times.length - KEEP);
  const last = times.length ? times[times.length - 1] : 0;
  if (!page.connected || !last) {
    setHint(false);
    probedAt = 0;
    return;
  }
  if (probedAt && probedFor !== last) {
    // A frame came since the probe: the stream is alive.
    probedAt = 0;
    setHint(false);
  }
  const now = performance.now();
  if (now - last < QUIET_MS) return;
  if (!probedAt) {
    if (!flowing(times) || probedFor === last) return;
    probedAt = now;
    probedFor = last;
    send({ t: 'probe' });
    return;
  }
  if (now - probedAt >= PROBE_MS) setHint(true);
}

// The bridge's answer to a probe: the host is there, its screen did not change.
export function onAlive() {
  if (!probedAt) return;
  probedAt = 0;
  setHint(false);
}

setInterval(check, 200);
