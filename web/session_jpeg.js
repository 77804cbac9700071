// JPEG frames for the session page: a frame begin (kind 3), its tiles (kind 2) and a frame end (kind 4)
// make one frame. Every tile starts decoding as it arrives, in parallel and away from the main thread
// (a few workers, session_jpeg_worker.js); a frame is drawn as soon as its tiles are decoded and every
// earlier frame is drawn, and acknowledged right after drawing.

// At most this many decoding workers; fewer on machines with fewer processors, but at least two, so
// that one large tile does not hold up the next frame's tiles.
const MAX_WORKERS = 4;

// Decodes a tile's JPEG bytes (a Uint8Array) into a picture to draw and close (an ImageBitmap, or from
// the workers a VideoFrame where the browser has ImageDecoder); resolves with null when the bytes do
// not decode. Workers running workerUrl (session_jpeg_worker.js) decode when the browser can start
// them; a worker that fails hands its unfinished tiles, and every later one, to the other workers or,
// when none is left, to the main thread.
export function createTileDecoder(workerUrl) {
  const pool = [];
  let nextId = 0;

  const onMain = (bytes) => createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })).catch(() => null);

  function retire(w) {
    const i = pool.indexOf(w);
    if (i >= 0) pool.splice(i, 1);
    w.worker.onmessage = null;
    w.worker.onerror = null;
    w.worker.terminate();
    const left = [...w.pending.values()];
    w.pending.clear();
    for (const job of left) decode(job.bytes).then(job.resolve);
  }

  function start(url) {
    const w = { worker: new Worker(url), pending: new Map() };
    w.worker.onmessage = (ev) => {
      const { id, pic } = ev.data || {};
      const job = w.pending.get(id);
      if (!job) {
        pic?.close?.();
        return;
      }
      w.pending.delete(id);
      job.resolve(pic || null);
    };
    w.worker.onerror = (ev) => {
      ev.preventDefault?.();
      retire(w);
    };
    return w;
  }

  if (workerUrl && typeof Worker === 'function') {
    const n = Math.min(MAX_WORKERS, Math.max(2, navigator.hardwareConcurrency || 2));
    try {
      for (let i = 0; i < n; i++) pool.push(start(workerUrl));
    } catch (e) {
      for (const w of pool.splice(0)) w.worker.terminate();
    }
  }

  // The tile goes to the worker with the fewest tiles in hand. The bytes are copied to it, not moved,
  // so that they can still be decoded elsewhere if that worker fails.
  function decode(bytes) {
    if (pool.length === 0) return onMain(bytes);
    let w = pool[0];
    for (const o of pool) if (o.pending.size < w.pending.size) w = o;
    return new Promise((resolve) => {
      const id = ++nextId;
      w.pending.set(id, { bytes, resolve });
      w.worker.postMessage({ id, bytes });
    });
  }

  return { decode };
}

// hooks: send(msg) sends JSON to the host; fitCanvas(w, h) sizes the canvas; draw(pic, x, y) draws a
// decoded tile; frameShown() counts a shown frame. decoder: a createTileDecoder().
export function createJpegFrames(hooks, decoder) {
  let frame = null;                 // being assembled: { seq, w, h, tiles: [{ x, y, pic }] }
  let drawChain = Promise.resolve();

  async function drawFrame(f) {
    const pics = await Promise.all(f.tiles.map((tile) => tile.pic));
    try {
      hooks.fitCanvas(f.w, f.h);
      f.tiles.forEach((tile, i) => {
        if (pics[i]) hooks.draw(pics[i], tile.x, tile.y);
      });
    } finally {
      for (const pic of pics) pic?.close();
    }
    hooks.frameShown();
    hooks.send({ t: 'ack', seq: f.seq });
  }

  // A frame that never ended: its pictures are let go once decoded.
  function drop(f) {
    for (const tile of f.tiles) tile.pic.then((pic) => pic?.close());
  }

  // Frame begin: kind, sequence number, width, height. An unfinished frame is dropped.
  function begin(dv) {
    if (dv.byteLength < 9) return;
    if (frame) drop(frame);
    frame = { seq: dv.getUint32(1), w: dv.getUint16(5), h: dv.getUint16(7), tiles: [] };
  }

  // Tile: kind, x, y, width, height, then the JPEG. A tile that fails to decode is left out.
  function tile(buf, dv) {
    const f = frame;
    if (!f || buf.byteLength < 9) return;
    const pic = decoder.decode(new Uint8Array(buf, 9));
    f.tiles.push({ x: dv.getUint16(1), y: dv.getUint16(3), pic });
  }

  // Frame end: the frame is drawn after every earlier frame.
  function end() {
    const f = frame;
    if (!f) return;
    frame = null;
    drawChain = drawChain.then(() => drawFrame(f)).catch(() => {});
  }

  return { begin, tile, end };
}
