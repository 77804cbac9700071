// The kinds of session messages: the first plaintext byte of every sealed message between host and
// viewer, and the first byte of every binary message between the viewer program and its session page.
// This is the one list in the program; the page scripts carry the same numbers in web/kinds.js, and
// tests/web/kinds.test.mjs fails when the two lists differ.
//
// The layout of each kind's payload is in proto/secure.h (kind 1) and video/frame_format.h (pictures).
#pragma once

#include <cstdint>

namespace corvane {

enum MsgKind : uint8_t {
  kKindJSON = 1,        // both ways: one JSON object with a "t" member
  kKindTile = 2,        // host to viewer: one JPEG tile
  kKindFrameBegin = 3,  // host to viewer: frame begin (8 bytes)
  kKindFrameEnd = 4,    // host to viewer: frame end (4 bytes)
  kKindFileData = 5,    // both ways: one file-data chunk
  kKindH264 = 6,        // host to viewer: one H.264 frame with its 9-byte header
};

}  // namespace corvane
