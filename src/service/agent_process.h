// Starting, watching and ending the agent process: a copy of the program running as the session's
// user, in that user's environment, in its own process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "service/session_source.h"

namespace corvane {

// The supervisor's view of its agent processes. POSIX: children of the service, by pid. Windows: the
// processes StartInSession made (agent_windows.h), by process id, their handles kept here.

// POSIX: starts argv (argv[0] an absolute path) as the session's user: supplementary groups of that user, its
// primary group and uid (only when the caller is root; otherwise the caller's own identity is kept and
// must equal the session's user), a fresh environment holding HOME, USER, LOGNAME, SHELL, PATH and the
// session's variables, the home folder (else "/") as working folder, standard input from /dev/null and
// standard output and error to the given log descriptor (-1: /dev/null). Returns the child's pid.
Result<pid_t> StartAsUser(const GraphicalSession& s, const std::vector<std::string>& argv, int logFd = -1);

// The process's state without waiting: nothing when it still runs, else its wait status (Windows: its
// exit code). A process that is not ours counts as ended with status 1.
std::optional<int> PollExit(pid_t pid);

// The exit code in a status PollExit gave (128 + the signal for a process a signal ended).
int AgentExitCode(int status);

// Ends the process: SIGTERM, then SIGKILL when it has not ended within grace. Reaps it. Windows:
// TerminateProcess with exit code 1, waiting up to grace for it to end.
void EndProcess(pid_t pid, std::chrono::milliseconds grace);

}  // namespace corvane
