// The relay: joins a viewer's and a host's connection into one pipe.
//
// Every message passes unchanged (type and bytes), in order, both ways. Data moves in pieces through
// small buffers: a side is read only as fast as the other side takes the data, so a peer that stops
// reading stalls its partner instead of growing the server's memory. When either side ends, both are
// closed; a close code the peer sent is passed on to the other side.
#pragma once

#include <functional>
#include <string>

#include "server/conn.h"

namespace corvane::rendezvous {

struct RelayTap {
  std::function<void(size_t)> onBytes;  // payload bytes moved, either way
  std::function<void()> onBadCode;      // the host refused the viewer's code (hs3 "@conn.badCode")
  // The host's second message has passed (its hs1 and hs3: the handshake is over); called again when
  // the relay ends, so a handshake cut short also counts as over. The callee ignores repeats.
  std::function<void()> onHandshakeDone;
  // The host's second message has passed and was not a refusal of the code: the viewer proved it
  // knows the code. Called at most once, never at the end of the relay.
  std::function<void()> onHandshakePassed;
  // The relay is ending; viewerEnded tells whether the viewer's side went first (it closed, failed, or
  // stopped taking data). Called once.
  std::function<void(bool viewerEnded)> onEnd;
};

// Runs until either side ends; returns a short description of how it ended, for the log.
Task<std::string> RunRelay(ServerConnPtr viewer, ServerConnPtr host, RelayTap tap);

}  // namespace corvane::rendezvous
