// The service's control socket: how unprivileged processes ask the service for something.
//
// A Unix stream socket (mode 0666, in a root-owned folder) taking one request line per connection:
//   "start agent"       root or the user of the active session (mayStartAgent, from SO_PEERCRED): a
//                       window process asks for the agent the user had quit;
//   "secure attention"  only the running agent (checked by its pid and uid from SO_PEERCRED).
// The answer is one line: "ok", or "denied" when the caller may not ask for that. A request that is
// not one of these lines (unknown, too long, not complete within the read time counted from the
// connection's start) gets no answer: the connection is closed.
//
// Connections are served side by side (up to 32 at once, 4 per user), so a slow client delays nobody
// else; log lines that callers cause are limited to 20 a minute.
//
// Thread-safety: Start and Stop from one thread; the handlers run on the socket's own thread and must
// not block (they are called between the reads of other clients).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/result.h"
#include "service/line_limiter.h"

namespace corvane {

inline constexpr const char* kServiceRunDir = "/run/corvane";
inline constexpr const char* kServiceSocket = "/run/corvane/service.sock";

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class ControlSocket {
 public:
  struct Handlers {
    std::function<void(const PeerCred&)> startAgent;
    std::function<bool(const PeerCred&)> mayStartAgent;  // unset: root only
    std::function<bool(const PeerCred&)> mayRequestSAS;  // true only for the agent
    std::function<Status()> secureAttention;             // performs the action for an allowed caller
  };

  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Binds path (replacing a stale socket file), makes it connectable by every user, and serves it on
  // a thread until Stop. readTimeout bounds each connection from accept to its complete request.
  Status Start(const std::string& path, Handlers h, std::chrono::milliseconds readTimeout = std::chrono::seconds(2));
  void Stop();

 private:
  void serve();
  void handle(int fd, const PeerCred& peer, const std::string& request);
  // Logs a line (printf-style) within the log budget.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  Handlers h_;
  std::string path_;
  std::chrono::milliseconds readTimeout_{2000};
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
  LineLimiter logBudget_{20, std::chrono::minutes(1)};
};

// Client side: sends one request line to the socket at path and returns the answer line (without the
// line feed). Every step waits at most timeout.
Result<std::string> ServiceRequest(const std::string& path, const std::string& request,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Whether a service answers on path (a connection is accepted).
bool ServiceListening(const std::string& path);

}  // namespace corvane
