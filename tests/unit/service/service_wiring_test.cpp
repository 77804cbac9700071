// The service's rules on its socket with a real supervisor: the agent it started may ask for secure
// attention, nobody else may; a start request from the seat's user (not from another) brings back an
// agent the user quit. The agent is this test program started again by the supervisor (see AgentMode
// below).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/agent_process.h"
#include "service/service_main.h"
#include "service/service_paths.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Started as the agent (CORVANE_TEST_ASK set): asks the service at that socket for
// CORVANE_TEST_REQUEST, appends the answer to CORVANE_TEST_ANSWER and quits (exit status 0).
const bool kAgentMode = [] {
  const char* sock = std::getenv("CORVANE_TEST_ASK");
  if (!sock) return false;
  Result<std::string> r = ServiceRequest(sock, std::getenv("CORVANE_TEST_REQUEST"), 5s);
  std::ofstream(std::getenv("CORVANE_TEST_ANSWER"), std::ios::app) << (r.has_value() ? *r : "(none)") << "\n";
  std::_Exit(0);
  return true;
}();

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename F>
bool waitUntil(F f, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// request from a child running as uid (-1: unchanged); the answer line or "(none)".
std::string askAs(int uid, const std::string& path, const std::string& request) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) ::_exit(2);
    Result<std::string> r = ServiceRequest(path, request, 2s);
    std::string out = r.has_value() ? *r : "(none)";
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(ServiceWiring, OnlyTheRunningAgentMayAskForSecureAttentionAndOnlyTheSeatsUserMayStartIt) {
  char tmpl[] = "/tmp/corvane-svc-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0777);
  const std::string sockPath = dir + "/service.sock", answers = dir + "/answers";
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::getuid();

  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(self.empty());

  FakeSessionSource source;
  GraphicalSession s;
  s.id = "3";
  s.uid = user;
  s.gid = root ? 65534 : ::getgid();
  s.home = dir;
  s.display = ":73";
  s.env = {{"DISPLAY", ":73"},
           {"CORVANE_TEST_ASK", sockPath},
           {"CORVANE_TEST_REQUEST", "secure attention"},
           {"CORVANE_TEST_ANSWER", answers}};
  source.Set(s);
  Supervisor::Options o;
  o.source = &source;
  o.period = 50ms;
  o.killGrace = 500ms;
  o.startAgent = [self](const GraphicalSession& gs) { return StartAsUser(gs, {self}); };
  Supervisor sup(o);
  ControlSocket sock;
  ASSERT_TRUE(sock.Start(sockPath, ServiceHandlers(sup), 500ms).has_value());
  std::thread loop([&] { sup.Run(); });

  // The agent asks while it runs: it is told to press the keys; then it quits.
  ASSERT_TRUE(waitUntil([&] { return readFile(answers) == "keys\n"; })) << readFile(answers);
  ASSERT_TRUE(waitUntil([&] { return sup.Snapshot().userQuit; }));

  // Anyone else is refused: a process of the agent's own user, and root itself.
  EXPECT_EQ(askAs(root ? static_cast<int>(user) : -1, sockPath, "secure attention"), "denied");
  if (root) {
    EXPECT_EQ(askAs(-1, sockPath, "secure attention"), "denied");
  }

  // Another user may not undo the seat user's quit; the seat's user may bring the agent back, and
  // the new agent is again allowed.
  if (root) {
    EXPECT_EQ(askAs(4242, sockPath, "start agent"), "denied");
    EXPECT_TRUE(sup.Snapshot().userQuit);
  }
  EXPECT_EQ(askAs(root ? static_cast<int>(user) : -1, sockPath, "start agent"), "ok");
  ASSERT_TRUE(waitUntil([&] { return readFile(answers) == "keys\nkeys\n"; })) << readFile(answers);

  sup.Stop();
  loop.join();
  sock.Stop();
  fs::remove_all(dir);
}

TEST(ServicePaths, AgentFolderBelongsToItsUserAndIsPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  char tmpl[] = "/tmp/corvane-paths-XXXXXX";
  const std::string base = ::mkdtemp(tmpl);
  EXPECT_EQ(AgentDataDir(1000, base), base + "/agent/1000");

  ASSERT_TRUE(PrepareAgentDataDir(65534, 65534, base).has_value());
  struct stat st;
  ASSERT_EQ(::stat(AgentDataDir(65534, base).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((base + "/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // An existing folder with a loose mode and the wrong owner is put right.
  ::chmod(AgentDataDir(65534, base).c_str(), 0777);
  ::chown(AgentDataDir(65534, base).c_str(), 0, 0);
  ASSERT_TRUE(PrepareAgentDataDir(65534, 65534, base).has_value());
  ASSERT_EQ(::stat(AgentDataDir(65534, base).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in its place is not followed (it would hand another folder to the user).
  const std::string target = base + "/elsewhere";
  ::mkdir(target.c_str(), 0700);
  ASSERT_EQ(::symlink(target.c_str(), AgentDataDir(4242, base).c_str()), 0);
  EXPECT_FALSE(PrepareAgentDataDir(4242, 4242, base).has_value());
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  fs::remove_all(base);
}

}  // namespace
}  // namespace corvane
