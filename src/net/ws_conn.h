// WsConn: a WebSocket connection behind the MsgConn interface. Client connections come from Dial
// (ws:// and wss://, through an HTTP CONNECT proxy from the environment); server connections come from
// HttpServer's upgrade (net/http_server.h). The WebSocket library stays inside src/net/*.cpp.
//
// Threading: a WsConn belongs to the executor it was made on (the caller's executor for Dial, the
// server's for an upgrade). Every Task-returning member must be awaited from a coroutine running
// there. Close may be called from any thread; off the executor it takes effect asynchronously.
//
// Reads: one reader at a time (MsgConn contract). A read that passes its deadline fails with
// ErrCode::kDeadlineExceeded but the underlying frame read stays in flight, so the connection stays
// usable: clearing or moving the deadline and reading again returns the next message. A message that
// has already arrived is returned even when the deadline has passed. Control frames are handled while a
// read is in flight: pings from the peer are answered, pongs call the pong handler. Callers that only
// write must still keep a read going to see pongs and the peer's close.
//
// Writes: one writer at a time by contract; a second concurrent WriteMessage or Ping queues behind the
// one in progress (its deadline counts while it waits) instead of interleaving frames. A write that
// passes its deadline fails with kDeadlineExceeded and closes the connection, because a half-written
// frame leaves the stream unusable.
//
// Pieces: a connection may instead be read and written piece by piece (ReadSome/WriteSome), so that a
// message of any size moves through the caller's own small buffers (the rendezvous relay). Use one way
// or the other on a connection, never both. In this mode the read limit is checked by the connection
// (a message over it closes with 1009 after the excess byte is seen, none of the excess returned), an
// idle timeout closes a connection the peer has left silent (any frame counts, pings included), and
// a write timeout bounds each piece written.
//
// Errors: every failure is a corvane::Error. Codes: kClosed after Close or when the peer closed (the
// text carries the close code, e.g. "websocket: close 1000 (normal)"), kDeadlineExceeded for deadlines
// and the dial's handshake limit, kResourceExhausted for a message over the read limit (the connection
// is then closed with close code 1009, "message too big"), kUnavailable for network, TLS, proxy and
// upgrade failures (a refused upgrade says the HTTP status), kInvalidArgument for a bad URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/msg_conn.h"
#include "core/result.h"

namespace corvane {

inline constexpr size_t kDefaultWsReadLimit = 32 * 1024 * 1024;   // 33,554,432 bytes
inline constexpr size_t kWsClientBufferBytes = 64 * 1024;         // dial read and write buffers

// A piece of one message, as read by WsConn::ReadSome.
using WsPiece = MsgPiece;

struct DialOptions {
  // Extra request headers for the opening handshake (e.g. {"X-HV-FP", "..."}).
  std::vector<std::pair<std::string, std::string>> headers;
  // Largest message accepted by ReadMessage; 0 means no limit.
  size_t readLimit = kDefaultWsReadLimit;
  // Limit for the whole dial: name resolution, TCP connect, proxy CONNECT, TLS and the opening
  // handshake.
  Duration handshakeTimeout = std::chrono::seconds(15);
  // A PEM file of certificate authorities trusted in addition to the system store (wss:// only);
  // for tests and private servers. Empty: system store only.
  std::string caFile;
  // Proxy selection. nullopt: from the environment (HTTPS_PROXY/https_proxy for wss://,
  // HTTP_PROXY/http_proxy for ws://, NO_PROXY/no_proxy honoured; loopback targets never use a proxy).
  // An empty string: connect directly. Otherwise an http:// proxy URL ("http://[user:pass@]host:port")
  // used for this dial whatever the target.
  std::optional<std::string> proxy;
};

class WsConn : public MsgConn {
 public:
  class Impl;  // internal (net/*.cpp)

  // Opens a WebSocket to url ("ws://host[:port]/path?query" or "wss://..."). TLS verifies the server
  // certificate against the system store (plus opts.caFile) and the URL's host name, with SNI. No
  // subprotocol, no compression, 64 KiB read and write buffers. Runs on the awaiting coroutine's
  // executor; the returned connection belongs to it.
  static Task<Result<std::shared_ptr<WsConn>>> Dial(std::string url, DialOptions opts);
  // Dial with default options. (A separate overload rather than a default argument:
  // g++ 12 coroutine temporaries, see core/async.h.)
  static Task<Result<std::shared_ptr<WsConn>>> Dial(std::string url);

  // MsgConn. Text messages are validated UTF-8 (an invalid one fails the read and closes the connection).
  Task<Result<Message>> ReadMessage() override;
  Task<Status> WriteMessage(MsgType type, std::span<const uint8_t> data) override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  // Idempotent. Pending and later operations fail with kClosed at once; the close handshake (a close
  // frame with code 1000, then the TCP shutdown) runs in the background, bounded by a few seconds.
  void Close() override;

  // Reads the next piece of the current message into buf (at most buf.size() bytes). A peer's close
  // fails with kClosed and sets PeerCloseCode(); a message over the read limit fails with
  // kResourceExhausted and closes the connection with 1009.
  Task<Result<WsPiece>> ReadSome(std::span<uint8_t> buf);
  // Writes one piece of a message as one frame; the first piece of a message fixes its type, fin ends
  // it. One piece at a time.
  Task<Status> WriteSome(bool text, bool fin, std::span<const uint8_t> data);
  // Piece-wise mode: closes the socket when no frame has arrived for d (zero: never, the default).
  void SetIdleTimeout(Duration d);
  // Piece-wise mode: each WriteSome must complete within d (zero: no limit, the default).
  void SetWriteTimeout(Duration d);
  // Piece-wise mode: sends a ping control frame beside the pieces being written (the library puts it
  // between two frames). At most one at a time: a ping still on its way makes this return Ok at once.
  // The peer's pong counts as heard for the idle timeout.
  Task<Status> PingBesidePieces();
  // Close with the given close code (Close sends 1000). A piece being written goes out first.
  void CloseWith(uint16_t code);
  // The close code the peer sent, or 0 when it sent none (or has not closed).
  uint16_t PeerCloseCode() const;
  // Neither closed nor failed.
  bool IsOpen() const;

  // Sends a ping control frame with an empty payload. Fails with kDeadlineExceeded (and closes the
  // connection) when it cannot be written within writeTimeout. Serialised with WriteMessage.
  Task<Status> Ping(Duration writeTimeout);
  // Called on the connection's executor for every pong received (while a read is in flight).
  // Replaces the previous handler; an empty function removes it.
  void SetPongHandler(std::function<void()> onPong);
  // Largest accepted message from the next frame on; 0 means no limit.
  void SetReadLimit(size_t bytes);
  // The peer's IP address as text ("127.0.0.1", "::1"); for a dial through a proxy, the proxy's.
  std::string RemoteAddress() const;
  const Executor& executor() const;

  // Closes the connection.
  ~WsConn() override;
  explicit WsConn(std::shared_ptr<Impl> impl);  // made by Dial and HttpServer
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

// Proxy selection from environment values, exposed for tests. scheme is "ws" or "wss"; host is the
// target host (without brackets for IPv6), port its port. getenv returns nullopt for an unset name.
// Returns the proxy URL to use, or an empty string for a direct connection.
std::string ProxyFromEnvironment(const std::string& scheme, const std::string& host, uint16_t port,
                                 const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace corvane
