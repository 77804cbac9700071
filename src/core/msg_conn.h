// MsgConn: a message connection with typed messages (1 text, 2 binary), deadlines and Close.
// Implemented by the WebSocket connection (net/ws_conn.h), the in-memory pair used in tests, and later
// the direct link.
//
// Contract: one reader and one writer may be active at a time (callers serialise their writes). A
// deadline applies to every following read (or write) until changed; std::nullopt clears it. An
// operation that passes its deadline fails with ErrCode::kDeadlineExceeded; after Close every pending
// and later operation fails with ErrCode::kClosed. All operations run on the connection's executor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/async.h"
#include "core/encoding.h"
#include "core/result.h"

namespace corvane {

enum class MsgType : int { kText = 1, kBinary = 2 };

// A piece of one message, for connections read piece by piece (a relay's small buffers).
struct MsgPiece {
  size_t n = 0;       // bytes placed in the buffer
  bool text = false;  // the message is a text message
  bool fin = false;   // this piece ends the message
};

struct Message {
  MsgType type = MsgType::kText;
  Bytes data;
};

class MsgConn {
 public:
  virtual ~MsgConn() = default;
  virtual Task<Result<Message>> ReadMessage() = 0;
  virtual Task<Status> WriteMessage(MsgType type, std::span<const uint8_t> data) = 0;
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
  // Idempotent; wakes pending reads and writes.
  virtual void Close() = 0;

  Task<Status> WriteText(std::string_view s) {
    return WriteMessage(MsgType::kText,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

}  // namespace corvane
