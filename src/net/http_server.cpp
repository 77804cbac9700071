// HttpServer on Boost.Beast: accept loop, one task per connection, routes, upgrades.
#include "net/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <exception>
#include <map>

#include "core/log.h"
#include "core/strings.h"
#include "net/internal/net_error.h"
#include "net/internal/url.h"
#include "net/internal/ws_accept.h"

namespace corvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the client sees
// the response rather than a reset.
constexpr Duration kLingerTime = std::chrono::seconds(1);
// Draining stops at whichever comes first, this amount or kLingerTime, so a client that keeps
// sending cannot hold the task open.
constexpr size_t kLingerBytes = 256 * 1024;

using netinternal::TcpStream;
using netinternal::TlsStream;

struct Route {
  HttpHandler handler;
  RouteOptions opts;
  bool ws = false;
  UpgradeCheck check;
  // Shared, so that a socket's task keeps the handler alive (it may be a coroutine that refers to its
  // closure) without a copy per socket.
  std::shared_ptr<const SocketHandler> onSocket;
  UpgradeOptions upgrade;
};

HttpResponse notFound() { return HttpResponse::Text(404, "404 page not found\n"); }

Route plainRoute(HttpHandler handler, RouteOptions opts) {
  Route r;
  r.handler = std::move(handler);
  r.opts = opts;
  return r;
}

// Origin absent, or its host[:port] equal (ignoring case) to the Host header.
bool sameHostOrigin(const HttpRequest& req) {
  std::string origin = req.HeaderOr("Origin");
  // HeaderOr gives "" both for a missing Origin and for an empty one, so both are accepted here.
  if (origin.empty()) return true;
  auto p = origin.find("://");
  // An Origin without a scheme separator, such as the "null" browsers send for opaque origins, is
  // refused.
  if (p == std::string::npos) return false;
  std::string hostPart = origin.substr(p + 3);
  if (auto slash = hostPart.find('/'); slash != std::string::npos) hostPart.resize(slash);
  return ToLower(hostPart) == ToLower(req.HeaderOr("Host"));
}

}  // namespace

namespace {

struct ServerState {
  ServerState(Executor e, HttpServer::Options o)
      : ex(std::move(e)),
        opts(o),
        acceptor(ex),
        wsHeaders(std::make_shared<const std::vector<std::pair<std::string, std::string>>>(opts.responseHeaders)) {}

  Executor ex;
  HttpServer::Options opts;
  tcp::acceptor acceptor;
  // The response headers for upgrades: one copy that every accept refers to.
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> wsHeaders;
  std::shared_ptr<ssl::context> tls;
  std::map<std::string, Route> routes;
  Route fallback = plainRoute([](HttpRequest&) -> Task<HttpResponse> { co_return notFound(); }, {});
  std::string addr;
  // Set once by stop() and not reset, so a stopped server does not serve again.
  bool stopped = false;
  // Closers of the connections still speaking HTTP, for Stop.
  uint64_t nextId = 0;
  // Each closer refers to a stream that lives in a connection's coroutine frame, so an entry must
  // be gone before its stream is destroyed or moved away. LiveEntry takes care of that.
  std::map<uint64_t, std::function<void()>> live;

  void stop() {
    if (stopped) return;
    stopped = true;
    error_code ec;
    acceptor.close(ec);
    // Iterates over a copy, so a connection that leaves the table while the closers run cannot
    // invalidate the loop.
    auto closers = live;
    for (auto& [id, close] : closers) close();
  }
};

using State = ServerState;

// Removes a connection from the live table when its task ends (or hands it to a WebSocket).
struct LiveEntry {
  std::shared_ptr<State> st;
  uint64_t id;
  LiveEntry(std::shared_ptr<State> s, std::function<void()> closer) : st(std::move(s)), id(st->nextId++) {
    st->live.emplace(id, std::move(closer));
  }
  ~LiveEntry() { release(); }
  // Erasing an id that is already gone does nothing, so the destructor may follow an explicit
  // release.
  void release() { st->live.erase(id); }
  // The connection's admission ticket: given up once the last answer is written (the linger that
  // follows does not hold a place), or handed to the WebSocket on an upgrade.
  std::shared_ptr<void> ticket;
};

// Copies everything out of the parser's header, so the request stays usable after the parser is
// moved on to read the body. A target that does not decode is reported through badPath while the
// other fields are still filled in. If the peer has already gone, remoteIp stays empty and
// remotePort 0.
HttpRequest makeRequest(const http::request<http::empty_body>& h, const tcp::socket& sock, bool* badPath) {
  HttpRequest req;
  req.method = std::string(h.method_string());
  req.upgrade = boost::beast::websocket::is_upgrade(h);
  *badPath = !SetRequestTarget(req, h.target());
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) {
    auto a = ep.address();
    // On a dual-stack listener an IPv4 client shows up as a v4-mapped IPv6 address; this turns it
    // back into plain IPv4, so one client has one spelling. serveConn does the same for admit.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    req.remoteIp = a.to_string();
    req.remotePort = ep.port();
  }
  return req;
}

// These fields describe the framing, which writeResponse works out itself. A handler's own values
// could contradict the body length or the keep-alive decision and leave the client unable to tell
// where the response ends.
bool skippedHeader(std::string_view name) {
  std::string n = ToLower(name);
  return n == "content-length" || n == "connection" || n == "transfer-encoding";
}

// Sends one response under a fresh write deadline. False means the write failed or timed out; the
// callers then return without lingering, and destroying the stream closes the socket.
template <class Stream>
Task<bool> writeResponse(State& st, Stream& s, HttpResponse resp, unsigned version, bool head, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
  for (auto& [name, value] : resp.headers) {
    // insert adds a field rather than replacing one, so a header given twice, such as Set-Cookie,
    // is sent twice.
    if (!skippedHeader(name)) res.insert(name, value);
  }
  for (const auto& [name, value] : st.opts.responseHeaders) {
    // The server-wide fields come second and only fill gaps, so a handler's value for the same
    // name wins.
    if (res.find(name) == res.end()) res.insert(name, value);
  }
  // Taken before the body is moved away. A HEAD response sends no body but still declares the
  // length that GET would have, for example 20 for a 20-byte page.
  const size_t len = resp.body.size();
  if (!head) res.body() = std::move(resp.body);
  res.keep_alive(keepAlive);
  // 1xx, 204 and 304 responses have no body, so no length is declared for them.
  if (resp.status >= 200 && resp.status != 204 && resp.status != 304) res.content_length(len);
  beast::get_lowest_layer(s).expires_after(st.opts.writeTimeout);
  auto [ec, n] = co_await http::async_write(s, res, kUseAwaitable);
  co_return !ec;
}

// Ends a connection after its last response: stop sending, then read and drop what the client still
// sends for a moment so that it sees the response instead of a reset.
Task<void> finish(TcpStream& s, LiveEntry& live) {
  live.ticket.reset();
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Set once before the loop, so all reads share the one second instead of each getting a new one.
  s.expires_after(kLingerTime);
  std::vector<char> junk(16 * 1024);
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [e, n] = co_await s.async_read_some(asio::buffer(junk), kUseAwaitable);
    if (e) break;
    total += n;
  }
  s.close();
}

Task<void> finish(TlsStream& s, LiveEntry& live) {
  live.ticket.reset();
  beast::get_lowest_layer(s).expires_after(kLingerTime);
  // Sends the TLS close notification and waits for the client's, within the linger time. The
  // outcome is ignored because the socket is closed next either way.
  co_await s.async_shutdown(kUseAwaitable);
  beast::get_lowest_layer(s).close();
}

// Answers with plain text and ends the connection. Callers must return afterwards, since the
// stream may already be closed and unread request bytes may remain on it.
template <class Stream>
Task<void> refuse(State& st, Stream& s, LiveEntry& live, int status, std::string body, unsigned version) {
  HttpResponse resp = HttpResponse::Text(status, std::move(body));
  bool written = co_await writeResponse(st, s, std::move(resp), version, false, false);
  if (written) co_await finish(s, live);
}

// The handler's task for a socket (not started yet); one that does nothing when making it threw.
Task<void> startSocket(const SocketHandler& handler, HttpRequest req, std::shared_ptr<WsConn> conn) {
  const std::string path = req.path;
  try {
    return handler(std::move(req), std::move(conn));
  } catch (const std::exception& e) {
    Logf("http: websocket handler for %s failed: %s", path.c_str(), e.what());
    return []() -> Task<void> { co_return; }();
  }
}

template <class Stream>
Task<void> serveUpgrade(std::shared_ptr<State> st, Stream& s, LiveEntry& live, http::request_parser<http::empty_body>& hp,
                        HttpRequest req, const Route& route) {
  const unsigned version = hp.get().version();
  if (route.check) {
    std::optional<HttpResponse> refusal;
    try {
      refusal = route.check(req);
    } catch (const std::exception& e) {
      Logf("http: upgrade check for %s failed: %s", req.path.c_str(), e.what());
      refusal = HttpResponse::Text(500, "internal server error\n");
    }
    if (refusal) {
      HttpResponse resp = std::move(*refusal);
      bool written = co_await writeResponse(*st, s, std::move(resp), version, false, false);
      if (written) co_await finish(s, live);
      co_return;
    }
  }
  if (!boost::beast::websocket::is_upgrade(hp.get())) {
      co_await refuse(*st, s, live, 400, "bad request\n", version);
      co_return;
    }
  const auto& originOk = route.upgrade.checkOrigin ? route.upgrade.checkOrigin : sameHostOrigin;
  if (!originOk(req)) {
      co_await refuse(*st, s, live, 403, "forbidden\n", version);
      co_return;
    }

  live.release();  // from here the WebSocket owns the socket
  beast::get_lowest_layer(s).expires_never();
  netinternal::AcceptSettings as;
  as.readBufferBytes = route.upgrade.readBufferBytes;
  as.writeBufferBytes = route.upgrade.writeBufferBytes;
  as.readLimit = route.upgrade.readLimit;
  as.acceptTimeout = st->opts.writeTimeout;
  as.keep = {st->tls, std::move(live.ticket)};
  as.responseHeaders = st->wsHeaders;
  auto conn = co_await netinternal::AcceptWebSocket(std::move(s), hp.release(), std::move(as));
  if (!conn.has_value()) co_return;  // a failed upgrade ends the request
  // The socket is served by a task of its own, so that this connection's HTTP state (the parser, the
  // header buffer, these coroutine frames) is freed now rather than held as long as the socket lives:
  // a server with many idle sockets keeps only what each socket needs.
  // With closeOnReturn the server keeps a reference to close the connection afterwards; without it the
  // handler's references are the only ones. (Named values, not temporaries: g++ 12 coroutine
  // temporaries, see core/async.h.)
  std::shared_ptr<WsConn> closeAfter = route.upgrade.closeOnReturn ? *conn : nullptr;
  std::shared_ptr<const SocketHandler> handler = route.onSocket;
  Task<void> task = startSocket(*handler, std::move(req), std::move(*conn));
  // The completion keeps the handler alive while its task runs, and closes the connection after it:
  // no frame of ours stays around the handler's.
  asio::co_spawn(st->ex, std::move(task),
                 [handler = std::move(handler), closeAfter = std::move(closeAfter)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       Logf("http: websocket handler failed: %s", ex.what());
                     } catch (...) {
                       Logf("http: websocket handler failed");
                     }
                   }
                   if (closeAfter) closeAfter->Close();
                 });
}

template <class Stream>
Task<void> serveHttp(std::shared_ptr<State> st, Stream& s, LiveEntry& live, Admission admission) {
  auto& low = beast::get_lowest_layer(s);
  // Lives across requests because a read may take in bytes beyond the header. Those belong to the
  // body or the next request, and the following reads must find them here.
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    // A parser handles a single message, so each pass needs a new one.
    http::request_parser<http::empty_body> hp;
    hp.header_limit(static_cast<uint32_t>(st->opts.headerLimit));
    hp.body_limit(boost::none);  // each route applies its own limit below
    // Picks the wait for the header: short for a connection that will be refused, the header
    // timeout for the first request, and keepAliveTimeout for later ones if it is above zero. With
    // the defaults a refused client has 2 seconds and any other wait is 10.
    if (admission.refusal) {
      low.expires_after(st->opts.refuseTimeout);
    } else if (first || st->opts.keepAliveTimeout <= Duration::zero()) {
      low.expires_after(st->opts.readHeaderTimeout);
    } else {
      low.expires_after(st->opts.keepAliveTimeout);
    }
    auto [ec, n] = co_await http::async_read_header(s, buf, hp, kUseAwaitable);
    if (ec) {
      if (ec == http::error::header_limit) {
        // No usable version has been parsed at this point, so the answer goes out as HTTP/1.1,
        // which Beast writes as 11.
        co_await refuse(*st, s, live, 431, "request header too large\n", 11);
        co_return;
      }
      // Errors in Beast's HTTP category mean malformed input and get a 400. The two exceptions
      // mean the client closed the connection, between requests or in the middle of one, so nobody
      // is waiting for an answer.
      if (ec.category() == error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        {
        co_await refuse(*st, s, live, 400, "bad request\n", 11);
        co_return;
      }
      }
      co_return;  // closed, reset or timed out
    }
    const unsigned version = hp.get().version();
    if (admission.refusal) {
      // A connection over the caps gets one short answer and is closed.
      bool written = co_await writeResponse(*st, s, std::move(*admission.refusal), version, false, false);
      if (written) co_await finish(s, live);
      co_return;
    }
    bool badPath = false;
    HttpRequest req = makeRequest(hp.get(), low.socket(), &badPath);
    if (badPath) {
      co_await refuse(*st, s, live, 400, "bad request\n", version);
      co_return;
    }
    auto it = st->routes.find(req.path);
    // A copy held in this frame, so the handler and its captures outlive the coroutine they start,
    // which may be suspended many times.
    Route route = it != st->routes.end() ? it->second : st->fallback;
    if (route.ws) {
      co_await serveUpgrade(st, s, live, hp, std::move(req), route);
      co_return;
    }

    // This and head are read before the parser is moved into the body parser below.
    bool keepAlive = hp.get().keep_alive();
    const bool head = hp.get().method() == http::verb::head;
    const size_t bodyLimit = route.opts.bodyLimitFor ? route.opts.bodyLimitFor(req) : route.opts.bodyLimit;
    if (!hp.is_done()) {
      auto len = hp.content_length();
      // A declared length over the limit is rejected without reading the body: with the default 1
      // MiB limit, a Content-Length of 2 MiB sets bodyTooLarge at once. The connection cannot be
      // reused, because the unread body would be taken for the next request's header.
      if (len && *len > bodyLimit) {
        req.bodyTooLarge = true;
        keepAlive = false;
      } else {
        // Comes after the length check, so a client that waits for permission is not invited to
        // send a body that is too large.
        if (beast::iequals(hp.get()[http::field::expect], "100-continue")) {
          // The client waits for this before sending the body.
          http::response<http::empty_body> cont{http::status::continue_, version};
          low.expires_after(st->opts.writeTimeout);
          auto [cec, cn] = co_await http::async_write(s, cont, kUseAwaitable);
          if (cec) co_return;
        }
        // Takes over the parser's state, so reading goes on right after the header; hp must not be
        // used from here on.
        http::request_parser<http::string_body> bp(std::move(hp));
        bp.body_limit(bodyLimit);
        low.expires_after(st->opts.bodyTimeout);
        auto [bec, bn] = co_await http::async_read(s, buf, bp, kUseAwaitable);
        // Catches what the length check cannot, mainly chunked bodies that declare no length. The
        // part already read stays in bp and req.body remains empty.
        if (bec == http::error::body_limit) {
          req.bodyTooLarge = true;
          keepAlive = false;
        } else if (bec) {
          if (bec.category() == error_code(http::error::bad_target).category() && bec != http::error::end_of_stream &&
              bec != http::error::partial_message) {
            {
      co_await refuse(*st, s, live, 400, "bad request\n", version);
      co_return;
    }
          }
          co_return;
        } else {
          req.body = std::move(bp.get().body());
        }
      }
    }
    // The handler runs without a deadline from the body read; writeResponse sets its own when the
    // answer is ready.
    low.expires_never();
    if (req.bodyTooLarge && bodyLimit == 0) {
      co_await refuse(*st, s, live, 400, "bad request\n", version);
      co_return;
    }

    HttpResponse resp;
    try {
      resp = co_await route.handler(req);
    } catch (const std::exception& e) {
      Logf("http: handler for %s failed: %s", req.path.c_str(), e.what());
      resp = HttpResponse::Text(500, "internal server error\n");
      keepAlive = false;
    }
    // Checked after the handler, since Stop may have run while it was suspended.
    keepAlive = keepAlive && !st->stopped;
    bool written = co_await writeResponse(*st, s, std::move(resp), version, head, keepAlive);
    if (!written) co_return;
    if (!keepAlive) {
      co_await finish(s, live);
      co_return;
    }
  }
}

Task<void> serveConn(std::shared_ptr<State> st, tcp::socket sock) {
  error_code ignored;
  // Sends small responses at once instead of holding them back to be merged with later data.
  sock.set_option(tcp::no_delay(true), ignored);
  Admission admission;
  if (st->opts.admit) {
    std::string ip;
    auto ep = sock.remote_endpoint(ignored);
    if (!ignored) {
      auto a = ep.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      ip = a.to_string();
    }
    // Asked before any byte is read and before the TLS handshake, so dropping a connection costs
    // little. If the peer's address cannot be read, ip is "".
    admission = st->opts.admit(ip);
    if (admission.drop) {
      sock.close(ignored);
      co_return;
    }
  }
  if (!st->tls) {
    TcpStream s(std::move(sock));
    // Declared after the stream so that it is destroyed first, which removes the closer before the
    // stream it refers to. The TLS branch below relies on the same order.
    LiveEntry live(st, [&s] { s.close(); });
    live.ticket = std::move(admission.ticket);
    co_await serveHttp(st, s, live, std::move(admission));
    co_return;
  }
  TlsStream s(std::move(sock), *st->tls);
  // Registered before the handshake, so Stop can also end a connection that is stuck in it. The
  // closer goes to the lowest layer and skips the TLS goodbye.
  LiveEntry live(st, [&s] { beast::get_lowest_layer(s).close(); });
  live.ticket = std::move(admission.ticket);
  beast::get_lowest_layer(s).expires_after(st->opts.readHeaderTimeout);
  // Refused connections go through this too, because their HTTP answer can only be sent over an
  // established TLS session.
  auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kUseAwaitable);
  if (ec) co_return;
  co_await serveHttp(st, s, live, std::move(admission));
}

Task<void> acceptLoop(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kUseAwaitable);
    // Closing the acceptor ends a waiting accept with operation_aborted, and an accept begun after
    // that fails with bad_descriptor. A socket accepted just as the server stopped is closed when
    // it goes out of scope.
    if (st->stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      // Typically out of descriptors: back off briefly instead of spinning.
      Logf("http: accept: %s", ec.message().c_str());
      asio::steady_timer t(st->ex, std::chrono::milliseconds(100));
      co_await t.async_wait(kUseAwaitable);
      continue;
    }
    // Each connection gets its own task, so a slow handshake or handler does not delay the next
    // accept.
    Spawn(st->ex, serveConn(st, std::move(sock)), "http connection");
  }
}

}  // namespace

// HttpServer::State is private, so the free functions above could not name it. Deriving it from
// ServerState lets them share the same object through the base type.
struct HttpServer::State : ServerState {
  using ServerState::ServerState;
};

// ---------------------------------------------------------------------------------------------------
HttpServer::HttpServer(Executor ex) : HttpServer(std::move(ex), Options{}) {}
HttpServer::HttpServer(Executor ex, Options opts) : st_(std::make_shared<State>(std::move(ex), opts)) {}
HttpServer::~HttpServer() { Stop(); }

// Opens, configures, binds and listens; each step runs only if the one before succeeded, so ec
// holds the first failure. The host must be numeric: "localhost" is rejected as an invalid
// address.
Result<std::string> HttpServer::Listen(const std::string& host, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return InvalidArgument("listen: invalid address \"" + host + "\"");
  const std::string what = "listen tcp " + netinternal::JoinHostPort(host, port);
  tcp::endpoint ep(addr, port);
  auto& a = st_->acceptor;
  if (a.is_open()) return Error(ErrCode::kFailedPrecondition, what + ": already listening");
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  // Has to be set before bind to take effect.
  if (!ec && addr.is_v6()) a.set_option(asio::ip::v6_only(false), ec);  // "::" takes IPv4 too
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    // Asks the socket for its address because with port 0 the system picks the real one.
    auto le = a.local_endpoint(ec);
    if (!ec) st_->addr = netinternal::JoinHostPort(le.address().to_string(), le.port());
  }
  if (ec) {
    error_code ignored;
    // Leaves the acceptor closed after a failure, so Listen may be tried again and Start can tell
    // that nothing is listening.
    a.close(ignored);
    return netinternal::NetError(ec, what);
  }
  return st_->addr;
}

Status HttpServer::UseTls(const std::string& certChainFile, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(certChainFile, ec);
  if (ec) return netinternal::NetError(ec, "tls: loading certificate " + certChainFile);
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return netinternal::NetError(ec, "tls: loading key " + keyFile);
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return InvalidArgument("tls: key " + keyFile + " does not match the certificate in " + certChainFile);
  }
  // Idle connections hand their TLS buffers back instead of keeping ~34 KiB each.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // Stored only after every check has passed, so a failed call leaves the previous setting in
  // place. serveConn looks at this pointer to choose between TLS and plain HTTP.
  st_->tls = std::move(ctx);
  return Ok();
}

void HttpServer::Handle(std::string path, HttpHandler handler, RouteOptions opts) {
  st_->routes[std::move(path)] = plainRoute(std::move(handler), opts);
}

void HttpServer::HandleFallback(HttpHandler handler, RouteOptions opts) {
  st_->fallback = plainRoute(std::move(handler), opts);
}

void HttpServer::HandleWebSocket(std::string path, UpgradeCheck check, SocketHandler onSocket, UpgradeOptions opts) {
  Route r;
  r.ws = true;
  r.check = std::move(check);
  r.onSocket = std::make_shared<const SocketHandler>(std::move(onSocket));
  r.upgrade = std::move(opts);
  st_->routes[std::move(path)] = std::move(r);
}

void HttpServer::Start() {
  if (!st_->acceptor.is_open()) {
    LogLine("http: Start without a successful Listen");
    return;
  }
  Spawn(st_->ex, acceptLoop(st_), "http accept");
}

void HttpServer::Stop() {
  auto st = st_;
  // Runs stop() on the server's executor, where the connection tasks use the same state. The
  // lambda holds its own reference, which lets the destructor return before the work has run.
  asio::dispatch(st->ex, [st] { st->stop(); });
}

std::string HttpServer::Addr() const { return st_->addr; }

// Includes connections that are in the handshake, being refused or lingering, even though a
// lingering one has already given up its ticket.
size_t HttpServer::OpenConnections() const { return st_->live.size(); }

}  // namespace corvane
