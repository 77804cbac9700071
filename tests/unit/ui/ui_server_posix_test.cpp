// POSIX: the launch address refused to a client of another user (a forked process that changes its
// user; root only).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ui_server_test_util.h"

namespace corvane {
namespace {

class UiServerPosixTest : public UiServerTest {};

// A GET of target on addr from a forked process running as uid/gid (plain blocking sockets, 5-second
// limit); the answer's status line and headers, or "" when nothing came back.
std::string getAsUser(Executor ex, const std::string& addr, const std::string& target, uid_t uid, gid_t gid) {
  // Everything the child needs is made before the fork: it only makes system calls.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) ::_exit(5);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) (void)!::write(pipeFds[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return "";
  }
  // The answer arrives while the parent's executor serves the request, so read it from a thread.
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  int status = 0;
  // Serve until the child is done with its request.
  RunSync(ex, [&]() -> Task<void> {
    while (::waitpid(pid, &status, WNOHANG) == 0) (void)co_await SleepFor(5ms);
  }());
  reader.join();
  ::close(pipeFds[0]);
  return out;
}

// The launch address sits on the browser's command line, readable by every local user: a client of
// another user is refused, and the refusal does not spend the code for the real browser.
TEST_F(UiServerPosixTest, LaunchAddressIsRefusedToAnotherUsersClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string launch = ui_->LaunchAddress();
  std::string target = launch.substr(("http://" + addr_).size());
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string answer = getAsUser(ex(), addr_, target, 65534, 65534);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
    EXPECT_EQ(answer.find(ui_->Token()), std::string::npos) << answer;
  }
  auto own = http("GET", target);
  EXPECT_EQ(own.status, 303);
  EXPECT_EQ(own.Header("location"), "/?t=" + ui_->Token());
}

}  // namespace
}  // namespace corvane
