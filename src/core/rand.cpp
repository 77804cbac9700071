/*
 * Builds byte buffers and hex text on RandomFill, defined per platform.
 */
#include "core/rand.h"

namespace corvane {

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  RandomFill(b.data(), n);
  return b;
}

std::string RandHex(size_t n) { return HexEncode(RandomBytes(n)); }

}  // namespace corvane
