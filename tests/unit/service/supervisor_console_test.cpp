// The supervisor as the Windows service runs it: the console session by number (none is
// kNoConsoleSession) and agents that are process ids handed out by a fake starter, polled and ended
// through the supervisor's hooks. Runs on every system.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "service/session_source.h"
#include "service/supervisor.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

template <typename F>
bool waitUntil(F f, ms timeout = 10s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// Agent processes that exist only here: each start gets a new id; the test ends them with an exit
// code; EndAgent records a termination (exit code 1, as TerminateProcess gives).
class FakeAgents {
 public:
  struct Start {
    Clock::time_point at;
    pid_t pid;
    std::string session;
  };

  Result<pid_t> StartIn(const GraphicalSession& s) {
    std::lock_guard<std::mutex> lk(mu_);
    if (failStarts_) return Error(ErrCode::kPermissionDenied, "set session: access denied");
    pid_t pid = next_++;
    running_[pid] = std::nullopt;
    starts_.push_back({Clock::now(), pid, s.id});
    return pid;
  }
  std::optional<int> Poll(pid_t pid) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = running_.find(pid);
    if (it == running_.end()) return 1;
    if (!it->second) return std::nullopt;
    int code = *it->second;
    running_.erase(it);
    return code;
  }
  void End(pid_t pid) {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_.erase(pid)) terminated_.push_back(pid);
  }
  void Exit(pid_t pid, int code) {
    std::lock_guard<std::mutex> lk(mu_);
    running_[pid] = code;
  }
  void FailStarts(bool f) {
    std::lock_guard<std::mutex> lk(mu_);
    failStarts_ = f;
  }
  std::vector<Start> Starts() {
    std::lock_guard<std::mutex> lk(mu_);
    return starts_;
  }
  std::vector<pid_t> Terminated() {
    std::lock_guard<std::mutex> lk(mu_);
    return terminated_;
  }
  size_t Running() {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (auto& [pid, code] : running_) n += code ? 0 : 1;
    return n;
  }

 private:
  std::mutex mu_;
  pid_t next_ = 100;
  bool failStarts_ = false;
  std::map<pid_t, std::optional<int>> running_;
  std::vector<Start> starts_;
  std::vector<pid_t> terminated_;
};

class ConsoleSupervisorTest : public ::testing::Test {
 protected:
  void start(ms period = 50ms, ms firstDelay = 40ms, ms doubleBelow = 300ms, ms resetAfter = 60s) {
    source_ = NewConsoleSessionSource([this] { return console_.load(); });
    Supervisor::Options o;
    o.source = source_.get();
    o.startAgent = [this](const GraphicalSession& s) { return agents_.StartIn(s); };
    o.pollExit = [this](pid_t pid) { return agents_.Poll(pid); };
    o.endAgent = [this](pid_t pid, ms) { agents_.End(pid); };
    o.sessionWord = "console session";
    o.describeSession = [](const GraphicalSession& s) { return s.id; };
    o.period = period;
    o.firstDelay = firstDelay;
    o.doubleBelow = doubleBelow;
    o.resetAfter = resetAfter;
    o.settle = 20ms;
    sup_ = std::make_unique<Supervisor>(std::move(o));
    loop_ = std::thread([this] { sup_->Run(); });
  }
  void TearDown() override {
    if (sup_) sup_->Stop();
    if (loop_.joinable()) loop_.join();
  }
  size_t startCount() { return agents_.Starts().size(); }

  std::atomic<std::uint32_t> console_{1};
  FakeAgents agents_;
  std::unique_ptr<SessionSource> source_;
  std::unique_ptr<Supervisor> sup_;
  std::thread loop_;
};

TEST_F(ConsoleSupervisorTest, StartsOneAgentInTheConsoleSession) {
  start();
  ASSERT_TRUE(waitUntil([&] { return startCount() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().checks >= 4; }));
  auto starts = agents_.Starts();
  ASSERT_EQ(starts.size(), 1u);  // later checks find it running and leave it
  EXPECT_EQ(starts[0].session, "1");
  EXPECT_EQ(sup_->Snapshot().pid, starts[0].pid);
  EXPECT_EQ(sup_->Snapshot().session, "1");
}

TEST_F(ConsoleSupervisorTest, NobodyAtTheConsoleMeansNoAgent) {
  console_ = kNoConsoleSession;
  start();
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().checks >= 4; }));
  EXPECT_EQ(startCount(), 0u);
  console_ = 2;  // someone signs in at the console
  ASSERT_TRUE(waitUntil([&] { return startCount() == 1; }));
  EXPECT_EQ(agents_.Starts()[0].session, "2");
}

TEST_F(ConsoleSupervisorTest, AUserSwitchMovesTheAgentInOneCheck) {
  start(/*period=*/10s);  // only wakes check: the move must not wait for a later period
  ASSERT_TRUE(waitUntil([&] { return startCount() == 1; }));
  const pid_t first = agents_.Starts()[0].pid;
  console_ = 3;
  sup_->Poke(true);  // the session-change notification
  ASSERT_TRUE(waitUntil([&] { return startCount() == 2; }, 3s));
  EXPECT_EQ(agents_.Terminated(), std::vector<pid_t>{first});
  EXPECT_EQ(agents_.Starts()[1].session, "3");
  EXPECT_EQ(agents_.Running(), 1u);
}

TEST_F(ConsoleSupervisorTest, TheConsoleLeftEmptyEndsTheAgent) {
  start();
  ASSERT_TRUE(waitUntil([&] { return startCount() == 1; }));
  console_ = kNoConsoleSession;
  ASSERT_TRUE(waitUntil([&] { return agents_.Terminated().size() == 1; }));
  EXPECT_EQ(agents_.Running(), 0u);
  unsigned long seen = sup_->Snapshot().checks;
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().checks >= seen + 3; }));
  EXPECT_EQ(startCount(), 1u);
}

TEST_F(ConsoleSupervisorTest, QuitByTheUserHoldsBackUntilAskedOrSessionChange) {
  start();
  ASSERT_TRUE(waitUntil([&] { return startCount() == 1; }));
  agents_.Exit(agents_.Starts()[0].pid, 0);
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().userQuit; }));
  unsigned long seen = sup_->Snapshot().checks;
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().checks >= seen + 3; }));
  EXPECT_EQ(startCount(), 1u);
  EXPECT_EQ(sup_->Snapshot().pid, 0);

  sup_->RequestStart();  // the start event: a window process of the user asked
  ASSERT_TRUE(waitUntil([&] { return startCount() == 2; }));

  agents_.Exit(agents_.Starts()[1].pid, 0);
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().userQuit; }));
  sup_->Poke(true);  // locking and unlocking the session
  ASSERT_TRUE(waitUntil([&] { return startCount() == 3; }));
  EXPECT_FALSE(sup_->Snapshot().userQuit);
}

TEST_F(ConsoleSupervisorTest, CrashesWaitAGrowingDelayThatStopsDoubling) {
  // Delays 40, 80, 160, 320 ms, then 320 again (doubling stops once at or above 300 ms).
  start(/*period=*/5ms, /*firstDelay=*/40ms, /*doubleBelow=*/300ms);
  for (size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(waitUntil([&] { return startCount() == n; })) << "start " << n;
    agents_.Exit(agents_.Starts()[n - 1].pid, 3);
  }
  ASSERT_TRUE(waitUntil([&] { return startCount() == 6; }));
  auto starts = agents_.Starts();
  const ms want[] = {40ms, 80ms, 160ms, 320ms, 320ms};
  for (size_t i = 0; i < 5; ++i) {
    auto gap = std::chrono::duration_cast<ms>(starts[i + 1].at - starts[i].at);
    EXPECT_GE(gap, want[i]) << "gap " << i;
  }
  EXPECT_EQ(sup_->Snapshot().delay, 320ms);
}

TEST_F(ConsoleSupervisorTest, AnAgentUpLongEnoughResetsTheDelay) {
  start(/*period=*/5ms, /*firstDelay=*/20ms, /*doubleBelow=*/1000ms, /*resetAfter=*/150ms);
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(waitUntil([&] { return startCount() == n; }));
    agents_.Exit(agents_.Starts()[n - 1].pid, 5);
  }
  ASSERT_TRUE(waitUntil([&] { return startCount() == 4; }));
  EXPECT_EQ(sup_->Snapshot().delay, 160ms);  // 20, 40, 80 waited; doubled to 160
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().delay == 20ms; }, 3s));
}

TEST_F(ConsoleSupervisorTest, AFailedStartIsRetriedWithoutADelay) {
  agents_.FailStarts(true);
  start(/*period=*/20ms, /*firstDelay=*/5s);
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().checks >= 3; }));
  EXPECT_EQ(startCount(), 0u);
  agents_.FailStarts(false);
  ASSERT_TRUE(waitUntil([&] { return startCount() == 1; }, 2s));
  EXPECT_EQ(sup_->Snapshot().delay, 5s);  // the restart delay is for crashes only
}

TEST_F(ConsoleSupervisorTest, StopEndsTheAgent) {
  start();
  ASSERT_TRUE(waitUntil([&] { return startCount() == 1; }));
  sup_->Stop();
  loop_.join();
  EXPECT_EQ(agents_.Terminated(), std::vector<pid_t>{agents_.Starts()[0].pid});
  EXPECT_EQ(agents_.Running(), 0u);
}

}  // namespace
}  // namespace corvane
