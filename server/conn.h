// ServerConn: one accepted WebSocket as the server's logic sees it. The transport (transport.h) makes
// them; the hub and the relay use them without knowing the WebSocket library.
//
// Threading: every member is used on the server's I/O thread. One ReadSome/ReadMessage and one
// WriteSome/WriteText may be in flight at a time (callers serialise their writes). Close may be called
// at any time; pending and later operations then fail with ErrCode::kClosed.
//
// Watchdog: the connection closes itself when nothing (no message data, ping, pong or close) has
// arrived for the idle timeout, and when one write has not completed within the write timeout. Both
// are off (zero) until set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/msg_conn.h"
#include "core/result.h"

namespace corvane::rendezvous {

// WebSocket close codes the server sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kClosePolicy = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;

// A piece of one message, as read by ReadSome: {n bytes placed in the buffer, text, fin}. The
// WebSocket's own type, so that a socket's read passes straight through without a coroutine frame of
// its own (an idle connection holds one read for as long as it lives).
using Chunk = MsgPiece;

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  virtual ~ServerConn() = default;

  // Reads the next piece of the current message into buf (at most buf.size() bytes). A message over
  // the read limit fails with kResourceExhausted (the peer gets close code 1009); a peer's close fails
  // with kClosed and sets PeerCloseCode().
  virtual Task<Result<Chunk>> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes a piece of a message; the first piece of a message fixes its type, fin ends it.
  virtual Task<Status> WriteSome(bool text, bool fin, std::span<const uint8_t> data) = 0;
  // Sends a ping beside whatever is being written (at most one on its way; another returns at once).
  // The peer's pong counts as heard for the idle timeout.
  virtual Task<Status> Ping() = 0;
  // Largest message accepted from now on (0: no limit).
  virtual void SetReadLimit(size_t bytes) = 0;
  virtual void SetIdleTimeout(Duration d) = 0;
  virtual void SetWriteTimeout(Duration d) = 0;
  // Sends a close frame with code (when the connection is still open) and shuts the socket down in
  // the background, bounded by a few seconds. Idempotent.
  virtual void Close(uint16_t code = kCloseNormal) = 0;
  virtual bool IsOpen() const = 0;
  // The close code the peer sent, or 0 when it sent none (or has not closed).
  virtual uint16_t PeerCloseCode() const = 0;

  // A whole message of at most limit bytes (0: no limit beyond the read limit).
  Task<Result<Message>> ReadMessage(size_t limit = 0);
  Task<Status> WriteText(std::string_view text) {
    return WriteSome(true, true, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
};

using ServerConnPtr = std::shared_ptr<ServerConn>;

}  // namespace corvane::rendezvous
