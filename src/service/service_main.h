// The service role (corvane -service), run by systemd as root.
#pragma once

#include <string>

#include "service/control_socket.h"
#include "service/supervisor.h"

namespace corvane {

// The control socket's rules for a supervisor: any user may ask for the agent (clearing the user's
// quit); only the supervisor's running agent, by its pid and uid, may ask for secure attention,
// which on X11 answers "keys" (the agent presses Ctrl+Alt+Del itself).
ControlSocket::Handlers ServiceHandlers(Supervisor& sup);

// Runs the supervisor with the logind session source and the control socket until SIGTERM or SIGINT;
// exe is the program's own path, started as "exe --agent" in the active session. Returns the exit
// status.
int RunService(const std::string& exe);

}  // namespace corvane
