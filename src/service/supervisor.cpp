#include "service/supervisor.h"

#include <sys/wait.h>

#include "core/log.h"
#include "service/agent_process.h"

namespace corvane {
namespace {

std::string describe(const std::optional<GraphicalSession>& s) {
  if (!s) return "none";
  return s->id + " (" + (s->user.empty() ? std::to_string(s->uid) : s->user) + " on " +
         (s->display.empty() ? std::string("Wayland") : s->display) + ")";
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

Supervisor::Supervisor(Options o) : opts_(std::move(o)), delay_(opts_.firstDelay) {}

Supervisor::~Supervisor() {
  Stop();
}

void Supervisor::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopped_) {
    check(lk);
    ++checks_;
    if (stopped_) break;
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

bool Supervisor::IsAgent(pid_t pid, uid_t uid) const {
  std::lock_guard<std::mutex> lk(mu_);
  return pid_ > 0 && pid == pid_ && session_ && session_->uid == uid;
}

bool Supervisor::IsActiveUser(uid_t uid) const {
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
    std::optional<int> ended = PollExit(pid_);
    if (!ended) {
      if (active && session_ && active->SameAs(*session_)) {
        if (Clock::now() - startedAt_ >= opts_.resetAfter) delay_ = opts_.firstDelay;
        return;
      }
      Logf("session %s -> %s: restarting agent", describe(session_).c_str(), describe(active).c_str());
      killLocked(lk);
    } else {
      pid_ = 0;
      session_.reset();
      int code = exitCode(*ended);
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
    Logf("start agent in session %s: %s", active->id.c_str(), started.error().text().c_str());
    return;
  }
  pid_ = *started;
  session_ = active;
  startedAt_ = Clock::now();
  Logf("agent started in session %s", describe(active).c_str());
}

void Supervisor::killLocked(std::unique_lock<std::mutex>&) {
  if (pid_ <= 0) return;
  EndProcess(pid_, opts_.killGrace);
  pid_ = 0;
  session_.reset();
}

}  // namespace corvane
