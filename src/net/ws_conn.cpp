// WsConn on Boost.Beast: the connection state machine (shared by client and server connections and by
// plain and TLS streams), the dial (proxy, TLS, opening handshake) and the server-side accept.
#include "net/ws_conn.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <array>
#include <list>

#include "core/log.h"
#include "core/strings.h"
#include "net/internal/dial.h"
#include "net/internal/net_error.h"
#include "net/internal/url.h"
#include "net/internal/ws_accept.h"

namespace corvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using netinternal::NetError;
using netinternal::TcpStream;
using netinternal::TlsStream;

namespace {

// Bound on the close handshake that Close starts in the background.
constexpr Duration kCloseTimeout = std::chrono::seconds(3);

// Coroutines parked until woken, until their deadline passes, or until they are cancelled from outside.
class WaitList {
 public:
  enum class Outcome { kWoken, kTimedOut, kCancelled };

  Task<Outcome> Wait(const Executor& ex, std::optional<Clock::time_point> deadline) {
    asio::steady_timer t(ex, deadline.value_or(Clock::time_point::max()));
    auto it = timers_.insert(timers_.end(), &t);
    auto [ec] = co_await t.async_wait(kUseAwaitable);
    timers_.erase(it);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Outcome::kCancelled;
    co_return ec ? Outcome::kWoken : Outcome::kTimedOut;
  }
  void WakeAll() {
    for (auto* t : timers_) t->cancel();
  }

 private:
  std::list<asio::steady_timer*> timers_;
};

}  // namespace

// The stream-independent part: read pump, write turn, deadlines, close. All members are used on ex_.
class WsConn::Impl : public std::enable_shared_from_this<WsConn::Impl> {
 public:
  Impl(Executor ex, std::string remoteIp, size_t readChunk, size_t readLimit)
      : ex_(std::move(ex)), remoteIp_(std::move(remoteIp)), readChunk_(readChunk), readLimit_(readLimit), watchdog_(ex_) {}
  virtual ~Impl() = default;

  static Task<Result<Message>> Read(std::shared_ptr<Impl> self);
  // type nullopt: a ping with pingTimeout; otherwise a data message under the write deadline.
  static Task<Status> Write(std::shared_ptr<Impl> self, std::optional<MsgType> type, std::span<const uint8_t> data,
                            Duration pingTimeout);

  void SetReadDeadline(std::optional<Clock::time_point> t) {
    readDeadline_ = t;
    readers_.WakeAll();
  }
  void SetWriteDeadline(std::optional<Clock::time_point> t) {
    writeDeadline_ = t;
    if (writing_ && !pingInFlight_) armWatchdog(t);
    writers_.WakeAll();
  }
  void SetPongHandler(std::function<void()> h) { onPong_ = std::move(h); }
  void SetReadLimit(size_t n) {
    readLimit_ = n;
    applyReadLimit(n);
  }
  void CloseAnyThread() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->close(); });
  }
  const std::string& remoteIp() const { return remoteIp_; }
  const Executor& executor() const { return ex_; }

 protected:
  // Stream operations; at most one read-side and one write-side operation at a time.
  virtual Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) = 0;
  virtual bool messageDone() const = 0;
  virtual bool gotText() const = 0;
  virtual bool isOpen() const = 0;
  virtual websocket::close_reason closeReason() const = 0;
  virtual Task<error_code> writeMessage(bool text, asio::const_buffer b) = 0;
  virtual Task<error_code> ping() = 0;
  virtual Task<error_code> closeHandshake() = 0;
  virtual void closeSocket() = 0;
  virtual void applyReadLimit(size_t n) = 0;

  // Called by the stream's control callback (inside a read): hands the pong to the user's handler.
  void pongReceived() {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->onPong_) {
        auto h = self->onPong_;  // the handler may replace itself
        h();
      }
    });
  }

 private:
  static Task<void> pump(std::shared_ptr<Impl> self);
  static Task<void> gracefulClose(std::shared_ptr<Impl> self);
  Error readError(const error_code& ec) const;
  void close();
  void fail(const Error& e) {
    if (!broken_) broken_ = e;
  }
  void armWatchdog(std::optional<Clock::time_point> t);

  Executor ex_;
  std::string remoteIp_;
  size_t readChunk_;
  size_t readLimit_;

  bool closed_ = false;              // Close was called
  std::optional<Error> broken_;      // the connection failed; every later operation reports this
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;
  std::function<void()> onPong_;

  bool readInFlight_ = false;        // the pump holds a read on the stream
  std::optional<Message> ready_;     // a message read by the pump and not yet returned
  WaitList readers_;

  bool writing_ = false;             // a write or ping holds the stream's write side
  bool pingInFlight_ = false;
  bool writeTimedOut_ = false;
  uint64_t watchGen_ = 0;
  asio::steady_timer watchdog_;      // closes the socket when the current write passes its deadline
  WaitList writers_;
};

Task<Result<Message>> WsConn::Impl::Read(std::shared_ptr<Impl> self) {
  for (;;) {
    if (self->closed_) co_return Closed();
    if (self->ready_) {
      Message m = std::move(*self->ready_);
      self->ready_.reset();
      co_return m;
    }
    if (self->broken_) co_return *self->broken_;
    if (self->readDeadline_ && Clock::now() >= *self->readDeadline_) {
      co_return DeadlineExceeded("websocket: read: i/o timeout");
    }
    if (!self->readInFlight_) {
      self->readInFlight_ = true;
      Spawn(self->ex_, pump(self), "websocket read");
    }
    auto out = co_await self->readers_.Wait(self->ex_, self->readDeadline_);
    if (out == WaitList::Outcome::kCancelled) co_return Cancelled();
  }
}

// Reads one whole message into a buffer of its own, in chunks of readChunk_ bytes.
Task<void> WsConn::Impl::pump(std::shared_ptr<Impl> self) {
  Bytes data;
  size_t n = 0;
  error_code ec;
  for (;;) {
    if (data.size() - n < self->readChunk_) data.resize(n + self->readChunk_);
    auto [e, got] = co_await self->readSome(asio::buffer(data.data() + n, self->readChunk_));
    n += got;
    if (e) {
      ec = e;
      break;
    }
    if (self->closed_) {
      ec = asio::error::operation_aborted;  // leave the rest to the close handshake
      break;
    }
    if (self->messageDone()) break;
  }
  self->readInFlight_ = false;
  if (!ec) {
    data.resize(n);
    if (data.capacity() > 2 * n + 4096) data.shrink_to_fit();
    self->ready_ = Message{self->gotText() ? MsgType::kText : MsgType::kBinary, std::move(data)};
  } else if (!self->closed_) {
    self->fail(self->readError(ec));
  }
  self->readers_.WakeAll();
}

Error WsConn::Impl::readError(const error_code& ec) const {
  if (ec == websocket::error::closed) {
    auto r = closeReason();
    return netinternal::CloseError(r.code, std::string_view(r.reason.data(), r.reason.size()));
  }
  if (ec == websocket::error::message_too_big) {
    return Error(ErrCode::kResourceExhausted,
                 StrFormat("websocket: read limit exceeded: message over %zu bytes", readLimit_));
  }
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
    return netinternal::CloseError(1006, "unexpected end of stream");
  }
  return NetError(ec, "websocket: read");
}

Task<Status> WsConn::Impl::Write(std::shared_ptr<Impl> self, std::optional<MsgType> type,
                                 std::span<const uint8_t> data, Duration pingTimeout) {
  const bool isPing = !type.has_value();
  const std::optional<Clock::time_point> pingDeadline =
      isPing ? std::optional<Clock::time_point>(Clock::now() + pingTimeout) : std::nullopt;
  auto deadline = [&] { return isPing ? pingDeadline : self->writeDeadline_; };
  for (;;) {
    if (self->closed_) co_return Closed();
    if (self->broken_) co_return *self->broken_;
    auto d = deadline();
    if (d && Clock::now() >= *d) co_return DeadlineExceeded("websocket: write: i/o timeout");
    if (!self->writing_) break;
    auto out = co_await self->writers_.Wait(self->ex_, d);
    if (out == WaitList::Outcome::kCancelled) co_return Cancelled();
  }

  self->writing_ = true;
  self->pingInFlight_ = isPing;
  self->writeTimedOut_ = false;
  self->armWatchdog(deadline());
  error_code ec;
  if (isPing) {
    ec = co_await self->ping();
  } else {
    ec = co_await self->writeMessage(*type == MsgType::kText, asio::buffer(data.data(), data.size()));
  }
  self->writing_ = false;
  self->pingInFlight_ = false;
  self->armWatchdog(std::nullopt);

  Status st;
  if (ec) {
    if (self->closed_) {
      st = Closed();
    } else if (self->writeTimedOut_) {
      st = DeadlineExceeded("websocket: write: i/o timeout");
    } else if (ec == asio::error::operation_aborted) {
      st = Cancelled("websocket: write cancelled");
    } else if (ec == websocket::error::closed) {
      auto r = self->closeReason();
      st = netinternal::CloseError(r.code, std::string_view(r.reason.data(), r.reason.size()));
    } else {
      st = NetError(ec, "websocket: write");
    }
    if (!self->closed_) {
      // A partly written frame leaves the stream unusable.
      self->fail(Error(ErrCode::kClosed, st.error().text()));
      self->closeSocket();
      self->readers_.WakeAll();
    }
  }
  self->writers_.WakeAll();
  co_return st;
}

void WsConn::Impl::armWatchdog(std::optional<Clock::time_point> t) {
  ++watchGen_;
  watchdog_.cancel();
  if (!t) return;
  watchdog_.expires_at(*t);
  watchdog_.async_wait([weak = weak_from_this(), gen = watchGen_](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || gen != self->watchGen_ || !self->writing_) return;
    self->writeTimedOut_ = true;
    self->closeSocket();
  });
}

void WsConn::Impl::close() {
  if (closed_) return;
  closed_ = true;
  readers_.WakeAll();
  writers_.WakeAll();
  if (writing_ || broken_ || !isOpen()) {
    closeSocket();
    return;
  }
  writing_ = true;  // the close frame holds the write side from now on
  Spawn(ex_, gracefulClose(shared_from_this()), "websocket close");
}

Task<void> WsConn::Impl::gracefulClose(std::shared_ptr<Impl> self) {
  co_await self->closeHandshake();  // bounded by the stream's close time-out
  self->closeSocket();
}

// ---------------------------------------------------------------------------------------------------
namespace netinternal {

// Teardown after a close frame (found by argument-dependent lookup from the WebSocket stream). Like the
// library's: send FIN, read until the peer's FIN (or TLS close_notify), close. Unlike it, the wait
// ends after kCloseTimeout, so a peer that never closes cannot hold a failing read forever. It always
// reports success: the socket is closed either way, and the WebSocket then reports why it closed.
struct TcpTeardownOp {
  TcpStream& s;
  std::unique_ptr<std::array<char, 1024>> buf = std::make_unique<std::array<char, 1024>>();
  bool started = false;
  template <class Self>
  void operator()(Self& self, error_code ec = {}, size_t = 0) {
    if (!started) {
      started = true;
      error_code ignored;
      s.socket().shutdown(tcp::socket::shutdown_send, ignored);
      s.expires_after(kCloseTimeout);
    } else if (ec) {
      s.close();
      self.complete(error_code{});
      return;
    }
    s.async_read_some(asio::buffer(*buf), std::move(self));
  }
};

struct TlsTeardownOp {
  TlsStream& s;
  bool started = false;
  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    if (!started) {
      started = true;
      beast::get_lowest_layer(s).expires_after(kCloseTimeout);
      s.async_shutdown(std::move(self));
      return;
    }
    beast::get_lowest_layer(s).close();
    self.complete(error_code{});
  }
};

template <class Handler>
void async_teardown(beast::role_type, TcpStream& s, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(TcpTeardownOp{s}, handler, s);
}

template <class Handler>
void async_teardown(beast::role_type, TlsStream& s, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(TlsTeardownOp{s}, handler, s);
}

}  // namespace netinternal

namespace {

template <class Next>
class StreamImpl final : public WsConn::Impl {
 public:
  StreamImpl(Executor ex, Next next, std::string remoteIp, size_t readChunk, size_t readLimit, size_t writeBuffer,
             std::shared_ptr<void> keep)
      : Impl(std::move(ex), std::move(remoteIp), readChunk, readLimit), ws_(std::move(next)), keep_(std::move(keep)) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    ws_.read_message_max(readLimit);
    ws_.write_buffer_bytes(writeBuffer);
    ws_.auto_fragment(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongReceived();
    });
  }

  Task<Status> ClientHandshake(const netinternal::WsUrl& u, const DialOptions& opts, Clock::time_point deadline) {
    beast::get_lowest_layer(ws_).expires_never();
    auto remaining = deadline - Clock::now();
    if (remaining <= Duration::zero()) co_return DeadlineExceeded("opening handshake: i/o timeout");
    ws_.set_option(websocket::stream_base::timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(remaining),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "Corvane");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, u.hostHeader, u.target, kUseAwaitable);
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        std::string text = StrFormat("bad handshake: HTTP %u %s", res.result_int(),
                                     std::string(res.reason()).c_str());
        std::string_view body = TrimSpace(res.body());
        if (!body.empty() && body.size() <= 200) text += ": " + std::string(body);
        co_return Error(ErrCode::kUnavailable, text);
      }
      co_return NetError(ec, "opening handshake");
    }
    afterHandshake();
    co_return Ok();
  }

  Task<Status> ServerAccept(const netinternal::UpgradeRequest& req, Duration timeout) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                                                   websocket::stream_base::none(), false});
    auto [ec] = co_await ws_.async_accept(req, kUseAwaitable);
    if (ec) co_return NetError(ec, "websocket: accept");
    afterHandshake();
    co_return Ok();
  }

 protected:
  Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await ws_.async_read_some(b, kUseAwaitable);
    co_return std::tuple<error_code, size_t>{ec, n};
  }
  bool messageDone() const override { return ws_.is_message_done(); }
  bool gotText() const override { return ws_.got_text(); }
  bool isOpen() const override { return ws_.is_open(); }
  websocket::close_reason closeReason() const override { return ws_.reason(); }
  Task<error_code> writeMessage(bool text, asio::const_buffer b) override {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(b, kUseAwaitable);
    co_return ec;
  }
  Task<error_code> ping() override {
    auto [ec] = co_await ws_.async_ping({}, kUseAwaitable);
    co_return ec;
  }
  Task<error_code> closeHandshake() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kUseAwaitable);
    co_return ec;
  }
  void closeSocket() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  void applyReadLimit(size_t n) override { ws_.read_message_max(n); }

 private:
  void afterHandshake() {
    // From here the handshake time-out bounds only the close handshake.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(kCloseTimeout),
                                                   websocket::stream_base::none(), false});
  }

  websocket::stream<Next> ws_;
  std::shared_ptr<void> keep_;  // e.g. the TLS context the stream refers to
};

using PlainImpl = StreamImpl<TcpStream>;
using TlsImpl = StreamImpl<TlsStream>;

std::string peerIp(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

std::optional<std::string> stdGetenv(const char* name) {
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

// The dial steps shared with the HTTP client (net/internal/dial.h).
namespace netinternal {

// Resolves host and connects, all before deadline.
Task<Result<TcpStream>> connectTcp(Executor ex, std::string host, uint16_t port, Clock::time_point deadline) {
  std::vector<tcp::endpoint> eps;
  error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  if (!aec) {
    eps.emplace_back(addr, port);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([resolver](error_code ec) {
      if (!ec) resolver->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), kUseAwaitable);
    timer.cancel();
    if (rec) {
      if (Clock::now() >= deadline) co_return DeadlineExceeded("lookup " + host + ": i/o timeout");
      co_return NetError(rec, "lookup " + host);
    }
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  TcpStream s(ex);
  s.expires_at(deadline);
  auto [cec, ep] = co_await s.async_connect(eps, kUseAwaitable);
  if (cec) co_return NetError(cec, "connect " + netinternal::JoinHostPort(host, port));
  error_code ignored;
  s.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::move(s);
}

// Opens a tunnel to target through an HTTP proxy with CONNECT.
Task<Status> proxyConnect(TcpStream& s, const netinternal::ProxyUrl& px, const std::string& target,
                          Clock::time_point deadline) {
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
  if (rec) co_return NetError(rec, "proxy CONNECT");
  const auto& res = p.get();
  if (res.result_int() < 200 || res.result_int() > 299) {
    co_return Error(ErrCode::kUnavailable, StrFormat("proxy CONNECT: HTTP %u %s", res.result_int(),
                                                     std::string(res.reason()).c_str()));
  }
  if (buf.size() != 0) co_return Error(ErrCode::kUnavailable, "proxy CONNECT: unexpected data after the answer");
  co_return Ok();
}

}  // namespace netinternal

namespace {

using netinternal::connectTcp;
using netinternal::proxyConnect;

Task<Result<std::shared_ptr<WsConn>>> dial(std::string url, DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  CO_ASSIGN_OR_RETURN(netinternal::WsUrl u, netinternal::ParseWsUrl(url));
  std::string proxy = opts.proxy ? *opts.proxy : ProxyFromEnvironment(u.scheme, u.host, u.port, stdGetenv);
  std::optional<netinternal::ProxyUrl> px;
  if (!proxy.empty()) {
    CO_ASSIGN_OR_RETURN(px, netinternal::ParseProxyUrl(proxy));
  }
  const auto deadline = Clock::now() + opts.handshakeTimeout;
  const std::string target = netinternal::JoinHostPort(u.host, u.port);

  auto conn = co_await connectTcp(ex, px ? px->host : u.host, px ? px->port : u.port, deadline);
  if (!conn.has_value()) co_return px ? conn.error().wrap("proxy") : conn.error();
  TcpStream tcpStream = std::move(conn).value();
  if (px) CO_RETURN_IF_ERROR(co_await proxyConnect(tcpStream, *px, target, deadline));
  std::string ip = peerIp(tcpStream.socket());

  if (!u.tls) {
    auto impl = std::make_shared<PlainImpl>(ex, std::move(tcpStream), ip, kWsClientBufferBytes, opts.readLimit,
                                            kWsClientBufferBytes, nullptr);
    CO_RETURN_IF_ERROR(co_await impl->ClientHandshake(u, opts, deadline));
    co_return std::make_shared<WsConn>(impl);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) co_return NetError(ec, "tls: loading the system certificate store");
  if (!opts.caFile.empty()) {
    ctx->load_verify_file(opts.caFile, ec);
    if (ec) co_return NetError(ec, "tls: loading CA file " + opts.caFile);
  }
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  TlsStream tls(std::move(tcpStream), *ctx);
  if (!isIpLiteral(u.host) && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
    co_return Error(ErrCode::kInternal, "tls: cannot set the server name");
  }
  tls.set_verify_callback(ssl::host_name_verification(u.host));
  beast::get_lowest_layer(tls).expires_at(deadline);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kUseAwaitable);
  if (hec) co_return NetError(hec, "tls handshake");
  auto impl = std::make_shared<TlsImpl>(ex, std::move(tls), ip, kWsClientBufferBytes, opts.readLimit,
                                        kWsClientBufferBytes, ctx);
  CO_RETURN_IF_ERROR(co_await impl->ClientHandshake(u, opts, deadline));
  co_return std::make_shared<WsConn>(impl);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
Task<Result<std::shared_ptr<WsConn>>> WsConn::Dial(std::string url, DialOptions opts) {
  auto r = co_await dial(url, std::move(opts));
  if (r.has_value()) co_return r;
  // Name the target once, whatever step failed.
  std::string shown = url.substr(0, url.find('?'));
  co_return r.error().wrap("websocket: dial " + shown);
}

Task<Result<std::shared_ptr<WsConn>>> WsConn::Dial(std::string url) { return Dial(std::move(url), DialOptions{}); }

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() { impl_->CloseAnyThread(); }

Task<Result<Message>> WsConn::ReadMessage() { return Impl::Read(impl_); }
Task<Status> WsConn::WriteMessage(MsgType type, std::span<const uint8_t> data) {
  return Impl::Write(impl_, type, data, Duration::zero());
}
Task<Status> WsConn::Ping(Duration writeTimeout) { return Impl::Write(impl_, std::nullopt, {}, writeTimeout); }
void WsConn::SetReadDeadline(std::optional<Clock::time_point> t) { impl_->SetReadDeadline(t); }
void WsConn::SetWriteDeadline(std::optional<Clock::time_point> t) { impl_->SetWriteDeadline(t); }
void WsConn::Close() { impl_->CloseAnyThread(); }
void WsConn::SetPongHandler(std::function<void()> onPong) { impl_->SetPongHandler(std::move(onPong)); }
void WsConn::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }
std::string WsConn::RemoteAddress() const { return impl_->remoteIp(); }
const Executor& WsConn::executor() const { return impl_->executor(); }

// ---------------------------------------------------------------------------------------------------
namespace netinternal {

Task<Result<std::shared_ptr<WsConn>>> AcceptWebSocket(TcpStream stream, UpgradeRequest req, AcceptSettings s) {
  auto ex = stream.get_executor();
  std::string ip = peerIp(stream.socket());
  auto impl = std::make_shared<PlainImpl>(ex, std::move(stream), ip, s.readBufferBytes, s.readLimit,
                                          s.writeBufferBytes, s.keep);
  CO_RETURN_IF_ERROR(co_await impl->ServerAccept(req, s.acceptTimeout));
  co_return std::make_shared<WsConn>(impl);
}

Task<Result<std::shared_ptr<WsConn>>> AcceptWebSocket(TlsStream stream, UpgradeRequest req, AcceptSettings s) {
  auto ex = stream.get_executor();
  std::string ip = peerIp(beast::get_lowest_layer(stream).socket());
  auto impl = std::make_shared<TlsImpl>(ex, std::move(stream), ip, s.readBufferBytes, s.readLimit,
                                        s.writeBufferBytes, s.keep);
  CO_RETURN_IF_ERROR(co_await impl->ServerAccept(req, s.acceptTimeout));
  co_return std::make_shared<WsConn>(impl);
}

}  // namespace netinternal
}  // namespace corvane
