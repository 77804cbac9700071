// An in-memory MsgConn pair: what one end writes, the other reads, in order, with message types kept.
// Used by tests and benchmarks in place of a WebSocket.
//
// Each direction holds at most `capacity` messages; a writer waits while it is full, so write
// deadlines matter as they do on a socket. Deadlines follow the MsgConn contract (a message that has
// already arrived is returned even after the read deadline; changing a deadline affects a pending
// operation). Close is idempotent: this end's pending and later operations fail with kClosed, the peer
// reads what was already queued and then fails with kClosed, and the peer's writes fail at once.
//
// Threading: both ends belong to the executor given at creation and must be used from it.
#pragma once

#include <memory>
#include <utility>

#include "core/async.h"
#include "core/msg_conn.h"

namespace corvane {

struct MemConnOptions {
  size_t capacity = 64;
};

std::pair<std::shared_ptr<MsgConn>, std::shared_ptr<MsgConn>> NewMemConnPair(Executor ex, MemConnOptions opts = {});

}  // namespace corvane
