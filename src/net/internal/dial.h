// The client half of the transport, shared by the WebSocket dial (ws_conn.cpp) and the HTTP client
// (http_client.cpp): proxy choice, TCP connect, proxy CONNECT and the TLS client handshake. Included
// only by src/net/*.cpp (it names the stream types).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/result.h"
#include "net/internal/url.h"
#include "net/internal/ws_accept.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::netinternal {

// The proxy for a connection to host:port: configured as given (nullopt: from the environment, see
// ProxyFromEnvironment; "": none). scheme is "ws" or "wss" (the HTTP client passes "ws" for http://).
Result<std::optional<ProxyUrl>> ChooseProxy(const std::optional<std::string>& configured, const std::string& scheme,
                                            const std::string& host, uint16_t port);

// Resolves host (a name or a numeric address) and connects, all before deadline. The stream comes back
// without an armed timer.
Task<Result<TcpStream>> ConnectTcp(Executor ex, std::string host, uint16_t port, Clock::time_point deadline);

// Opens a tunnel to target ("host:port") through an HTTP proxy with CONNECT, before deadline.
Task<Status> ProxyConnect(TcpStream& s, const ProxyUrl& px, const std::string& target, Clock::time_point deadline);

// Connects to host:port, through px when given (errors then say "proxy"); with tunnel the proxy is
// asked to CONNECT to the target, without it the stream ends at the proxy (plain HTTP through a proxy).
Task<Result<TcpStream>> OpenStream(Executor ex, const std::string& host, uint16_t port,
                                   const std::optional<ProxyUrl>& px, bool tunnel, Clock::time_point deadline);

// A TLS client stream and the context it refers to (keep the context alive as long as the stream).
struct TlsClient {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::unique_ptr<TlsStream> stream;
};

// Runs the TLS client handshake over s (taken over at once; the caller's stream is left empty): TLS 1.2 or later, the server's certificate verified against the
// system store (plus caFile when not empty) and host (SNI unless host is an IP address), before
// deadline.
Task<Result<TlsClient>> StartTls(TcpStream&& s, const std::string& host, const std::string& caFile,
                                 Clock::time_point deadline);

// The socket peer's IP address as text (IPv4-mapped IPv6 addresses as IPv4), "" when unknown.
std::string PeerIp(const TcpStream& s);

}  // namespace corvane::netinternal
