#include "service/supervisor.h"

#include "core/log.h"
#include "service/agent_process.h"

namespace corvane {
namespace {

std::string describeSeat(const GraphicalSession& s) {
  return s.id + " (" + (s.user.empty() ? std::to_string(s.uid) : s.user) + " on " +
         (s.display.empty() ? std::string("Wayland") : s.display) + ")";
}

}  // namespace

Supervisor::Supervisor(Options o) : opts_(std::move(o)), delay_(opts_.firstDelay) {
  if (!opts_.pollExit) {
    opts_.pollExit = [](pid_t pid) -> std::optional<int> {
      std::optional<int> st = PollExit(pid);
      if (!st) return std::nullopt;
      return AgentExitCode(*st);
    };
  }
  if (!opts_.endAgent) opts_.endAgent = [](pid_t pid, ms grace) { EndProcess(pid, grace); };
  if (!opts_.describeSession) opts_.describeSession = describeSeat;
}

std::string Supervisor::describe(const std::optional<GraphicalSession>& s) const {
  return s ? opts_.describeSession(*s) : std::string("none");
}

Supervisor::~Supervisor() {
  // Stop does not wait for Run to return, so the thread inside Run must be joined before the
  // object is destroyed.
  Stop();
}

void Supervisor::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopped_) {
    check(lk);
    ++checks_;
    if (stopped_) break;
    // Wakes are counted, not just signalled: a Poke that arrives while check waits out a restart
    // delay makes this wait return at once.
    cv_.wait_for(lk, opts_.period, [&] { return stopped_ || wakeNow_ > 0 || wakeSession_ > 0; });
    if (stopped_) break;
    if (wakeSession_ > 0) {
      // A session change: whatever the user did before no longer holds the agent back. Give logind
      // a moment to settle on the new session.
      wakeSession_ = 0;
      wakeNow_ = 0;
      userQuit_ = false;
      cv_.wait_for(lk, opts_.settle, [&] { return stopped_; });
    } else {
      wakeNow_ = 0;
    }
  }
  killLocked(lk);
}

void Supervisor::Stop() {
  std::unique_lock<std::mutex> lk(mu_);
  stopped_ = true;
  killLocked(lk);
  cv_.notify_all();
}

void Supervisor::Poke(bool sessionChange) {
  std::lock_guard<std::mutex> lk(mu_);
  if (sessionChange) {
    ++wakeSession_;
  } else {
    ++wakeNow_;
  }
  cv_.notify_all();
}

void Supervisor::RequestStart() {
  std::lock_guard<std::mutex> lk(mu_);
  userQuit_ = false;
  ++wakeNow_;
  cv_.notify_all();
}

Supervisor::State Supervisor::Snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  State s;
  s.pid = pid_;
  if (session_) {
    s.uid = session_->uid;
    s.session = session_->id;
  }
  s.userQuit = userQuit_;
  s.delay = delay_;
  s.checks = checks_;
  return s;
}

bool Supervisor::IsAgent(pid_t pid, std::uint32_t uid) const {
  std::lock_guard<std::mutex> lk(mu_);
  return pid_ > 0 && pid == pid_ && session_ && session_->uid == uid;
}

bool Supervisor::IsActiveUser(std::uint32_t uid) const {
  return activeUid_.load() == static_cast<long long>(uid);
}

void Supervisor::noteActive(const std::optional<GraphicalSession>& active) {
  activeUid_.store(active ? static_cast<long long>(active->uid) : -1);
}

// One supervision step; holds the lock except while waiting out a restart delay.
void Supervisor::check(std::unique_lock<std::mutex>& lk) {
  std::optional<GraphicalSession> active = opts_.source->Active();
  noteActive(active);
  if (pid_ > 0) {
    std::optional<int> ended = opts_.pollExit(pid_);
    if (!ended) {
      if (active && session_ && active->SameAs(*session_)) {
        if (Clock::now() - startedAt_ >= opts_.resetAfter) delay_ = opts_.firstDelay;
        return;
      }
      Logf("%s %s -> %s: restarting agent", opts_.sessionWord.c_str(), describe(session_).c_str(),
           describe(active).c_str());
      killLocked(lk);
    } else {
      pid_ = 0;
      session_.reset();
      int code = *ended;
      if (code != 0) {
        Logf("agent exited (code %d)", code);
        cv_.wait_for(lk, delay_, [&] { return stopped_; });
        if (stopped_) return;
        if (delay_ < opts_.doubleBelow) delay_ *= 2;
        active = opts_.source->Active();  // the session may have changed meanwhile
        noteActive(active);
      } else {
        Logf("agent quit by the user");
        userQuit_ = true;
      }
    }
  }
  if (!active || userQuit_ || stopped_) return;
  Result<pid_t> started = opts_.startAgent(*active);
  if (!started.has_value()) {
    Logf("start agent in %s %s: %s", opts_.sessionWord.c_str(), active->id.c_str(), started.error().text().c_str());
    return;
  }
  pid_ = *started;
  session_ = active;
  startedAt_ = Clock::now();
  Logf("agent started in %s %s", opts_.sessionWord.c_str(), describe(active).c_str());
}

void Supervisor::killLocked(std::unique_lock<std::mutex>&) {
  if (pid_ <= 0) return;
  opts_.endAgent(pid_, opts_.killGrace);
  pid_ = 0;
  session_.reset();
}

}  // namespace corvane
