// Fuzzes the host's decoder of the viewer's control messages: any input decodes or is refused, and a
// decoded message stays within its type's size limit.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app/session_msg.h"
#include "core/json_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = corvane::sess::DecodeFromViewer(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  // Whatever decoded was a JSON object with a string "t" and fits that type's limit.
  auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("t") || !j["t"].is_string()) std::abort();
  if (size > corvane::SessionJsonLimit(j["t"].get<std::string>())) std::abort();
  return 0;
}
