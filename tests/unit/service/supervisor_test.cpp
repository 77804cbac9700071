// The supervisor with a scripted session source and real agent processes (small shell scripts that
// record each start and then run, crash or quit as a mode file says).
#include "service/supervisor.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/agent_process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
namespace fs = std::filesystem;

template <typename F>
bool waitUntil(F f, ms timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One agent start as the supervisor made it.
struct Start {
  std::chrono::steady_clock::time_point at;
  pid_t pid;
  std::string session;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-sup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0777);  // agents may run as another user
    setMode("run");
  }
  void TearDown() override {
    if (sup_) sup_->Stop();
    if (loop_.joinable()) loop_.join();
    fs::remove_all(dir_);
  }

  void setMode(const std::string& m) {
    std::ofstream(dir_ + "/mode.tmp") << m;
    fs::rename(dir_ + "/mode.tmp", dir_ + "/mode");
    ::chmod((dir_ + "/mode").c_str(), 0644);
  }

  GraphicalSession session(const std::string& id, const std::string& display, uid_t uid = ::getuid()) {
    GraphicalSession s;
    s.id = id;
    s.uid = uid;
    passwd* pw = ::getpwuid(uid);
    s.gid = pw ? pw->pw_gid : ::getgid();
    s.user = pw ? pw->pw_name : "";
    s.home = dir_;
    s.display = display;
    s.env["DISPLAY"] = display;
    return s;
  }

  void start(Supervisor::Options o = {}) {
    o.source = &source_;
    if (o.period == ms(2000)) o.period = 50ms;
    if (o.settle == ms(500)) o.settle = 20ms;
    if (o.killGrace == ms(3000)) o.killGrace = 500ms;
    // The agent: reads the mode file, records its uid, display and pid (so a recorded start has read
    // its mode), then does what the mode said.
    const std::string script = "m=$(cat '" + dir_ + "/mode'); echo \"$(id -u) $DISPLAY $$\" >> '" + dir_ +
                               "/starts'; case $m in crash) exit 3;; quit) exit 0;; "
                               "stubborn) trap '' TERM; exec sleep 600;; *) exec sleep 600;; esac";
    o.startAgent = [this, script](const GraphicalSession& s) -> Result<pid_t> {
      Result<pid_t> r = StartAsUser(s, {"/bin/sh", "-c", script});
      if (r.has_value()) {
        std::lock_guard<std::mutex> lk(mu_);
        starts_.push_back({std::chrono::steady_clock::now(), *r, s.id});
      }
      return r;
    };
    sup_ = std::make_unique<Supervisor>(o);
    loop_ = std::thread([this] { sup_->Run(); });
  }

  // Starts the agents themselves recorded in the "starts" file.
  size_t recordedStarts() {
    std::ifstream in(dir_ + "/starts");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n++;
    return n;
  }
  size_t startCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return starts_.size();
  }
  std::vector<Start> starts() {
    std::lock_guard<std::mutex> lk(mu_);
    return starts_;
  }
  // Waits until the supervisor completed n more checks.
  void waitChecks(unsigned long n) {
    unsigned long from = sup_->Snapshot().checks;
    ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().checks >= from + n; }));
  }

  std::string dir_;
  FakeSessionSource source_;
  std::unique_ptr<Supervisor> sup_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<Start> starts_;
};

TEST_F(SupervisorTest, NoAgentWithoutSessionThenOneInTheSessionAsItsUser) {
  start();
  waitChecks(3);
  EXPECT_EQ(startCount(), 0u);
  EXPECT_EQ(sup_->Snapshot().pid, 0);

  // As root the agent runs as the session's (unprivileged) user; otherwise as the caller.
  const uid_t user = ::geteuid() == 0 ? 65534 : ::getuid();
  source_.Set(session("c7", ":71", user));
  sup_->Poke(true);
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().pid != 0; }));
  auto st = sup_->Snapshot();
  EXPECT_EQ(st.session, "c7");
  EXPECT_TRUE(sup_->IsAgent(st.pid, user));
  EXPECT_FALSE(sup_->IsAgent(st.pid + 1, user));
  ASSERT_TRUE(waitUntil([&] { return readFile(dir_ + "/starts").find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(dir_ + "/starts"), std::to_string(user) + " :71 " + std::to_string(st.pid) + "\n");

  // Exactly one agent: further checks leave it alone.
  waitChecks(3);
  EXPECT_EQ(startCount(), 1u);
  EXPECT_EQ(sup_->Snapshot().pid, st.pid);
}

TEST_F(SupervisorTest, CrashesRestartWithGrowingDelaysAndAStableRunResetsThem) {
  setMode("crash");
  source_.Set(session("1", ":71"));
  Supervisor::Options o;
  o.firstDelay = 100ms;
  o.doubleBelow = 700ms;  // 100, 200, 400, 800, then 800 each time
  o.resetAfter = 300ms;
  start(o);
  ASSERT_TRUE(waitUntil([&] { return startCount() >= 6; }, 20s));
  auto s = starts();
  const ms expected[] = {100ms, 200ms, 400ms, 800ms, 800ms};
  for (size_t i = 0; i < 5; ++i) {
    auto gap = std::chrono::duration_cast<ms>(s[i + 1].at - s[i].at);
    EXPECT_GE(gap, expected[i]) << "restart " << i + 1;
    EXPECT_LT(gap, expected[i] + 700ms) << "restart " << i + 1;
  }

  // An agent that stays up resets the delay; its next crash waits the first delay again.
  setMode("run");
  ASSERT_TRUE(waitUntil([&] {
    auto st = sup_->Snapshot();
    return st.pid != 0 && st.delay == 100ms;
  }));
  setMode("crash");
  const size_t before = startCount();
  const pid_t running = sup_->Snapshot().pid;
  auto killedAt = std::chrono::steady_clock::now();
  ::kill(running, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return startCount() > before; }));
  auto gap = std::chrono::duration_cast<ms>(starts()[before].at - killedAt);
  EXPECT_GE(gap, 100ms);
  EXPECT_LT(gap, 700ms);
}

TEST_F(SupervisorTest, UserQuitHoldsTheAgentUntilAStartRequestOrASessionChange) {
  setMode("quit");
  source_.Set(session("1", ":71"));
  start();
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().userQuit; }));
  waitChecks(5);
  EXPECT_EQ(startCount(), 1u);
  EXPECT_EQ(sup_->Snapshot().pid, 0);

  // A start request (the user opened the program again) brings it back at once, with no delay.
  auto asked = std::chrono::steady_clock::now();
  sup_->RequestStart();
  ASSERT_TRUE(waitUntil([&] { return startCount() == 2; }));
  EXPECT_LT(starts()[1].at - asked, 500ms);
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().userQuit; }));
  waitChecks(3);
  EXPECT_EQ(startCount(), 2u);

  // A session change (lock and unlock, a user switch) does too.
  setMode("run");
  sup_->Poke(true);
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().pid != 0; }));
  EXPECT_EQ(startCount(), 3u);
  EXPECT_FALSE(sup_->Snapshot().userQuit);
  // The third agent has read its mode before the next one is set (on a busy machine its shell may
  // start late).
  ASSERT_TRUE(waitUntil([&] { return recordedStarts() == 3; }));

  // A plain wake does not clear the user's choice.
  setMode("quit");
  ::kill(sup_->Snapshot().pid, SIGTERM);  // exit by signal: a failure, restarted...
  ASSERT_TRUE(waitUntil([&] { return startCount() == 4; }));
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().userQuit; }));  // ...and this one quits
  sup_->Poke(false);
  waitChecks(3);
  EXPECT_EQ(startCount(), 4u);
}

TEST_F(SupervisorTest, SessionChangeMovesTheAgentAndNoSessionEndsIt) {
  source_.Set(session("1", ":71"));
  start();
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().pid != 0; }));
  const pid_t first = sup_->Snapshot().pid;

  source_.Set(session("2", ":72"));
  sup_->Poke(true);
  ASSERT_TRUE(waitUntil([&] {
    auto st = sup_->Snapshot();
    return st.pid != 0 && st.pid != first;
  }));
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(sup_->Snapshot().session, "2");
  ASSERT_TRUE(waitUntil([&] { return readFile(dir_ + "/starts").find(" :72 ") != std::string::npos; }));
  EXPECT_EQ(startCount(), 2u);

  // Noticed by the periodic check too, without a wake.
  const pid_t second = sup_->Snapshot().pid;
  source_.Set(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().pid == 0; }));
  EXPECT_FALSE(alive(second));
  waitChecks(3);
  EXPECT_EQ(startCount(), 2u);
}

TEST_F(SupervisorTest, StopEndsTheAgentEvenOneThatIgnoresSigterm) {
  setMode("stubborn");
  source_.Set(session("1", ":71"));
  start();
  ASSERT_TRUE(waitUntil([&] { return sup_->Snapshot().pid != 0; }));
  const pid_t agent = sup_->Snapshot().pid;
  ASSERT_TRUE(waitUntil([&] { return readFile(dir_ + "/starts").size() > 0; }));
  sup_->Stop();
  loop_.join();
  EXPECT_FALSE(alive(agent));
  EXPECT_EQ(sup_->Snapshot().pid, 0);
  EXPECT_EQ(startCount(), 1u);
}

TEST(AgentProcess, StartAsUserRefusesRelativePathsAndOtherUsersWithoutRoot) {
  GraphicalSession s;
  s.uid = ::getuid();
  EXPECT_FALSE(StartAsUser(s, {"sh", "-c", "true"}).has_value());
  EXPECT_FALSE(StartAsUser(s, {}).has_value());
  if (::geteuid() != 0) {
    s.uid = ::getuid() + 1;
    EXPECT_FALSE(StartAsUser(s, {"/bin/true"}).has_value());
  }
}

}  // namespace
}  // namespace corvane
