// The service's supervisor: keeps exactly one agent running in the active graphical session.
//
// One loop (Run, on a thread of its own) checks every `period`, and at once when woken: it starts an
// agent when a session is active and none runs, moves it when the active session changes, restarts a
// failed agent after a growing delay (firstDelay, doubled while below doubleBelow; an agent that stays
// up for resetAfter brings the delay back to firstDelay), and leaves it stopped after the user quit it
// (exit status 0) until RequestStart or a session change.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "service/session_source.h"

namespace corvane {

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  struct Options {
    SessionSource* source = nullptr;  // not owned; outlives the supervisor
    // Starts an agent in the session; returns its pid (a child of this process).
    std::function<Result<pid_t>(const GraphicalSession&)> startAgent;
    // How an agent is polled and ended; unset: the system's (PollExit, EndProcess of agent_process.h).
    // pollExit answers nothing while the agent runs, else its exit code (not a wait status).
    std::function<std::optional<int>(pid_t)> pollExit;
    std::function<void(pid_t, ms grace)> endAgent;
    // How a session appears in the log ("session 2 (ann on :0)"; Windows: "console session 1").
    std::string sessionWord = "session";
    std::function<std::string(const GraphicalSession&)> describeSession;
    ms period{2000};        // regular check interval
    ms firstDelay{1000};    // restart delay after the first failure
    ms doubleBelow{30000};  // the delay doubles after a failure while it is below this
    ms resetAfter{60000};   // an agent up this long resets the delay
    ms settle{500};         // wait after a session change before checking
    ms killGrace{3000};     // SIGTERM to SIGKILL when ending an agent
  };

  struct State {
    pid_t pid = 0;             // running agent, 0 for none
    std::uint32_t uid = 0;     // its user
    std::string session;       // its session id
    bool userQuit = false;     // held back after the user quit
    ms delay{0};               // current restart delay
    unsigned long checks = 0;  // completed supervision steps
  };

  explicit Supervisor(Options o);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The supervision loop; returns after Stop, with the agent ended.
  void Run();
  // Ends Run and the agent. Idempotent.
  void Stop();
  // Wakes the loop early. sessionChange: the seat's sessions changed: clears the user's quit, then
  // checks after the settle time.
  void Poke(bool sessionChange);
  // A user asked for the program: clears the user's quit and checks at once.
  void RequestStart();

  State Snapshot() const;
  // The running agent's pid and uid, for checking who asks for privileged actions.
  bool IsAgent(pid_t pid, std::uint32_t uid) const;
  // Whether uid is the user of the active graphical session as the last check saw it. Takes no lock:
  // the control socket asks while a check may be ending an agent.
  bool IsActiveUser(std::uint32_t uid) const;

 private:
  void check(std::unique_lock<std::mutex>& lk);
  void killLocked(std::unique_lock<std::mutex>& lk);
  void noteActive(const std::optional<GraphicalSession>& active);
  std::optional<int> pollExit(pid_t pid);
  std::string describe(const std::optional<GraphicalSession>& s) const;

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  pid_t pid_ = 0;
  std::optional<GraphicalSession> session_;
  Clock::time_point startedAt_{};
  bool userQuit_ = false;
  ms delay_;
  bool stopped_ = false;
  int wakeNow_ = 0;      // pending plain wakes
  int wakeSession_ = 0;  // pending session-change wakes
  unsigned long checks_ = 0;
  std::atomic<long long> activeUid_{-1};  // the active session's user, -1 for none
};

}  // namespace corvane
