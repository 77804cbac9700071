/*
 * Works out which address a request came from when proxies stand in front of the server. Addresses
 * are compared through parseAddr, which brings IPv4 and IPv4-mapped IPv6 to one form, so ranges
 * and addresses match however they were written. ProxyRanges is built by Parse and then only read;
 * ClientAddress asks its Contains at each hop and uses ParseForwardedEntry to read the next entry
 * of the list.
 */
#include "server/forwarded.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "core/strings.h"

namespace corvane::rendezvous {
namespace {

// Parses an address into 16 bytes; IPv4 and IPv4-mapped IPv6 give v6 = false with the IPv4 bytes first.
bool parseAddr(std::string_view text, bool& v6, std::array<uint8_t, 16>& out) {
  // Drops a zone, so "fe80::1%eth0" is parsed as "fe80::1". The copy is needed because inet_pton
  // wants a terminated string.
  std::string s(text.substr(0, text.find('%')));
  out.fill(0);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v6 = false;
    std::memcpy(out.data(), &a4, 4);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
    v6 = false;
    std::memcpy(out.data(), a6.s6_addr + 12, 4);
    return true;
  }
  v6 = true;
  std::memcpy(out.data(), a6.s6_addr, 16);
  return true;
}

bool isPort(std::string_view p) {
  // An unsigned target makes from_chars refuse a minus sign, and the end check refuses trailing
  // text, so "-1" and "80x" both fail.
  unsigned n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  return !p.empty() && ec == std::errc() && end == p.data() + p.size() && n <= 65535;
}

}  // namespace

Result<ProxyRanges> ProxyRanges::Parse(std::string_view list) {
  ProxyRanges r;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    Range range;
    range.text = std::string(item);
    auto slash = item.find('/');
    if (!parseAddr(item.substr(0, slash), range.v6, range.bytes)) {
      return InvalidArgument("\"" + range.text + "\" is not an address range");
    }
    // An IPv4-mapped entry has v6 false, so its prefix length counts IPv4 bits, at most 32.
    int max = range.v6 ? 128 : 32;
    range.bits = max;
    if (slash != std::string_view::npos) {
      auto bits = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), range.bits);
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || range.bits < 0 || range.bits > max) {
        return InvalidArgument("\"" + range.text + "\": bad prefix length");
      }
    }
    r.ranges_.push_back(std::move(range));
  }
  if (r.ranges_.empty()) return InvalidArgument("no address range given");
  return r;
}

ProxyRanges ProxyRanges::Loopback() { return *Parse("127.0.0.0/8,::1"); }

bool ProxyRanges::Contains(std::string_view ip) const {
  bool v6;
  std::array<uint8_t, 16> a;
  if (!parseAddr(ip, v6, a)) return false;
  for (const auto& r : ranges_) {
    if (r.v6 != v6) continue;
    // A /12 compares 1 whole byte and then 4 bits under mask 0xf0; a /0 compares nothing and
    // matches every address of its family.
    int full = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(a.data(), r.bytes.data(), full) != 0) continue;
    // With /128, full is 16, one past the array, so a[full] may be read only when bits remain.
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
      if ((a[full] & mask) != (r.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ProxyRanges::ToString() const {
  std::string out;
  for (const auto& r : ranges_) out += (out.empty() ? "" : ",") + r.text;
  return out;
}

std::optional<std::string> ParseForwardedEntry(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = TrimSpace(e.substr(1, e.size() - 2));
  std::string_view host = e;
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = e.substr(1, close - 1);
    std::string_view after = e.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !isPort(after.substr(1)))) return std::nullopt;
  } else if (auto colon = e.find(':'); colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    // One colon: IPv4 with a port (an IPv6 address has at least two).
    if (!isPort(e.substr(colon + 1))) return std::nullopt;
    host = e.substr(0, colon);
  }
  bool v6;
  std::array<uint8_t, 16> bytes;
  if (host.find('%') != std::string_view::npos || !parseAddr(host, v6, bytes)) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return std::string(buf);
}

std::string ClientAddress(const std::string& peer, const std::optional<std::string>& forwardedFor,
                          const ProxyRanges& proxies) {
  if (!forwardedFor || !proxies.Contains(peer)) return peer;
  std::string client = peer;
  std::string_view list = *forwardedFor;
  while (proxies.Contains(client)) {
    if (TrimSpace(list).empty()) break;
    auto comma = list.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? list : list.substr(comma + 1);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
    auto addr = ParseForwardedEntry(entry);
    if (!addr) break;
    client = *addr;
  }
  return client;
}

}  // namespace corvane::rendezvous
