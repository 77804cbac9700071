// The acceptance of one incoming session on the host: relay socket, handshake keyed by the host code,
// the local user's answer when asked for, the setup exchange, then the host session until it ends.
#pragma once

#include <memory>

#include "app/host_service.h"
#include "app/host_session.h"
#include "app/setup.h"

namespace corvane {

struct AcceptDeps {
  HostSessionHooks hooks;
  DirectTransport direct;
  ContextPtr root;  // sessions are children of it
  SetupLimits limits;
  // When it returns a catalogue key, every session is refused with it right after the handshake
  // (a desktop that cannot be shared: "@conn.desktopUnsupported").
  std::function<std::string()> refusal;
};

// Runs every step for one notice; logs every outcome.
Task<void> acceptSession(std::shared_ptr<HostService> svc, IncomingSession in, std::shared_ptr<AcceptDeps> deps);

// The function HostService::Options::acceptSession wants: starts acceptSession as a task of its own.
std::function<void(std::shared_ptr<HostService>, IncomingSession)> MakeAcceptSession(std::shared_ptr<AcceptDeps> deps);

}  // namespace corvane
