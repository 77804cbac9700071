// H.264 for the session page: kind-6 messages decoded with the browser's VideoDecoder (WebCodecs) and
// drawn onto the page's canvas. session_screen.js makes one decoder controller with create() and
// hands it every kind-6 message; this file keeps the decoder, its size, the last video sequence number
// and whether a key frame is awaited.
//
// Flow control: every unit is acknowledged exactly once, either when its picture has been drawn or, when
// it cannot be decoded, at once together with a "keyframe" request, so the host's credit window never
// waits on a unit the page gave up.

// Constrained Baseline, level 5.1: pictures up to 4K.
const CODEC = 'avc1.42E033';

// Whether this browser decodes H.264 with low latency; any failure of the test counts as no.
export async function supported() {
  try {
    if (typeof VideoDecoder === 'undefined' || typeof EncodedVideoChunk === 'undefined') return false;
    const r = await VideoDecoder.isConfigSupported({ codec: CODEC, optimizeForLatency: true });
    return !!(r && r.supported);
  } catch (e) {
    return false;
  }
}

// hooks: send(msg) sends JSON to the host; fitCanvas(w, h) sizes the canvas (and redoes the layout);
// show(frame) shows a VideoFrame at the top left and takes it (closes it), returning a promise or nothing
// when done; frameShown() counts a shown frame.
export function create(hooks) {
  const st = {
    decoder: null,
    w: 0,
    h: 0,
    lastSeq: 0,
    awaitKey: false,
    errors: 0,  // decoder failures since the last decoded picture
  };

  function close() {
    const d = st.decoder;
    st.decoder = null;
    st.w = 0;
    st.h = 0;
    if (d && d.state !== 'closed') {
      try { d.close(); } catch (e) { /* already closed */ }
    }
  }

  function askForKey() {
    if (!st.awaitKey) {
      st.awaitKey = true;
      hooks.send({ t: 'keyframe' });
    }
  }

  // The decoder gave up or refused a unit: forget it, ask for a key frame and acknowledge the last
  // unit so that the host can go on.
  function fail(decoder) {
    if (decoder && decoder !== st.decoder) return; // an old decoder's late error
    st.errors++;
    close();
    st.awaitKey = true;
    hooks.send({ t: 'keyframe' });
    hooks.send({ t: 'ack', seq: st.lastSeq });
  }

  // Pictures are acknowledged in the order the decoder gave them, each once it has been shown (or could
  // not be: the host's window must not wait on it either).
  let shownBefore = Promise.resolve();
  function output(frame) {
    const seq = Math.round(frame.timestamp / 1000);
    let shown;
    try {
      hooks.fitCanvas(frame.displayWidth, frame.displayHeight);
      shown = hooks.show(frame);
    } catch (e) {
      frame.close();
      shown = Promise.reject(e);
    }
    shownBefore = Promise.all([shownBefore, Promise.resolve(shown).then(() => true, () => false)]).then(([, ok]) => {
      if (ok) {
        st.errors = 0;
        hooks.frameShown();
      }
      hooks.send({ t: 'ack', seq });
    });
  }

  function open(w, h) {
    close();
    const d = new VideoDecoder({ output, error: () => fail(d) });
    d.configure({ codec: CODEC, codedWidth: w, codedHeight: h, optimizeForLatency: true });
    st.decoder = d;
    st.w = w;
    st.h = h;
  }

  // One kind-6 message: kind byte, flags, sequence number, width, height, then Annex B data.
  function onUnit(buf) {
    if (buf.byteLength < 10) return;
    const dv = new DataView(buf);
    const key = (dv.getUint8(1) & 1) === 1;
    const seq = dv.getUint32(2);
    const w = dv.getUint16(6);
    const h = dv.getUint16(8);
    st.lastSeq = seq;
    if (!st.decoder || st.decoder.state === 'closed' || w !== st.w || h !== st.h) {
      if (!key) {
        askForKey();
        hooks.send({ t: 'ack', seq });
        return;
      }
      try {
        open(w, h);
      } catch (e) {
        fail(st.decoder);
        return;
      }
    }
    if (key) st.awaitKey = false;
    const d = st.decoder;
    try {
      d.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: seq * 1000, data: new Uint8Array(buf, 10) }));
    } catch (e) {
      fail(d);
    }
  }

  return {
    onUnit,
    reset: close,
    state: () => ({ open: !!st.decoder, w: st.w, h: st.h, lastSeq: st.lastSeq, awaitKey: st.awaitKey }),
  };
}
