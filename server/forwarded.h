// Which peers may tell the server a client's address (X-Forwarded-For), and reading that header.
// Pure: no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::rendezvous {

// A set of address ranges ("10.0.0.0/8", "2001:db8::/32", a bare address for itself).
class ProxyRanges {
 public:
  // Parses a comma-separated list; errors name the entry.
  static Result<ProxyRanges> Parse(std::string_view list);
  // 127.0.0.0/8 and ::1: a proxy on the same machine.
  static ProxyRanges Loopback();

  bool Contains(std::string_view ip) const;
  bool empty() const { return ranges_.empty(); }
  std::string ToString() const;

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int bits = 0;
    std::string text;
  };
  std::vector<Range> ranges_;
};

// One X-Forwarded-For entry as an address: "192.0.2.1", "192.0.2.1:4711", "2001:db8::1",
// "[2001:db8::1]", "[2001:db8::1]:4711" (spaces and quotes around it are dropped). nullopt for
// anything else ("unknown", obfuscated names, garbage).
std::optional<std::string> ParseForwardedEntry(std::string_view entry);

// The client's address for a request that arrived from peer: when peer is in proxies, the
// X-Forwarded-For list (all values joined by commas) is walked from its end, past every trusted proxy,
// to the first address that is not one; an entry that is not an address stops the walk at the hop
// that sent it. Otherwise, or without the header, peer itself.
std::string ClientAddress(const std::string& peer, const std::optional<std::string>& forwardedFor,
                          const ProxyRanges& proxies);

}  // namespace corvane::rendezvous
