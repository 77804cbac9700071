// JPEG frames for the session page: a frame begin (kind 3), its tiles (kind 2) and a frame end (kind 4)
// make one frame. Every tile starts decoding as it arrives; a frame is drawn once its tiles are decoded
// and every earlier frame is drawn, then acknowledged.

// hooks: send(msg) sends JSON to the host; fitCanvas(w, h) sizes the canvas; draw(pic, x, y) draws a
// decoded tile; frameShown() counts a shown frame.
export function createJpegFrames(hooks) {
  let frame = null;                 // being assembled: { seq, w, h, tiles: [{ x, y, pic }] }
  let drawChain = Promise.resolve();

  async function drawFrame(f) {
    const pics = await Promise.all(f.tiles.map((tile) => tile.pic));
    hooks.fitCanvas(f.w, f.h);
    f.tiles.forEach((tile, i) => {
      const pic = pics[i];
      if (!pic) return;
      hooks.draw(pic, tile.x, tile.y);
      pic.close();
    });
    hooks.frameShown();
    hooks.send({ t: 'ack', seq: f.seq });
  }

  // Frame begin: kind, sequence number, width, height. An unfinished frame is dropped.
  function begin(dv) {
    if (dv.byteLength < 9) return;
    frame = { seq: dv.getUint32(1), w: dv.getUint16(5), h: dv.getUint16(7), tiles: [] };
  }

  // Tile: kind, x, y, width, height, then the JPEG. A tile that fails to decode is left out.
  function tile(buf, dv) {
    const f = frame;
    if (!f || buf.byteLength < 9) return;
    const blob = new Blob([new Uint8Array(buf, 9)], { type: 'image/jpeg' });
    const pic = createImageBitmap(blob).catch(() => null);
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
