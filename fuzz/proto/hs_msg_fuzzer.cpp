// Fuzzes the handshake message decoder: any input either fails cleanly or decodes to a message that
// encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/internal/hs_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = corvane::proto::DecodeHsMsg(text);
  if (!m.has_value()) return 0;
  auto again = corvane::proto::DecodeHsMsg(corvane::proto::EncodeHsMsg(*m));
  if (!again.has_value() || !(*again == *m)) std::abort();
  return 0;
}
