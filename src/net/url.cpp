/*
 * Takes WebSocket, HTTP and proxy URLs apart and decides from environment variables whether a
 * connection goes through a proxy. The URL parsers cut off the scheme, separate the authority from
 * what follows it and share one splitter for user information, host and port; ParseHttpUrl runs on
 * ParseWsUrl. ProxyFromEnvironment picks a proxy string and drops it again for loopback hosts and
 * NO_PROXY matches. Addresses are compared as bytes and names as lower-case text, so hosts are
 * lowered before matching. No state is kept between calls.
 */
#include "net/internal/url.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <vector>

#include "core/encoding.h"
#include "core/strings.h"
#include "net/ws_conn.h"

namespace corvane {

namespace {

// The four bytes of a dotted IPv4 address, in network order.
std::optional<std::array<uint8_t, 4>> parseV4(const std::string& s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(s, ec);
  if (ec) return std::nullopt;
  return a.to_bytes();
}

// The sixteen bytes of a textual IPv6 address (no zone: "%eth0" is not part of an address here).
std::optional<std::array<uint8_t, 16>> parseV6(const std::string& s) {
  // Asio would accept a zone and keep it as a scope id, which to_bytes leaves out, so
  // "fe80::1%eth0" would pass as plain fe80::1.
  if (s.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  return a.to_bytes();
}

}  // namespace
namespace netinternal {
namespace {

// Accepts one to five digits with a value of 1 to 65535. Signs, spaces and trailing text fail,
// because from_chars must consume the whole input; "080" gives 80.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The host is lower case and without brackets, while hostPort keeps the case and brackets of the
// input. The user information is still percent-encoded, and is empty both without an '@' and with
// nothing before it.
struct Authority {
  std::string userinfo;
  std::string host;
  std::optional<uint16_t> port;
  std::string hostPort;  // as written, without user information
};

// Splits "[userinfo@]host[:port]"; IPv6 literals must be bracketed.
Result<Authority> splitAuthority(std::string_view a) {
  Authority out;
  // The last '@' separates, so an unescaped '@' in a password stays in the user information:
  // "u:p@x@host" gives "u:p@x" and "host".
  if (auto at = a.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(a.substr(0, at));
    a = a.substr(at + 1);
  }
  out.hostPort = std::string(a);
  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return InvalidArgument("missing ']' in host");
    // For "[::1]:8080" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":8080".
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return InvalidArgument("unexpected text after ']' in host");
      portText = rest.substr(1);
      hasPort = true;
    }
    if (!parseV6(std::string(host))) return InvalidArgument("bad IPv6 address");
  } else {
    auto colon = a.find(':');
    if (colon != std::string_view::npos) {
      if (a.find(':', colon + 1) != std::string_view::npos) return InvalidArgument("IPv6 address must be in brackets");
      host = a.substr(0, colon);
      portText = a.substr(colon + 1);
      // Set even when nothing follows the colon, so "host:" is refused as an invalid port instead
      // of getting the default.
      hasPort = true;
    } else {
      host = a;
    }
  }
  if (host.empty()) return InvalidArgument("missing host");
  for (char c : host) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') {
      return InvalidArgument("invalid character in host");
    }
  }
  if (hasPort) {
    auto p = parsePort(portText);
    if (!p) return InvalidArgument("invalid port");
    out.port = *p;
  }
  out.host = ToLower(host);
  return out;
}

// Splits "scheme://rest" (scheme lower-cased); no "://" gives an empty scheme.
std::pair<std::string, std::string_view> splitScheme(std::string_view url) {
  auto p = url.find("://");
  // The second part is a view into url, so the caller's text must outlive it.
  if (p == std::string_view::npos) return {"", url};
  return {ToLower(url.substr(0, p)), url.substr(p + 3)};
}

}  // namespace

Result<WsUrl> ParseWsUrl(std::string_view url) {
  auto bad = [](const std::string& why) { return InvalidArgument("bad URL: " + why); };
  auto [scheme, rest] = splitScheme(url);
  WsUrl u;
  if (scheme == "ws") {
    u.tls = false;
  } else if (scheme == "wss") {
    u.tls = true;
  } else {
    return bad("scheme must be ws or wss");
  }
  u.scheme = scheme;
  // The fragment goes first, so that a '/' or '?' inside it cannot be taken for the start of the
  // target.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  auto a = splitAuthority(authority);
  if (!a.has_value()) return bad(a.error().text());
  if (!a->userinfo.empty()) return bad("user information is not supported");
  u.host = a->host;
  u.port = a->port.value_or(u.tls ? 443 : 80);
  // The client handshake sends this as the Host value, so a port appears in it only if the URL
  // named one.
  u.hostHeader = a->hostPort;
  // The target goes into the request line of the handshake, where a space or line break would end
  // it early.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("invalid character in path");
  }
  if (target.empty()) {
    u.target = "/";
  } else if (target.front() == '?') {
    u.target = "/" + std::string(target);
  } else {
    u.target = std::string(target);
  }
  return u;
}

Result<WsUrl> ParseHttpUrl(std::string_view url) {
  auto [scheme, rest] = splitScheme(url);
  if (scheme != "http" && scheme != "https") return InvalidArgument("bad URL: scheme must be http or https");
  // The same shape as a WebSocket URL; only the scheme's name differs.
  auto u = ParseWsUrl((scheme == "https" ? "wss://" : "ws://") + std::string(rest));
  if (!u.has_value()) return u.error();
  // Puts back the caller's scheme; the default port of 80 or 443 already follows from tls.
  u->scheme = scheme;
  return u;
}

Result<ProxyUrl> ParseProxyUrl(std::string_view url) {
  auto bad = [](const std::string& why) { return InvalidArgument("proxy: bad URL: " + why); };
  auto [scheme, rest] = splitScheme(TrimSpace(url));
  if (!scheme.empty() && scheme != "http") return bad("unsupported proxy scheme " + scheme);
  // The first '/' ends the authority, so a '/' in a user name or password has to be
  // percent-encoded.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return bad("a proxy URL has no path");
    rest = rest.substr(0, slash);
  }
  auto a = splitAuthority(rest);
  if (!a.has_value()) return bad(a.error().text());
  ProxyUrl p;
  p.host = a->host;
  p.port = a->port.value_or(80);
  if (!a->userinfo.empty()) {
    // Splitting comes before decoding, so an escaped colon does not separate. The first plain
    // colon does: "u:a:b" is user "u" with password "a:b", and "u" alone gets an empty password.
    auto colon = a->userinfo.find(':');
    auto user = PercentDecode(std::string_view(a->userinfo).substr(0, colon), false);
    auto pass = colon == std::string::npos ? std::optional<std::string>("")
                                           : PercentDecode(std::string_view(a->userinfo).substr(colon + 1), false);
    if (!user || !pass) return bad("malformed escape in user information");
    p.authorization = "Basic " + Base64Encode(*user + ":" + *pass);
  }
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLower(host);
  // The leading dot keeps a name such as "notlocalhost" from matching.
  if (h == "localhost" || EndsWith(h, ".localhost")) return true;
  if (auto v4 = parseV4(h)) return (*v4)[0] == 127;
  if (auto v6 = parseV6(h)) {
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6->data(), kLoop, 16) == 0) return true;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6->data(), kMapped, 12) == 0 && (*v6)[12] == 127;
  }
  return false;
}

// Expects the host without brackets, since any colon in it adds a pair: "::1" and 443 give
// "[::1]:443".
std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

namespace {

// An IP address as 16 bytes (IPv4 mapped into IPv6) for prefix comparisons.
std::optional<std::array<uint8_t, 16>> ipBytes(const std::string& s, bool* isV4) {
  std::array<uint8_t, 16> out{};
  if (auto v4 = parseV4(s)) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4->data(), 4);
    if (isV4) *isV4 = true;
    return out;
  }
  if (auto v6 = parseV6(s)) {
    out = *v6;
    if (isV4) *isV4 = false;
    return out;
  }
  return std::nullopt;
}

bool prefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    // For 20 bits the first two bytes compare whole and the third under 0xf0, the low byte of 0xff
    // shifted by 4. Zero bits match everything.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry against the target. Entries: "*", an IP, a CIDR block, a domain (matching itself
// and its subdomains) or ".domain" (subdomains only); IPs and domains may carry ":port".
bool noProxyMatches(std::string entry, const std::string& host, uint16_t port) {
  if (entry == "*") return true;
  bool dummy = false;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = ipBytes(entry.substr(0, slash), &dummy);
    auto target = ipBytes(host, nullptr);
    int bits = 0;
    auto bitsText = std::string_view(entry).substr(slash + 1);
    auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!net || !target || ec != std::errc() || p != bitsText.data() + bitsText.size()) return false;
    int total = dummy ? bits + 96 : bits;
    if (bits < 0 || total > 128) return false;
    return prefixEqual(*net, *target, total);
  }
  std::optional<uint16_t> entryPort;
  std::string entryHost = entry;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    entryHost = entry.substr(1, close - 1);
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      entryPort = parsePort(std::string_view(entry).substr(close + 2));
      if (!entryPort) return false;
    }
  } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    // Reached only with exactly one colon, so a bare IPv6 entry such as "::1" stays whole and has
    // no port.
    entryHost = entry.substr(0, colon);
    entryPort = parsePort(std::string_view(entry).substr(colon + 1));
    if (!entryPort) return false;
  }
  if (entryPort && *entryPort != port) return false;
  auto entryIp = ipBytes(entryHost, nullptr);
  if (entryIp) {
    auto target = ipBytes(host, nullptr);
    return target && *target == *entryIp;
  }
  // An entry like ":8080" leaves no host, and front() below needs at least one character.
  if (entryHost.empty()) return false;
  if (entryHost.front() == '.') return EndsWith(host, entryHost);
  // The added dot makes "example.com" match "a.example.com" but not "badexample.com".
  return host == entryHost || EndsWith(host, "." + entryHost);
}

}  // namespace
}  // namespace netinternal

std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host, uint16_t port,
                                 const std::function<std::optional<std::string>(const char*)>& getenv) {
  using namespace netinternal;
  // The first name wins if both are set; a blank value counts as unset and falls through to the
  // second.
  auto first = [&](const char* a, const char* b) -> std::string {
    for (const char* name : {a, b}) {
      if (auto v = getenv(name); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
    }
    return "";
  };
  std::string proxy = scheme == "wss" ? first("HTTPS_PROXY", "https_proxy") : first("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string h = ToLower(host);
  if (IsLoopbackHost(h)) return "";
  std::string noProxy = first("NO_PROXY", "no_proxy");
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Only commas separate entries. Blank ones, as in "a,,b", are skipped below.
    std::string entry = ToLower(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && noProxyMatches(entry, h, port)) return "";
  }
  return proxy;
}

}  // namespace corvane
