// Decodes JPEG tiles for the session page away from its main thread. Each message is { id, bytes }
// (a Uint8Array holding one JPEG); the answer is { id, pic } with an ImageBitmap, or pic null when the
// tile does not decode. Pictures come back decoded, so drawing them costs the page a copy only.

onmessage = async (ev) => {
  const { id, bytes } = ev.data;
  let pic = null;
  try {
    pic = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
  } catch (e) {
    pic = null;
  }
  postMessage({ id, pic }, pic ? [pic] : []);
};
