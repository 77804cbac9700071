// The service's control socket: who may ask for what (SO_PEERCRED), and requests that are not
// requests.
#include "service/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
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

TEST_F(ControlSocketTest, AnotherUserMayAskForTheAgentButNotForSecureAttention) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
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

}  // namespace
}  // namespace corvane
