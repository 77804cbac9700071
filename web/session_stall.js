// Session page: a stream that stops. When frames were flowing (two or more within two seconds) and
// none has come for two seconds, the page asks the host for a fresh picture ("refresh"): a screen that
// merely stopped changing answers it at once. When that brings nothing either, the page shows "waiting
// for the remote screen" over the picture until the next frame, or until the bridge reports the link
// lost ("Reconnecting").

import { $, page, send } from './session_state.js';

const QUIET_MS = 2000;  // no frame this long after frames were flowing
const PROBE_MS = 1500;  // and the refresh brought nothing for this long
const KEEP = 8;

let probedAt = 0;     // when the refresh was asked for; 0: not asked
let probedFor = -1;   // the frame time it was asked after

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
    // A frame came since the refresh was asked for: the stream is alive. That frame answered the
    // probe and does not by itself make the stream "flowing" again.
    probedAt = 0;
    probedFor = last;
    setHint(false);
  }
  const now = performance.now();
  if (now - last < QUIET_MS) return;
  if (!probedAt) {
    if (!flowing(times) || probedFor === last) return;
    probedAt = now;
    probedFor = last;
    send({ t: 'refresh' });
    return;
  }
  if (now - probedAt >= PROBE_MS) setHint(true);
}

setInterval(check, 200);
