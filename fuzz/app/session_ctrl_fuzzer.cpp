// Fuzzes the host's decoder of the viewer's control messages: any input decodes or is refused, and a
// decoded message stays within its type's size limit.
#include <cstdint>
#include <cstdlib>

#include "app/host_session.h"
#include "core/json_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = corvane::Ctrl::Decode(std::span<const uint8_t>(data, size));
  if (c && size > corvane::SessionJsonLimit(c->t)) std::abort();
  return 0;
}
