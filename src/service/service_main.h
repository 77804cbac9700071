// The service role (corvane -service), run by systemd as root.
#pragma once

#include <string>

namespace corvane {

// Runs the supervisor with the logind session source and the control socket until SIGTERM or SIGINT;
// exe is the program's own path, started as "exe --agent" in the active session. Returns the exit
// status.
int RunService(const std::string& exe);

}  // namespace corvane
