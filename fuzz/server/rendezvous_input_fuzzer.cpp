// Fuzzes what the rendezvous server reads from clients before anything else: a host's hello (with its
// fingerprint) and a request target's path and query, read as the server's HTTP stack reads them. The first input byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "server/protocol.h"
#include "core/encoding.h"
#include "net/http_server.h"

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
    // Decoding only shortens: a path or query member longer than the target means bytes were made up.
    corvane::HttpRequest req;
    if (corvane::SetRequestTarget(req, text) && req.path.size() > text.size()) std::abort();
    if (auto q = corvane::ParseQuery(text)) {
      for (const auto& [name, value] : *q) {
        if (name.size() + value.size() > text.size()) std::abort();
      }
    }
  }
  return 0;
}
