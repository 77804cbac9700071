// Internal to transport.cpp and transport_tls.cpp: the Beast-based connection, templated on the
// stream under the WebSocket (a TCP socket, or TLS over one). Never include this elsewhere: it pulls
// in Beast.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <unordered_set>

#include "core/log.h"
#include "server/transport.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane::rendezvous::internal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connection that Transport::Stop can end.
class Tracked {
 public:
  virtual void Shutdown() = 0;

 protected:
  ~Tracked() = default;
};

struct TransportState {
  TransportState(Executor e, TransportOptions o, Router& r)
      : ex(e), opts(std::move(o)), router(r), acceptor(e), caps(opts.caps) {}
  Executor ex;
  TransportOptions opts;
  Router& router;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;  // set when serving TLS
  std::unordered_set<Tracked*> live;
  SocketCaps caps;
  bool stopped = false;
};

// A socket's place in the caps, released when the connection object goes.
struct CapsTicket {
  CapsTicket(std::shared_ptr<TransportState> st, std::string ip, SocketCaps::Verdict v, bool counted)
      : st(std::move(st)), ip(std::move(ip)), verdict(v), countAddress(counted) {}
  ~CapsTicket() {
    if (st) st->caps.Release(ip, verdict, countAddress);
  }
  CapsTicket(const CapsTicket&) = delete;
  CapsTicket& operator=(const CapsTicket&) = delete;
  std::shared_ptr<TransportState> st;
  std::string ip;
  SocketCaps::Verdict verdict;
  bool countAddress;
};

// Starts serving one accepted TLS connection (transport_tls.cpp).
void ServeTls(std::shared_ptr<TransportState> st, tcp::socket sock, std::string remoteIp,
              std::unique_ptr<CapsTicket> ticket);
// Loads the certificate chain and key into a new TLS server context (transport_tls.cpp).
Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(const std::string& cert, const std::string& key);

inline constexpr Duration kCloseGrace = 5s;
inline constexpr size_t kHeaderLimit = 16 * 1024;

template <class Stream>
class BeastConn final : public ServerConn, public Tracked {
 public:
  template <class... Args>
  BeastConn(std::shared_ptr<TransportState> st, std::string remoteIp, std::unique_ptr<CapsTicket> ticket,
            Args&&... args)
      : st_(std::move(st)),
        remoteIp_(std::move(remoteIp)),
        ticket_(std::move(ticket)),
        ws_(std::forward<Args>(args)...),
        timer_(st_->ex) {
    st_->live.insert(this);
  }
  ~BeastConn() override { st_->live.erase(this); }

  websocket::stream<Stream>& ws() { return ws_; }
  const std::string& remoteIp() const { return remoteIp_; }

  // Limits whatever comes next (TLS handshake, a request) to d; nullopt lifts the limit.
  void SetDeadline(std::optional<Duration> d) {
    if (d) {
      hardDeadline_ = Clock::now() + *d;
    } else {
      hardDeadline_.reset();
    }
    rearm();
  }

  // Serves plain HTTP requests until one is upgraded to a WebSocket (its request is returned) or the
  // connection ends (nullopt).
  Task<std::optional<RequestInfo>> ServeHttp() {
    beast::flat_buffer buf;
    bool first = true;
    const auto verdict = ticket_ ? ticket_->verdict : SocketCaps::Verdict::kServe;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      // The body, if any, is limited below once the route is known (Router::BodyLimit).
      parser.body_limit(boost::none);
      if (verdict != SocketCaps::Verdict::kServe) {
        SetDeadline(st_->opts.refuseTimeout);
      } else {
        SetDeadline(first ? st_->opts.requestTimeout : st_->opts.keepAliveIdle);
      }
      auto [ec, n] = co_await http::async_read_header(ws_.next_layer(), buf, parser, kUseAwaitable);
      first = false;
      if (ec) {
        bool malformed = ec != http::error::end_of_stream && ec != asio::error::eof &&
                         ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
                         ec != asio::error::connection_reset && !closed_;
        if (malformed) {
          int status = ec == http::error::header_limit ? 431 : 400;
          co_await reply(11, false, badRequest(status));
        }
        abortSocket();
        co_return std::nullopt;
      }
      auto& req = parser.get();
      RequestInfo info;
      info.method = std::string(req.method_string());
      info.remoteIp = remoteIp_;
      info.upgrade = websocket::is_upgrade(req);
      if (!ParseTarget(std::string_view(req.target().data(), req.target().size()), info.path, info.query)) {
        co_await reply(req.version(), false, badRequest(400));
        abortSocket();
        co_return std::nullopt;
      }
      std::string xff;
      for (const auto& f : req) {
        if (beast::iequals(f.name_string(), "X-Forwarded-For")) {
          if (!xff.empty()) xff += ",";
          xff += std::string(f.value());
        } else if (beast::iequals(f.name_string(), "X-HV-FP") && !info.fingerprint) {
          info.fingerprint = std::string(f.value());
        }
      }
      if (!xff.empty()) info.forwardedFor = std::move(xff);

      // A socket over the caps gets one short answer and is closed.
      std::optional<HttpReply> refusal;
      if (verdict == SocketCaps::Verdict::kBusy) {
        refusal = HttpReply{503, "text/plain; charset=utf-8", "server busy, try again later\n"};
      } else if (verdict == SocketCaps::Verdict::kTooMany) {
        refusal = HttpReply{429, "text/plain; charset=utf-8", "too many connections from your address\n"};
      } else if (info.upgrade && st_->router.IsSocketPath(info.path)) {
        refusal = st_->router.Admit(info);
      }
      if (refusal) {
        co_await reply(req.version(), false, std::move(*refusal));
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ignored);
        abortSocket();
        co_return std::nullopt;
      }

      if (info.upgrade && st_->router.IsSocketPath(info.path)) {
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "corvane-rendezvous"); }));
        // Each written piece goes out as one frame; the relay decides the pieces.
        ws_.auto_fragment(false);
        // The message limit is enforced here rather than by Beast: Beast's own check closes the socket
        // with the rest of the message unread, and the reset that follows can swallow the close frame
        // telling the peer why. Closing through async_close drains what the peer is still sending.
        ws_.read_message_max(0);
        readLimit_ = st_->opts.readLimit;
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { lastHeard_ = Clock::now(); });
        SetDeadline(st_->opts.requestTimeout);
        auto [aec] = co_await ws_.async_accept(req, kUseAwaitable);
        if (aec || closed_) {
          abortSocket();
          co_return std::nullopt;
        }
        SetDeadline(std::nullopt);
        upgraded_ = true;
        lastHeard_ = Clock::now();
        co_return info;
      }

      const size_t bodyLimit = refusal || info.upgrade ? 0 : st_->router.BodyLimit(info);
      if (bodyLimit > 0) {
        // A declared length over the limit is refused before anything of the body is read; the limit
        // set here catches chunked bodies (the declared length was checked with the header).
        const auto declared = parser.content_length();
        http::request_parser<http::string_body> bodyParser{std::move(parser)};
        bodyParser.body_limit(bodyLimit);
        SetDeadline(st_->opts.bodyTimeout);
        boost::system::error_code bec;
        if (declared && *declared > bodyLimit) {
          bec = http::error::body_limit;
        } else {
          auto [rec, rn] = co_await http::async_read(ws_.next_layer(), buf, bodyParser, kUseAwaitable);
          bec = rec;
        }
        if (bec && bec != http::error::body_limit) {
          abortSocket();
          co_return std::nullopt;
        }
        const unsigned version = bodyParser.get().version();
        const bool keepBody = !bec && bodyParser.get().keep_alive() && !st_->stopped;
        Result<std::string> body = bec ? Result<std::string>(Error(ErrCode::kResourceExhausted, "request body too large"))
                                       : Result<std::string>(std::move(bodyParser.get().body()));
        // The answer may take a while (the router has its own deadlines); nothing is read meanwhile.
        SetDeadline(std::nullopt);
        HttpReply answer = co_await st_->router.HandleBody(std::move(info), std::move(body));
        if (closed_) co_return std::nullopt;
        bool sent = co_await reply(version, keepBody, std::move(answer));
        if (!sent || !keepBody) {
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ignored);
          abortSocket();
          co_return std::nullopt;
        }
        continue;
      }
      if (!parser.is_done()) {
        auto [rec, rn] = co_await http::async_read(ws_.next_layer(), buf, parser, kUseAwaitable);
        if (rec) {
          if (!closed_) co_await reply(req.version(), false, badRequest(400));
          abortSocket();
          co_return std::nullopt;
        }
      }

      bool keep = req.keep_alive() && !st_->stopped;
      bool ok = co_await reply(req.version(), keep, st_->router.HandleHttp(info));
      if (!ok || !keep) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ignored);
        abortSocket();
        co_return std::nullopt;
      }
    }
  }

  // ServerConn.
  Task<Result<Chunk>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return Closed();
    size_t want = buf.size();
    // Read at most one byte past the limit: enough to know the message is too big, too little to
    // pass any of the excess on.
    if (readLimit_ != 0) want = std::min(want, readLimit_ - msgBytes_ + 1);
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), want), kUseAwaitable);
    if (ec) co_return readError(ec);
    lastHeard_ = Clock::now();
    msgBytes_ += n;
    if (readLimit_ != 0 && msgBytes_ > readLimit_) {
      Close(kCloseTooBig);
      co_return Error(ErrCode::kResourceExhausted, "message too big");
    }
    bool fin = ws_.is_message_done();
    if (fin) msgBytes_ = 0;
    co_return Chunk{n, ws_.got_text(), fin};
  }

  Task<Status> WriteSome(bool text, bool fin, std::span<const uint8_t> data) override {
    if (closed_) co_return Closed();
    if (!midMessage_) ws_.text(text);
    writing_ = true;
    writeStart_ = Clock::now();
    rearm();
    auto [ec, n] = co_await ws_.async_write_some(fin, asio::buffer(data.data(), data.size()), kUseAwaitable);
    writing_ = false;
    if (ec) {
      if (closed_) co_return Closed();
      abortSocket();
      co_return Unavailable("websocket write: " + ec.message());
    }
    midMessage_ = !fin;
    co_return Ok();
  }

  void SetReadLimit(size_t bytes) override { readLimit_ = bytes; }
  void SetIdleTimeout(Duration d) override {
    idle_ = d;
    lastHeard_ = Clock::now();
    rearm();
  }
  void SetWriteTimeout(Duration d) override { writeTimeout_ = d; }

  void Close(uint16_t code) override {
    if (closed_) return;
    closed_ = true;
    if (!upgraded_ || !ws_.is_open()) {
      abortSocket();
      return;
    }
    hardDeadline_ = Clock::now() + kCloseGrace;
    rearm();
    auto self = std::static_pointer_cast<BeastConn>(shared_from_this());
    Spawn(st_->ex, closeTask(std::move(self), code), "websocket close");
  }

  bool IsOpen() const override { return !closed_ && beast::get_lowest_layer(ws_).is_open(); }
  uint16_t PeerCloseCode() const override { return peerCode_; }

  void Shutdown() override { Close(kCloseGoingAway); }

  // Closes the socket at once; pending operations end with errors.
  void abortSocket() {
    closed_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    timer_.cancel();
  }

 private:
  static Task<void> closeTask(std::shared_ptr<BeastConn> self, uint16_t code) {
    co_await self->ws_.async_close(websocket::close_reason(code), kUseAwaitable);
    self->abortSocket();
  }

  // The answer to a request that cannot be served. Made by a function: GCC 12 miscompiles a braced
  // HttpReply temporary passed straight to the reply coroutine (its body string is copied bitwise and
  // freed from the wrong frame).
  static HttpReply badRequest(int status) { return HttpReply{status, "text/plain; charset=utf-8", "bad request\n"}; }

  Task<bool> reply(unsigned version, bool keepAlive, HttpReply r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::server, "corvane-rendezvous");
    res.set(http::field::content_type, r.contentType);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keepAlive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    SetDeadline(st_->opts.requestTimeout);
    auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, kUseAwaitable);
    co_return !ec && !closed_;
  }

  Error readError(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) {
      peerCode_ = ws_.reason().code;
      closed_ = true;
      timer_.cancel();
      return Closed(StrFormatClose(peerCode_));
    }
    if (closed_) return Closed();
    abortSocket();
    return Unavailable("websocket read: " + ec.message());
  }

  static std::string StrFormatClose(uint16_t code) { return "websocket: close " + std::to_string(code); }

  // The watchdog: one timer per connection, armed for the earliest thing it watches. Activity only
  // moves timestamps; the timer re-arms itself lazily when it fires early.
  Clock::time_point due() const {
    auto t = Clock::time_point::max();
    if (hardDeadline_) t = std::min(t, *hardDeadline_);
    if (idle_ > Duration::zero() && !closed_) t = std::min(t, lastHeard_ + idle_);
    if (writing_ && writeTimeout_ > Duration::zero()) t = std::min(t, writeStart_ + writeTimeout_);
    return t;
  }

  void rearm() {
    auto t = due();
    if (t == Clock::time_point::max()) return;
    if (armed_ && armedAt_ <= t) return;
    armed_ = true;
    armedAt_ = t;
    timer_.expires_at(t);
    std::weak_ptr<ServerConn> weak = weak_from_this();
    timer_.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) static_cast<BeastConn*>(self.get())->onTimer();
    });
  }

  void onTimer() {
    armed_ = false;
    if (due() <= Clock::now()) {
      abortSocket();
      return;
    }
    rearm();
  }

  std::shared_ptr<TransportState> st_;
  std::string remoteIp_;
  std::unique_ptr<CapsTicket> ticket_;
  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
  Clock::time_point lastHeard_{};
  Clock::time_point writeStart_{};
  Clock::time_point armedAt_{};
  std::optional<Clock::time_point> hardDeadline_;
  size_t readLimit_ = 0;
  size_t msgBytes_ = 0;  // of the message being read
  Duration idle_{};
  Duration writeTimeout_{};
  uint16_t peerCode_ = 0;
  bool armed_ = false;
  bool writing_ = false;
  bool midMessage_ = false;
  bool closed_ = false;
  bool upgraded_ = false;
};

// Serves one connection from its first request to its end.
template <class Stream>
Task<void> ServeConn(std::shared_ptr<TransportState> st, std::shared_ptr<BeastConn<Stream>> conn) {
  auto info = co_await conn->ServeHttp();
  if (!info) co_return;
  co_await st->router.HandleSocket(std::move(*info), std::move(conn));
}

}  // namespace corvane::rendezvous::internal
