// Fuzzes the bounded JSON reader that guards every message from the page, the peer and the server
// (the viewer bridge reads the page's messages with exactly this call). The scan that finds the type
// without a document must agree with the document whenever one is built.
#include <cstdint>
#include <cstdlib>

#include "core/json_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> text(data, size);
  corvane::JsonPeek peek = corvane::PeekJson(text);
  auto j = corvane::ParseBoundedJson(text, corvane::SessionJsonLimit);
  if (j.is_discarded()) return 0;
  if (!peek.ok || !peek.object || !j.is_object()) std::abort();
  auto it = j.find("t");
  std::string t = it != j.end() && it->is_string() ? it->get<std::string>() : "";
  if (t != peek.type) std::abort();
  if (size > corvane::SessionJsonLimit(t)) std::abort();
  return 0;
}
