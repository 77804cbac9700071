// The service's control socket: who may ask for what (SO_PEERCRED), and requests that are not
// requests.
#include "service/control_socket.h"

#include "core/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-ctl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/service.sock";
    ControlSocket::Handlers h;
    h.startAgent = [this](const PeerCred& p) {
      std::lock_guard<std::mutex> lk(mu_);
      startUids_.push_back(p.uid);
    };
    h.mayStartAgent = [this](const PeerCred& p) { return static_cast<long long>(p.uid) == activeUid_.load(); };
    h.mayRequestSAS = [this](const PeerCred& p) { return p.pid == agentPid_.load(); };
    h.secureAttention = [this] {
      ++sasCalls_;
      return Status(Unavailable("no secure attention sequence"));
    };
    ASSERT_TRUE(sock_.Start(path_, h, 300ms).has_value());
  }
  void TearDown() override {
    sock_.Stop();
    fs::remove_all(dir_);
  }

  // Sends request from a child process running as uid (the parent's own uid when uid is -1). With
  // asAgent the child is registered as the agent before it connects. Returns the answer line or
  // "(none)" when the service closed without one.
  std::string askAs(int uid, const std::string& request, bool asAgent = false) {
    int result[2], go[2];
    EXPECT_EQ(::pipe(result), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(result[0]);
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      if (uid >= 0 && (::setgid(kOtherUid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) ::_exit(2);
      Result<std::string> r = ServiceRequest(path_, request, 2s);
      std::string out = r.has_value() ? *r : "(none)";
      (void)!::write(result[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(result[1]);
    ::close(go[0]);
    if (asAgent) agentPid_ = pid;
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    std::string out;
    char buf[128];
    ssize_t n;
    while ((n = ::read(result[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
    return out;
  }

  // Sends raw bytes (optionally leaving the connection open for the read timeout) and returns what
  // came back before the service closed the connection.
  std::string raw(const std::string& bytes, bool shutdownWrite = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (shutdownWrite) ::shutdown(fd, SHUT_WR);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  }

  size_t starts() {
    std::lock_guard<std::mutex> lk(mu_);
    return startUids_.size();
  }

  std::string dir_, path_;
  ControlSocket sock_;
  std::mutex mu_;
  std::vector<uid_t> startUids_;
  std::atomic<pid_t> agentPid_{-1};
  std::atomic<long long> activeUid_{static_cast<long long>(::geteuid())};  // the seat's user
  std::atomic<int> sasCalls_{0};
};

TEST_F(ControlSocketTest, EveryUserMayConnect) {
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_TRUE(ServiceListening(path_));
  EXPECT_FALSE(ServiceListening(dir_ + "/missing.sock"));
  EXPECT_FALSE(ServiceRequest(dir_ + "/missing.sock", "start agent").has_value());
}

TEST_F(ControlSocketTest, OnlyTheSeatsUserMayAskForTheAgentAndNobodyElseForSecureAttention) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Another user may not undo the seat user's quit.
  EXPECT_EQ(askAs(kOtherUid, "start agent"), "denied");
  EXPECT_EQ(starts(), 0u);
  // The seat's user may.
  activeUid_ = kOtherUid;
  EXPECT_EQ(askAs(kOtherUid, "start agent"), "ok");
  {
    std::lock_guard<std::mutex> lk(mu_);
    ASSERT_EQ(startUids_.size(), 1u);
    EXPECT_EQ(startUids_[0], kOtherUid);
  }
  EXPECT_EQ(askAs(kOtherUid, "secure attention"), "denied");
  EXPECT_EQ(sasCalls_.load(), 0);
  // Root itself is no agent either: only the agent's own process may ask.
  EXPECT_EQ(askAs(-1, "secure attention"), "denied");
  EXPECT_EQ(sasCalls_.load(), 0);
}

TEST(ControlSocketRules, WithoutARuleOnlyRootMayAskForTheAgent) {
  char tmpl[] = "/tmp/hard1-ctl-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  std::atomic<int> started{0};
  ControlSocket sock;
  ControlSocket::Handlers h;
  h.startAgent = [&](const PeerCred&) { ++started; };
  ASSERT_TRUE(sock.Start(dir + "/s.sock", h, 500ms).has_value());
  Result<std::string> r = ServiceRequest(dir + "/s.sock", "start agent", 2s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ::geteuid() == 0 ? "ok" : "denied");
  EXPECT_EQ(started.load(), ::geteuid() == 0 ? 1 : 0);
  sock.Stop();
  fs::remove_all(dir);
}

TEST_F(ControlSocketTest, TheAgentGetsTheSecureAttentionAction) {
  const int uid = ::geteuid() == 0 ? static_cast<int>(kOtherUid) : -1;
  // The action reports that no sequence exists here: the agent is told to press the keys.
  EXPECT_EQ(askAs(uid, "secure attention", /*asAgent=*/true), "keys");
  EXPECT_EQ(sasCalls_.load(), 1);
}

TEST_F(ControlSocketTest, MalformedRequestsGetNoAnswerAndChangeNothing) {
  const struct {
    const char* what;
    std::string bytes;
    bool shutdownWrite;
  } cases[] = {
      {"unknown request", "hello\n", true},
      {"wrong case", "START AGENT\n", true},
      {"no line end", "start agent", true},
      {"two requests", "start agent\nstart agent\n", true},
      {"trailing space", "start agent \n", true},
      {"too long", std::string(500, 'x') + "\n", true},
      {"binary", std::string("\0\xff\x01start agent\n", 15), true},
      {"empty", "", true},
      {"silent peer", "", false},
      {"stalled half line", "start ag", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw(c.bytes, c.shutdownWrite), "") << c.what;
  }
  EXPECT_EQ(starts(), 0u);
  EXPECT_EQ(sasCalls_.load(), 0);
  // The service still answers a proper request (with a Windows-style line end too).
  EXPECT_EQ(raw("start agent\r\n"), "ok\n");
  EXPECT_EQ(starts(), 1u);
}

// A connected client socket that the test drives itself.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the service has closed fd (end of stream within wait).
bool closedByService(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Connections are served side by side: clients that send nothing, or a byte now and then, hold up
// nobody else; one user's share is bounded, and a request must be complete within the read time
// however steadily its bytes trickle in.
TEST_F(ControlSocketTest, SlowClientsHoldUpNobodyAndEachGetsOneDeadline) {
  char tmpl[] = "/tmp/hard1-ctl-slow-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  const std::string path = dir + "/s.sock";
  std::atomic<int> started{0};
  ControlSocket patient;  // a long read time: the slow clients outlive the requests below
  ControlSocket::Handlers h;
  h.startAgent = [&](const PeerCred&) { ++started; };
  h.mayStartAgent = [](const PeerCred&) { return true; };
  ASSERT_TRUE(patient.Start(path, h, 10s).has_value());

  int trickler = connectTo(path);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // "start ag" and then one byte of nonsense every 100 ms: never a complete line.
    (void)::send(trickler, "start ag", 8, MSG_NOSIGNAL);
    while (!stop) {
      (void)::send(trickler, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(connectTo(path));

  // Served at once although three earlier connections are still open.
  for (int i = 0; i < 3; ++i) {
    Result<std::string> r = ServiceRequest(path, "start agent", 2s);
    EXPECT_EQ(r.has_value() ? *r : r.error().text(), "ok");
  }
  EXPECT_EQ(started.load(), 3);
  EXPECT_FALSE(closedByService(trickler, 0ms));

  // A fourth open connection fills this user's share: a fifth is closed unanswered.
  silent.push_back(connectTo(path));
  int extra = connectTo(path);
  EXPECT_TRUE(closedByService(extra, 2s));
  ::close(extra);
  if (::geteuid() == 0) {
    // Another user is still served.
    EXPECT_EQ(askAs(kOtherUid, "secure attention"), "denied");
  }
  stop = true;
  trickle.join();
  for (int fd : silent) ::close(fd);
  ::close(trickler);
  patient.Stop();
  fs::remove_all(dir);
}

TEST_F(ControlSocketTest, TheReadTimeCountsFromTheConnectionNotFromEachByte) {
  // The fixture's socket allows 300 ms for a whole request.
  int fd = connectTo(path_);
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 4s) {
    (void)::send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    closed = closedByService(fd, 50ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 2s) << "a byte every 50 ms kept the connection open";
  ::close(fd);
  EXPECT_EQ(raw("start agent\n"), "ok\n");
}

TEST_F(ControlSocketTest, LinesCallersCauseAreRateLimited) {
  std::string captured;
  SetLogCapture(&captured);
  activeUid_ = -1;  // every start request is refused, and each would be a log line
  for (int i = 0; i < 300; ++i) ASSERT_EQ(raw("start agent\n"), "denied\n");
  SetLogCapture(nullptr);
  size_t lines = static_cast<size_t>(std::count(captured.begin(), captured.end(), '\n'));
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 21u) << captured.substr(0, 2000);
  EXPECT_NE(captured.find("refused: not the active session's user"), std::string::npos);
}

}  // namespace
}  // namespace corvane
