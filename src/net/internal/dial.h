// Dial steps shared by the WebSocket dial and the HTTP client. Included only by src/net/*.cpp.
#pragma once

#include <string>

#include "core/async.h"
#include "core/result.h"
#include "net/internal/url.h"
#include "net/internal/ws_accept.h"

namespace corvane::netinternal {

// Resolves host (a name or a numeric address) and connects, all before deadline. The stream comes back
// without an armed timer.
Task<Result<TcpStream>> connectTcp(Executor ex, std::string host, uint16_t port, Clock::time_point deadline);

// Opens a tunnel to target ("host:port") through an HTTP proxy with CONNECT, before deadline.
Task<Status> proxyConnect(TcpStream& s, const ProxyUrl& px, const std::string& target, Clock::time_point deadline);

}  // namespace corvane::netinternal
