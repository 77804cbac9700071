// The agent's side of the service: its data folder, drawing the user's attention and asking the
// service for the secure attention action.
#pragma once

#include <string>

#include "core/result.h"

namespace corvane {

// Points HV_DATA_DIR of this process at the agent data folder of the calling user and returns it.
std::string AgentSetup();

// Brings the program's window forward (urgency hint and activation); when there is none, starts the
// program once more as a window process on the agent (at most one start per 10 s). Blocking: call it
// from a thread that may block.
void AgentAttention(const std::string& exe);

// Asks the service for the secure attention action. X11 has none, so the service, after checking that
// the caller is its agent, answers that the keys are to be pressed: the result is then an error and
// the input path presses Ctrl+Alt+Del in the session. Ok only if the service performed the action.
Status RequestSecureAttention(const std::string& socketPath);

// Asks the service to start the calling user's agent (after the user had quit it).
Status SignalStart(const std::string& socketPath);

}  // namespace corvane
