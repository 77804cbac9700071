// The client connection steps (net/internal/dial.h): proxy choice, TCP, CONNECT, TLS.
#include "net/internal/dial.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>

#include "core/strings.h"
#include "net/internal/net_error.h"
#include "net/ws_conn.h"

namespace corvane::netinternal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The lookup handed to ProxyFromEnvironment. A variable that is set but empty gives an empty
// string, while an unset one gives nullopt.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// A configured value wins over the environment even when it is empty, so an empty setting forces a
// direct connection. An empty optional in the result means no proxy; text that does not parse is
// an error, not a silent direct connection.
Result<std::optional<ProxyUrl>> ChooseProxy(const std::optional<std::string>& configured, const std::string& scheme,
                                            const std::string& host, uint16_t port) {
  std::string proxy = configured ? *configured : ProxyFromEnvironment(scheme, host, port, envValue);
  if (proxy.empty()) return std::optional<ProxyUrl>();
  ASSIGN_OR_RETURN(ProxyUrl px, ParseProxyUrl(proxy));
  return std::optional<ProxyUrl>(std::move(px));
}

// Resolves the host unless it is an IP literal, then tries the endpoints in turn until one
// connects. One absolute deadline covers both lookup and connecting, so a slow lookup leaves less
// time for the connection.
Task<Result<TcpStream>> ConnectTcp(Executor ex, std::string host, uint16_t port, Clock::time_point deadline) {
  std::vector<tcp::endpoint> eps;
  error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  if (!aec) {
    eps.emplace_back(addr, port);
  } else {
    // Shared with the timer's handler, which may still be queued when this coroutine has moved on
    // or finished.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([resolver](error_code ec) {
      if (!ec) resolver->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), kUseAwaitable);
    // A cancelled wait completes with an error code, so its handler then leaves the resolver
    // alone.
    timer.cancel();
    if (rec) {
      // When the timer cancelled the lookup, the resolver reports only an abort; comparing the
      // clock turns that into a timeout error.
      if (Clock::now() >= deadline) co_return DeadlineExceeded("lookup " + host + ": i/o timeout");
      co_return NetError(rec, "lookup " + host);
    }
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  TcpStream s(ex);
  s.expires_at(deadline);
  auto [cec, ep] = co_await s.async_connect(eps, kUseAwaitable);
  if (cec) co_return NetError(cec, "connect " + JoinHostPort(host, port));
  // The expiry stays in force on the stream for later operations, so it is cleared here and each
  // later step sets its own.
  s.expires_never();
  error_code ignored;
  // Turns off Nagle's algorithm so small writes go out without waiting for acknowledgements.
  // Failure is ignored because the connection works without it.
  s.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::move(s);
}

// Asks the proxy for a tunnel to target, given as host and port. On success the stream carries raw
// bytes to the target and the TLS handshake can begin on it.
Task<Status> ProxyConnect(TcpStream& s, const ProxyUrl& px, const std::string& target, Clock::time_point deadline) {
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  req.set(http::field::user_agent, "Corvane");
  if (!px.authorization.empty()) req.set(http::field::proxy_authorization, px.authorization);
  s.expires_at(deadline);
  auto [wec, wn] = co_await http::async_write(s, req, kUseAwaitable);
  if (wec) co_return NetError(wec, "proxy CONNECT");
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(s, buf, p, kUseAwaitable);
  s.expires_never();
  if (rec) co_return NetError(rec, "proxy CONNECT");
  const auto& res = p.get();
  // Any 2xx status opens the tunnel; a 407, for example, ends here with the proxy's own reason
  // text in the error.
  if (res.result_int() < 200 || res.result_int() > 299) {
    co_return Error(ErrCode::kUnavailable, StrFormat("proxy CONNECT: HTTP %u %s", res.result_int(),
                                                     std::string(res.reason()).c_str()));
  }
  // Bytes read past the header sit in this local buffer and would be lost to whoever reads the
  // stream next, so they are treated as an error.
  if (buf.size() != 0) co_return Error(ErrCode::kUnavailable, "proxy CONNECT: unexpected data after the answer");
  co_return Ok();
}

Task<Result<TcpStream>> OpenStream(Executor ex, const std::string& host, uint16_t port,
                                   const std::optional<ProxyUrl>& px, bool tunnel, Clock::time_point deadline) {
  // Named locals, not temporaries in the co_await (g++ 12 coroutine temporaries: see core/async.h).
  const std::string dialHost = px ? px->host : host;
  const uint16_t dialPort = px ? px->port : port;
  auto conn = co_await ConnectTcp(ex, dialHost, dialPort, deadline);
  // The prefix tells a proxy that cannot be reached from a target that cannot be reached.
  if (!conn.has_value()) co_return px ? conn.error().wrap("proxy") : conn.error();
  TcpStream s = std::move(conn).value();
  // Without tunnel the caller gets a plain connection to the proxy and must address its request to
  // it.
  if (px && tunnel) {
    const std::string target = JoinHostPort(host, port);
    CO_RETURN_IF_ERROR(co_await ProxyConnect(s, *px, target, deadline));
  }
  co_return std::move(s);
}

// Takes over the connected stream and returns it inside TLS together with its context. The
// caller's CA file adds to the system store and does not replace it.
Task<Result<TlsClient>> StartTls(TcpStream&& s, const std::string& host, const std::string& caFile,
                                 Clock::time_point deadline) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) co_return NetError(ec, "tls: loading the system certificate store");
  if (!caFile.empty()) {
    ctx->load_verify_file(caFile, ec);
    if (ec) co_return NetError(ec, "tls: loading CA file " + caFile);
  }
  // The TLS stream takes its verify mode and minimum version from the context when it is created,
  // so both are set before that.
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  auto tls = std::make_unique<TlsStream>(std::move(s), *ctx);
  // The server name extension carries DNS names only, so it is left out for an IP literal.
  if (!isIpLiteral(host) && !SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
    co_return Error(ErrCode::kInternal, "tls: cannot set the server name");
  }
  // Chain verification alone would accept a valid certificate issued for another host; this also
  // ties it to the requested name or address.
  tls->set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(*tls).expires_at(deadline);
  auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, kUseAwaitable);
  if (hec) co_return NetError(hec, "tls handshake");
  beast::get_lowest_layer(*tls).expires_never();
  co_return TlsClient{std::move(ctx), std::move(tls)};
}

std::string PeerIp(const TcpStream& s) {
  error_code ec;
  auto ep = s.socket().remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  // An IPv4 peer on an IPv6 socket appears as a mapped address; unwrapping it gives the same text
  // as on an IPv4 socket.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

}  // namespace corvane::netinternal
