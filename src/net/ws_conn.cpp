// WsConn on Boost.Beast: the connection state machine (shared by client and server connections and by
// plain and TLS streams), the opening handshake of a dial and the server-side accept. The connection
// steps before the handshake (proxy, TCP, TLS) are in dial.cpp.
#include "net/ws_conn.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <array>
#include <list>
#include <type_traits>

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
      : ex_(std::move(ex)),
        remoteIp_(std::move(remoteIp)),
        readChunk_(readChunk),
        readLimit_(readLimit),
        idleTimer_(ex_) {}
  virtual ~Impl() = default;

  static Task<Result<Message>> Read(std::shared_ptr<Impl> self);
  // type nullopt: a ping with pingTimeout; otherwise a data message under the write deadline.
  static Task<Status> Write(std::shared_ptr<Impl> self, std::optional<MsgType> type, std::span<const uint8_t> data,
                            Duration pingTimeout);
  // Piece-wise reading and writing (WsConn::ReadSome/WriteSome).
  static Task<Result<WsPiece>> ReadPiece(std::shared_ptr<Impl> self, std::span<uint8_t> buf);
  static Task<Status> WritePiece(std::shared_ptr<Impl> self, bool text, bool fin, std::span<const uint8_t> data);
  static Task<Status> PingPiece(std::shared_ptr<Impl> self);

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
    if (!pieceMode_) applyReadLimit(n);
  }
  void SetIdleTimeout(Duration d) {
    idle_ = d;
    lastHeard_ = Clock::now();
    armIdle();
  }
  void SetPieceWriteTimeout(Duration d) { pieceWriteTimeout_ = d; }
  void CloseAnyThread(uint16_t code) {
    asio::dispatch(ex_, [self = shared_from_this(), code] {
      if (!self->closed_) self->closeCode_ = code;
      self->close();
    });
  }
  uint16_t peerCloseCode() const { return peerCode_; }
  bool open() const { return !closed_ && !broken_ && isOpen(); }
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
  // One piece of a message as one frame; the first piece of a message sets its type.
  virtual Task<error_code> writeSome(bool text, bool fin, asio::const_buffer b) = 0;
  virtual Task<error_code> ping() = 0;
  virtual Task<error_code> closeHandshake(uint16_t code) = 0;
  virtual void closeSocket() = 0;
  virtual void applyReadLimit(size_t n) = 0;

  // Called by the stream's control callback for every ping, pong or close frame: the peer is alive.
  void heard() { lastHeard_ = Clock::now(); }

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
  Error readError(const error_code& ec);
  void close();
  void armIdle();
  void armPieceWatch(Clock::time_point due);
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
  // Closes the socket when the current write passes its deadline; made by the first write with one
  // (a server's idle sockets never need it).
  std::unique_ptr<asio::steady_timer> watchdog_;
  WaitList writers_;

  uint16_t closeCode_ = 1000;        // sent in the close frame
  uint16_t peerCode_ = 0;            // the peer's close code, once it closed

  // Piece-wise use: the read limit is checked here (the library's own check would cut the stream
  // with the rest of the message unread, and the reset can swallow the close frame telling why).
  bool pieceMode_ = false;
  size_t msgBytes_ = 0;              // of the message being read piece by piece
  Duration pieceWriteTimeout_{};
  // The idle watchdog: closes the socket when nothing arrived for idle_.
  Duration idle_{};
  Clock::time_point lastHeard_{};
  uint64_t idleGen_ = 0;
  asio::steady_timer idleTimer_;
  // The piece writes' watchdog, armed lazily: a write only moves pieceStart_, and the timer, when it
  // fires early, waits again for the piece then in flight. So a busy relay costs no timer work per
  // piece.
  bool pieceWriting_ = false;
  bool piecePing_ = false;  // a PingBesidePieces is on its way
  Clock::time_point pieceStart_{};
  std::optional<Clock::time_point> pieceTimerAt_;
  std::unique_ptr<asio::steady_timer> pieceTimer_;  // made by the first piece written with a time-out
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
    if (!e) self->heard();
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

Error WsConn::Impl::readError(const error_code& ec) {
  if (ec == websocket::error::closed) {
    auto r = closeReason();
    peerCode_ = r.code;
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
  if (watchdog_) watchdog_->cancel();
  if (!t) return;
  if (!watchdog_) watchdog_ = std::make_unique<asio::steady_timer>(ex_);
  watchdog_->expires_at(*t);
  watchdog_->async_wait([weak = weak_from_this(), gen = watchGen_](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || gen != self->watchGen_ || !self->writing_) return;
    self->writeTimedOut_ = true;
    self->closeSocket();
  });
}

void WsConn::Impl::close() {
  if (closed_) return;
  closed_ = true;
  ++idleGen_;
  idleTimer_.cancel();
  readers_.WakeAll();
  writers_.WakeAll();
  // A whole-message write cut short leaves a partial frame behind; a piece in flight is a frame of its
  // own, and the library queues the close frame behind it.
  if ((writing_ && !pieceMode_) || broken_ || !isOpen()) {
    closeSocket();
    return;
  }
  writing_ = true;  // the close frame holds the write side from now on
  Spawn(ex_, gracefulClose(shared_from_this()), "websocket close");
}

Task<void> WsConn::Impl::gracefulClose(std::shared_ptr<Impl> self) {
  // The handshake is bounded by the stream's close time-out once it runs; this bounds the wait for a
  // piece still being written to a peer that does not read.
  asio::steady_timer bound(self->ex_, 2 * kCloseTimeout);
  bound.async_wait([weak = std::weak_ptr<Impl>(self)](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->closeSocket();
  });
  co_await self->closeHandshake(self->closeCode_);
  self->closeSocket();
}

void WsConn::Impl::armIdle() {
  const uint64_t gen = ++idleGen_;
  idleTimer_.cancel();
  if (idle_ <= Duration::zero() || closed_ || broken_) return;
  idleTimer_.expires_at(lastHeard_ + idle_);
  idleTimer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || gen != self->idleGen_ || self->closed_ || self->broken_) return;
    if (Clock::now() < self->lastHeard_ + self->idle_) {
      self->armIdle();  // something arrived meanwhile: wait from then
      return;
    }
    self->fail(DeadlineExceeded("websocket: nothing heard from the peer: idle timeout"));
    self->closeSocket();
    self->readers_.WakeAll();
    self->writers_.WakeAll();
  });
}

void WsConn::Impl::armPieceWatch(Clock::time_point due) {
  pieceTimerAt_ = due;
  if (!pieceTimer_) pieceTimer_ = std::make_unique<asio::steady_timer>(ex_);
  pieceTimer_->expires_at(due);  // cancels a wait for a later time
  pieceTimer_->async_wait([weak = weak_from_this(), due](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->pieceTimerAt_ != due) return;
    self->pieceTimerAt_.reset();
    if (!self->pieceWriting_ || self->closed_ || self->pieceWriteTimeout_ <= Duration::zero()) return;
    const auto limit = self->pieceStart_ + self->pieceWriteTimeout_;
    if (Clock::now() < limit) {
      self->armPieceWatch(limit);  // a later piece is in flight: wait for its own limit
      return;
    }
    self->writeTimedOut_ = true;
    self->closeSocket();
  });
}

Task<Result<WsPiece>> WsConn::Impl::ReadPiece(std::shared_ptr<Impl> self, std::span<uint8_t> buf) {
  if (self->closed_) co_return Closed();
  if (self->broken_) co_return *self->broken_;
  if (!self->pieceMode_) {
    self->pieceMode_ = true;
    self->applyReadLimit(0);
  }
  size_t want = buf.size();
  // At most one byte past the limit: enough to know the message is too big, too little to pass any
  // of the excess on.
  if (self->readLimit_ != 0) want = std::min(want, self->readLimit_ - self->msgBytes_ + 1);
  auto [ec, n] = co_await self->readSome(asio::buffer(buf.data(), want));
  if (ec) {
    if (self->closed_) co_return Closed();
    Error e = self->readError(ec);
    self->fail(e);
    if (ec != websocket::error::closed) self->closeSocket();
    co_return e;
  }
  if (self->closed_) co_return Closed();
  self->heard();
  self->msgBytes_ += n;
  if (self->readLimit_ != 0 && self->msgBytes_ > self->readLimit_) {
    self->closeCode_ = 1009;  // message too big
    self->close();
    co_return Error(ErrCode::kResourceExhausted,
                    StrFormat("websocket: read limit exceeded: message over %zu bytes", self->readLimit_));
  }
  const bool fin = self->messageDone();
  if (fin) self->msgBytes_ = 0;
  co_return WsPiece{n, self->gotText(), fin};
}

Task<Status> WsConn::Impl::WritePiece(std::shared_ptr<Impl> self, bool text, bool fin, std::span<const uint8_t> data) {
  if (self->closed_) co_return Closed();
  if (self->broken_) co_return *self->broken_;
  self->pieceMode_ = true;
  self->writing_ = true;
  self->writeTimedOut_ = false;
  const auto timeout = self->pieceWriteTimeout_;
  if (timeout > Duration::zero()) {
    self->pieceStart_ = Clock::now();
    self->pieceWriting_ = true;
    if (!self->pieceTimerAt_ || *self->pieceTimerAt_ > self->pieceStart_ + timeout) {
      self->armPieceWatch(self->pieceStart_ + timeout);
    }
  }
  auto ec = co_await self->writeSome(text, fin, asio::buffer(data.data(), data.size()));
  self->pieceWriting_ = false;
  if (!self->closed_) self->writing_ = false;
  if (!ec) co_return Ok();
  if (self->closed_) co_return Closed();
  Status st = self->writeTimedOut_ ? Status(DeadlineExceeded("websocket: write: i/o timeout"))
                                   : Status(NetError(ec, "websocket: write"));
  self->fail(Error(ErrCode::kClosed, st.error().text()));
  self->closeSocket();
  co_return st;
}

Task<Status> WsConn::Impl::PingPiece(std::shared_ptr<Impl> self) {
  if (self->closed_) co_return Closed();
  if (self->broken_) co_return *self->broken_;
  if (self->piecePing_) co_return Ok();
  self->pieceMode_ = true;
  self->piecePing_ = true;
  auto ec = co_await self->ping();
  self->piecePing_ = false;
  if (!ec) co_return Ok();
  if (self->closed_) co_return Closed();
  Status st = NetError(ec, "websocket: ping");
  self->fail(Error(ErrCode::kClosed, st.error().text()));
  self->closeSocket();
  co_return st;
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

// The same for a bare socket, whose wait is bounded by a timer made for the teardown alone.
struct SocketTeardownOp {
  PlainSocket& s;
  std::unique_ptr<std::array<char, 1024>> buf = std::make_unique<std::array<char, 1024>>();
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<asio::steady_timer> bound = nullptr;
  template <class Self>
  void operator()(Self& self, error_code ec = {}, size_t = 0) {
    if (!bound) {
      error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
      bound = std::make_shared<asio::steady_timer>(s.get_executor(), kCloseTimeout);
      // The timer's handler may run after the socket is gone: it closes it only while the teardown
      // still waits on it.
      bound->async_wait([sock = &s, done = done](error_code e) {
        if (!e && !*done) {
          error_code ignored2;
          sock->close(ignored2);
        }
      });
    } else if (ec) {
      *done = true;
      bound->cancel();
      error_code ignored;
      s.close(ignored);
      self.complete(error_code{});
      return;
    }
    s.async_read_some(asio::buffer(*buf), std::move(self));
  }
};

template <class Handler>
void async_teardown(beast::role_type, PlainSocket& s, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(SocketTeardownOp{s}, handler, s);
}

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
             netinternal::Keep keep)
      : Impl(std::move(ex), std::move(remoteIp), readChunk, readLimit), ws_(std::move(next)), keep_(std::move(keep)) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_.set_option(pmd);
    ws_.read_message_max(readLimit);
    ws_.write_buffer_bytes(writeBuffer);
    ws_.auto_fragment(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      heard();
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

  Task<Status> ServerAccept(const netinternal::UpgradeRequest& req, Duration timeout,
                            std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> responseHeaders) {
    if constexpr (!std::is_same_v<Next, netinternal::PlainSocket>) beast::get_lowest_layer(ws_).expires_never();
    const bool decorated = responseHeaders && !responseHeaders->empty();
    if (decorated) {
      ws_.set_option(websocket::stream_base::decorator([h = std::move(responseHeaders)](websocket::response_type& res) {
        for (const auto& [name, value] : *h) res.set(name, value);
      }));
    }
    ws_.set_option(websocket::stream_base::timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                                                   websocket::stream_base::none(), false});
    auto [ec] = co_await ws_.async_accept(req, kUseAwaitable);
    if (ec) co_return NetError(ec, "websocket: accept");
    // The response is written: the decorator is not needed any more.
    if (decorated) ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    afterHandshake();
    co_return Ok();
  }

 protected:
  // The library's operation itself, without a frame of ours around it.
  Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) override {
    return ws_.async_read_some(b, kUseAwaitable);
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
  Task<error_code> writeSome(bool text, bool fin, asio::const_buffer b) override {
    if (!midMessage_) ws_.text(text);
    // Each piece goes out as one frame: the caller decides the pieces.
    ws_.auto_fragment(false);
    auto [ec, n] = co_await ws_.async_write_some(fin, b, kUseAwaitable);
    if (!ec) midMessage_ = !fin;
    co_return ec;
  }
  Task<error_code> ping() override {
    auto [ec] = co_await ws_.async_ping({}, kUseAwaitable);
    co_return ec;
  }
  Task<error_code> closeHandshake(uint16_t code) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), kUseAwaitable);
    co_return ec;
  }
  void closeSocket() override {
    error_code ec;
    if constexpr (std::is_same_v<Next, netinternal::PlainSocket>) {
      ws_.next_layer().close(ec);
    } else {
      beast::get_lowest_layer(ws_).socket().close(ec);
    }
  }
  void applyReadLimit(size_t n) override { ws_.read_message_max(n); }

 private:
  void afterHandshake() {
    // From here the handshake time-out bounds only the close handshake.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::duration_cast<std::chrono::nanoseconds>(kCloseTimeout),
                                                   websocket::stream_base::none(), false});
  }

  websocket::stream<Next> ws_;
  netinternal::Keep keep_;  // e.g. the TLS context the stream refers to
  bool midMessage_ = false;  // a piece-wise message is being written
};

using PlainImpl = StreamImpl<TcpStream>;
using AcceptedPlainImpl = StreamImpl<netinternal::PlainSocket>;
using TlsImpl = StreamImpl<TlsStream>;
using netinternal::Keep;

}  // namespace

namespace {

Task<Result<std::shared_ptr<WsConn>>> dial(std::string url, DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  CO_ASSIGN_OR_RETURN(netinternal::WsUrl u, netinternal::ParseWsUrl(url));
  CO_ASSIGN_OR_RETURN(auto px, netinternal::ChooseProxy(opts.proxy, u.scheme, u.host, u.port));
  const auto deadline = Clock::now() + opts.handshakeTimeout;
  CO_ASSIGN_OR_RETURN(TcpStream tcpStream, co_await netinternal::OpenStream(ex, u.host, u.port, px, true, deadline));
  std::string ip = netinternal::PeerIp(tcpStream);

  if (!u.tls) {
    auto impl = std::make_shared<PlainImpl>(ex, std::move(tcpStream), ip, kWsClientBufferBytes, opts.readLimit,
                                            kWsClientBufferBytes, Keep{});
    CO_RETURN_IF_ERROR(co_await impl->ClientHandshake(u, opts, deadline));
    co_return std::make_shared<WsConn>(impl);
  }
  CO_ASSIGN_OR_RETURN(auto tls, co_await netinternal::StartTls(std::move(tcpStream), u.host, opts.caFile, deadline));
  auto impl = std::make_shared<TlsImpl>(ex, std::move(*tls.stream), ip, kWsClientBufferBytes, opts.readLimit,
                                        kWsClientBufferBytes, Keep{tls.ctx});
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
WsConn::~WsConn() { impl_->CloseAnyThread(1000); }

Task<Result<Message>> WsConn::ReadMessage() { return Impl::Read(impl_); }
Task<Status> WsConn::WriteMessage(MsgType type, std::span<const uint8_t> data) {
  return Impl::Write(impl_, type, data, Duration::zero());
}
Task<Status> WsConn::Ping(Duration writeTimeout) { return Impl::Write(impl_, std::nullopt, {}, writeTimeout); }
void WsConn::SetReadDeadline(std::optional<Clock::time_point> t) { impl_->SetReadDeadline(t); }
void WsConn::SetWriteDeadline(std::optional<Clock::time_point> t) { impl_->SetWriteDeadline(t); }
void WsConn::Close() { impl_->CloseAnyThread(1000); }
void WsConn::CloseWith(uint16_t code) { impl_->CloseAnyThread(code); }
Task<Result<WsPiece>> WsConn::ReadSome(std::span<uint8_t> buf) { return Impl::ReadPiece(impl_, buf); }
Task<Status> WsConn::WriteSome(bool text, bool fin, std::span<const uint8_t> data) {
  return Impl::WritePiece(impl_, text, fin, data);
}
Task<Status> WsConn::PingBesidePieces() { return Impl::PingPiece(impl_); }
void WsConn::SetIdleTimeout(Duration d) { impl_->SetIdleTimeout(d); }
void WsConn::SetWriteTimeout(Duration d) { impl_->SetPieceWriteTimeout(d); }
uint16_t WsConn::PeerCloseCode() const { return impl_->peerCloseCode(); }
bool WsConn::IsOpen() const { return impl_->open(); }
void WsConn::SetPongHandler(std::function<void()> onPong) { impl_->SetPongHandler(std::move(onPong)); }
void WsConn::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }
std::string WsConn::RemoteAddress() const { return impl_->remoteIp(); }
const Executor& WsConn::executor() const { return impl_->executor(); }

// ---------------------------------------------------------------------------------------------------
namespace netinternal {

Task<Result<std::shared_ptr<WsConn>>> AcceptWebSocket(TcpStream stream, UpgradeRequest req, AcceptSettings s) {
  auto ex = stream.get_executor();
  std::string ip = netinternal::PeerIp(stream);
  PlainSocket socket(stream.release_socket());
  auto impl = std::make_shared<AcceptedPlainImpl>(ex, std::move(socket), ip, s.readBufferBytes, s.readLimit,
                                                  s.writeBufferBytes, s.keep);
  CO_RETURN_IF_ERROR(co_await impl->ServerAccept(req, s.acceptTimeout, std::move(s.responseHeaders)));
  co_return std::make_shared<WsConn>(impl);
}

Task<Result<std::shared_ptr<WsConn>>> AcceptWebSocket(TlsStream stream, UpgradeRequest req, AcceptSettings s) {
  auto ex = stream.get_executor();
  std::string ip = netinternal::PeerIp(beast::get_lowest_layer(stream));
  auto impl = std::make_shared<TlsImpl>(ex, std::move(stream), ip, s.readBufferBytes, s.readLimit,
                                        s.writeBufferBytes, s.keep);
  CO_RETURN_IF_ERROR(co_await impl->ServerAccept(req, s.acceptTimeout, std::move(s.responseHeaders)));
  co_return std::make_shared<WsConn>(impl);
}

}  // namespace netinternal
}  // namespace corvane
