// Decodes JPEG tiles for the session page away from its main thread. Each message is { id, bytes }
// (a Uint8Array holding one JPEG); the answer is { id, pic } with a decoded picture the page draws and
// closes (a VideoFrame, or an ImageBitmap where the browser has no ImageDecoder), or pic null when the
// tile does not decode.
//
// ImageDecoder reads the bytes where they are; createImageBitmap needs them in a Blob, which the
// browser registers with its main process for every tile, and decodes into a fresh RGBA picture. At
// full-screen motion the first way costs the browser markedly less CPU (see bench/web/drawn_fps.mjs).

const haveImageDecoder = typeof ImageDecoder === 'function';

async function viaImageDecoder(bytes) {
  const d = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
  try {
    return (await d.decode()).image;
  } finally {
    d.close();
  }
}

async function decode(bytes) {
  if (haveImageDecoder) {
    try {
      return await viaImageDecoder(bytes);
    } catch (e) {
      // A browser whose ImageDecoder does not take JPEG still has createImageBitmap.
    }
  }
  return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
}

onmessage = async (ev) => {
  const { id, bytes } = ev.data;
  let pic = null;
  try {
    pic = await decode(bytes);
  } catch (e) {
    pic = null;
  }
  postMessage({ id, pic }, pic ? [pic] : []);
};
