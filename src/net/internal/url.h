// URL pieces the transport needs: WebSocket, HTTP and proxy URLs. (Queries: ParseQuery in core/encoding.h.)
// Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/strings.h"

namespace corvane::netinternal {

struct WsUrl {
  std::string scheme;      // "ws" or "wss"
  bool tls = false;
  std::string host;        // without brackets for IPv6, lower case
  uint16_t port = 0;       // explicit or the scheme's default
  std::string hostHeader;  // host[:port] as written in the URL (IPv6 in brackets)
  std::string target;      // path and query, "/" when the URL has no path
};

// Accepts "ws://" and "wss://" URLs with an optional port, path and query; a fragment is dropped.
// User information in the URL is refused.
Result<WsUrl> ParseWsUrl(std::string_view url);

struct ProxyUrl {
  std::string host;           // without brackets
  uint16_t port = 0;          // explicit, or 80
  std::string authorization;  // "Basic ..." when the URL has user information, else empty
};

// Accepts "http://" and "https://" URLs the way ParseWsUrl accepts WebSocket URLs; scheme is then
// "http" or "https" and tls tells which.
Result<WsUrl> ParseHttpUrl(std::string_view url);

// Accepts "http://[user[:pass]@]host[:port][/]" and the same without a scheme; other schemes are
// refused with a clear error.
Result<ProxyUrl> ParseProxyUrl(std::string_view url);

using ::corvane::PercentDecode;  // core/strings.h

// "localhost" (and names under .localhost) and loopback IP addresses.
bool IsLoopbackHost(std::string_view host);

// host:port for messages and CONNECT lines, IPv6 in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace corvane::netinternal
