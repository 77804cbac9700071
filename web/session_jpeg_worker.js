// Decodes JPEG tiles for the session page away from its main thread. Each message is { id, bytes }
// (a Uint8Array holding one JPEG); the answer is { id, pic } with an ImageBitmap, or pic null when the
// tile does not decode. Pictures come back fully decoded, so drawing them costs the page a copy only.

async function decode(bytes) {
  if (typeof ImageDecoder === 'function') {
    const d = new ImageDecoder({ data: bytes, type: 'image/jpeg' });
    try {
      const { image } = await d.decode();
      try {
        return await createImageBitmap(image);
      } finally {
        image.close();
      }
    } finally {
      d.close();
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
