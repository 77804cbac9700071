// A private redis-server for tests: no persistence, listening only on a Unix socket in a temporary
// folder of its own (so no port is shared with anything else), killed with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace corvane::rendezvous::testing {

// Waits on the test's thread (up to 5 s, every 5 ms) until pred holds; whether it did.
inline bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class RedisProcess {
 public:
  RedisProcess() {
    char tmpl[] = "/tmp/cluster-redis-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    socket_ = dir_ + "/redis.sock";
  }
  ~RedisProcess() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string url() const { return "unix://" + socket_; }
  const std::string& socketPath() const { return socket_; }

  // Starts the server and waits (up to 10 s) until its socket accepts connections.
  ::testing::AssertionResult Start() {
    if (pid_ > 0) return ::testing::AssertionFailure() << "already running";
    ::unlink(socket_.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test process (a crashed test must not leave it running), and keeps none of the
      // test's output pipes, which the test runner waits on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);  // its start-up banner and warnings
        ::dup2(null, 2);
      }
      execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(), "--unixsocketperm", "700",
             "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), "--loglevel", "warning",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "redis-server exited (status " << status
                                             << "); is it installed (scripts/setup)?";
      }
      if (accepts()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure() << "redis-server did not open " << socket_;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool accepts() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socket_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_, socket_;
  pid_t pid_ = -1;
};

}  // namespace corvane::rendezvous::testing
