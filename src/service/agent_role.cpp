/*
 * Gives the agent its data folder, brings the user's window forward or launches a window process,
 * and turns exchanges with the service's control socket into Status values. Both requests go
 * through ServiceRequest, so a transport failure comes back as its error, while an answer other
 * than "ok" becomes an error made here. The only state kept between calls is the launch time in
 * AgentAttention.
 */
#include "service/agent_role.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/window_attention.h"
#include "service/app_window.h"
#include "service/control_socket.h"
#include "service/service_paths.h"

extern char** environ;

namespace corvane {

std::string AgentSetup() {
  std::string dir = AgentDataDir(::getuid());
  ::setenv("HV_DATA_DIR", dir.c_str(), 1);
  return dir;
}

void AgentAttention(const std::string& exe) {
  if (AttendWindow(kWindowTitle)) return;
  static std::mutex launchMu;
  static std::chrono::steady_clock::time_point lastLaunch{};
  std::lock_guard<std::mutex> lk(launchMu);
  auto now = std::chrono::steady_clock::now();
  // The zero time point means no launch yet, so the first call passes; a call 4 s after a launch
  // returns here. The time is stored before the spawn, so a failed start counts too.
  if (lastLaunch != std::chrono::steady_clock::time_point{} && now - lastLaunch < std::chrono::seconds(10)) return;
  lastLaunch = now;
  // A window process: it finds the service running and shows this agent's interface.
  std::string path = exe;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, hence rc and not errno in the log line.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    Logf("open window: %s", std::strerror(rc));
    return;
  }
  // Reaped on a thread of its own; the window process lives as long as its window.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Status RequestSecureAttention(const std::string& socketPath) {
  Result<std::string> r = ServiceRequest(socketPath, "secure attention");
  if (!r.has_value()) return r.error();
  if (*r == "ok") return Ok();
  if (*r == "denied") return Error(ErrCode::kPermissionDenied, "secure attention refused by the service");
  // The control socket's "keys" answer ends up here, as does any other unexpected text.
  return Unavailable("no secure attention sequence; pressing the keys");
}

Status SignalStart(const std::string& socketPath) {
  Result<std::string> r = ServiceRequest(socketPath, "start agent");
  if (!r.has_value()) return r.error();
  if (*r != "ok") return Error("the service answered " + *r);
  return Ok();
}

}  // namespace corvane
