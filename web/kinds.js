// Kinds of session messages: the first byte of every sealed message between host and viewer, and of
// every binary WebSocket message between the viewer program and this page. The program defines the
// same numbers; tests/web keeps the two lists equal.
export const Kind = Object.freeze({
  JSON: 1,        // both ways: one JSON object with a "t" member
  TILE: 2,        // host to viewer: one JPEG tile
  FRAME_BEGIN: 3, // host to viewer: frame begin (8 bytes)
  FRAME_END: 4,   // host to viewer: frame end (4 bytes)
  FILE_DATA: 5,   // both ways: one file-data chunk
  H264: 6,        // host to viewer: one H.264 frame with its 9-byte header
});
