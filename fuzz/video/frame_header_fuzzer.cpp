// Fuzzes the picture-message readers: a body that reads writes back to the same header bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "video/frame_format.h"

// Feeds one input to four parsers in turn and, for each one that accepts it, rebuilds the header
// from the parsed fields and aborts when the bytes differ. Frame begin and end must match the
// whole input, size included, while tiles and H.264 are compared over the header, with a separate
// check on the payload's size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  if (auto b = corvane::ParseFrameBegin(body); b.has_value()) {
    auto again = corvane::FrameBeginBody(b->seq, b->width, b->height);
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  if (auto e = corvane::ParseFrameEnd(body); e.has_value()) {
    auto again = corvane::FrameEndBody(*e);
    if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  if (auto t = corvane::ParseTile(body); t.has_value()) {
    uint8_t head[corvane::kTileHeaderSize];
    corvane::PutTileHeader(head, t->rect);
    if (std::memcmp(head, data, sizeof head) != 0) std::abort();
    // The JPEG has to be a view into the input right behind the header, so a copy with equal bytes
    // would abort too.
    if (t->jpeg.data() != data + sizeof head || t->jpeg.size() != size - sizeof head) std::abort();
  }
  if (auto h = corvane::ParseH264(body); h.has_value()) {
    auto head = corvane::H264Header(h->keyFrame, h->seq, h->width, h->height);
    if (std::memcmp(head.data(), data, head.size()) != 0) std::abort();
    if (h->data.size() != size - head.size()) std::abort();
  }
  return 0;
}
