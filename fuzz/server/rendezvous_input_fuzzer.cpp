// Fuzzes what the rendezvous server reads from clients before anything else: a host's hello (with its
// fingerprint) and a request target's path and query. The first input byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "server/protocol.h"
#include "server/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace r = corvane::rendezvous;
  if (data[0] & 1) {
    auto h = r::ParseHello(text);
    if (h.has_value()) {
      // A parsed hello's fingerprint key is the four-member array form, whatever came in.
      auto key = nlohmann::json::parse(h->fpKey, nullptr, false);
      if (!key.is_array() || key.size() != 4 || !key[2].is_array()) std::abort();
    }
    (void)r::IsHostCode(text);
    (void)r::IsBadCodeReply(text);
  } else {
    std::string path;
    std::map<std::string, std::string> query;
    if (r::ParseTarget(text, path, query) && path.size() > text.size()) std::abort();
  }
  return 0;
}
