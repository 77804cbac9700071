// Request-target helpers of the transport (kept apart from the WebSocket code so tests and edits
// do not pay its compile time).
#include "server/transport.h"

namespace corvane::rendezvous {

bool ParseTarget(std::string_view target, std::string& path, std::map<std::string, std::string>& query) {
  auto q = target.find('?');
  auto p = PercentDecode(target.substr(0, q), false);
  if (!p || p->empty() || (*p)[0] != '/') return false;
  path = std::move(*p);
  query.clear();
  if (q == std::string_view::npos) return true;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto name = PercentDecode(part.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!name || !value) return false;
    query.emplace(std::move(*name), std::move(*value));  // the first value of a name wins
  }
  return true;
}

}  // namespace corvane::rendezvous
