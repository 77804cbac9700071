// Fuzzes the link's frame reader: the input is cut into pieces by its own first byte; whatever the
// pieces, the reader never takes more than it is given, never yields a message longer than announced,
// and reading the same bytes in one piece gives the same messages.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/packets.h"

using corvane::Message;
using corvane::p2p::FrameReader;

namespace {
std::vector<Message> readAll(const uint8_t* data, size_t size, size_t piece, bool& failed) {
  // A small limit keeps the fuzzer fast while exercising the same limit check.
  FrameReader r(1 << 16);
  std::vector<Message> out;
  size_t pos = 0;
  while (pos < size && !r.error()) {
    size_t n = std::min(piece, size - pos);
    size_t used = r.Feed({data + pos, n});
    if (used > n) std::abort();
    if (used == 0 && !r.error()) std::abort();  // no progress without an error
    pos += used;
    if (r.HasMessage()) {
      out.push_back(r.Take());
      if (out.back().data.size() > (1u << 16)) std::abort();
    }
  }
  failed = r.error().has_value();
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 17;
  bool failA = false, failB = false;
  auto a = readAll(data + 1, size - 1, piece, failA);
  auto b = readAll(data + 1, size - 1, size, failB);
  if (a.size() != b.size() || failA != failB) std::abort();
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].type != b[i].type || a[i].data != b[i].data) std::abort();
  }
  return 0;
}
