// Decoders of what the rendezvous server sends on the host's registration connection. Pure functions:
// bytes in, values out; every member of the wrong type is a decode error, never an exception.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/host_service.h"
#include "core/encoding.h"
#include "core/result.h"

namespace corvane {

struct Registered {
  std::string id, token;
  int udp = 0;
  std::vector<std::string> privacy;
  bool ai = false;
};

// The first reply: its "t" and, for "registered", the values. Fails with "invalid reply from server"
// (and the reason) for anything that is not an object of the expected member types; "udp" must be an
// integer from 0 to 65535.
Result<std::pair<std::string, Registered>> DecodeRegistrationReply(const Bytes& data);

// An "incoming" notice: sid, from and the optional privacy list (non-text entries skipped). nullopt for
// any other message, including ones that do not decode. server and code are left for the caller.
std::optional<IncomingSession> DecodeIncoming(const Bytes& data);

}  // namespace corvane
