#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace corvane::testing {
namespace {

// The pointers refer into args, which must outlive the result; execvp needs the closing null.
std::vector<char*> cargv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

void quietChild() {
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
}

// Binds the abstract socket name of display `n` ("@/tmp/.X11-unix/X<n>"); -1 when it is taken.
int reserveDisplay(int n) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
  memcpy(a.sun_path + 1, name.data(), name.size());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Display numbers tried for private servers: away from the low numbers desktops and tools use.
constexpr int kFirstDisplay = 50;
constexpr int kLastDisplay = 1000;

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::Start(int w, int h, int depth, const std::vector<std::string>& extra,
                                              std::string* err) {
  // A number whose abstract name is free may still have a server of someone else's on its socket file
  // only (one started like ours); Xvfb then refuses the number through its lock file and exits, and
  // the next number is tried.
  for (int n = kFirstDisplay; n < kLastDisplay; n++) {
    int reservation = reserveDisplay(n);
    if (reservation < 0) continue;
    std::string why;
    auto s = startOn(n, reservation, w, h, depth, extra, &why);
    if (s) return s;
    close(reservation);
    if (why != "taken") {
      *err = why;
      return nullptr;
    }
  }
  *err = "no free display number for Xvfb";
  return nullptr;
}

std::unique_ptr<XvfbServer> XvfbServer::startOn(int n, int reservation, int w, int h, int depth,
                                                const std::vector<std::string>& extra, std::string* err) {
  int fds[2];
  if (pipe(fds) != 0) {
    *err = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  // With an explicit number, -displayfd only reports readiness.
  std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(fds[1]),
                                   "-screen", "0",
                                   std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(depth),
                                   "-noreset", "-nolisten", "tcp", "-nolisten", "local"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = fork();
  if (pid < 0) {
    *err = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    close(fds[0]);
    quietChild();
    auto v = cargv(args);
    execvp("Xvfb", v.data());
    _exit(127);
  }
  close(fds[1]);
  std::unique_ptr<XvfbServer> s(new XvfbServer());
  s->pid_ = pid;
  std::string number;
  bool closed = false;  // the child closed the pipe without a number: it has exited
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[16];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) {
      closed = got == 0;
      break;
    }
    number.append(buf, size_t(got));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    if (closed) {
      // An Xvfb that exits at once found the number taken (its lock file names a live server).
      int status = 0;
      waitpid(pid, &status, 0);
      s->pid_ = -1;
      *err = "taken";
    } else {
      *err = "Xvfb did not report readiness";
    }
    return nullptr;  // the destructor stops a child still running
  }
  s->name_ = ":" + std::to_string(n);
  s->reservation_ = reservation;
  return s;
}

void XvfbServer::Kill() {
  // Makes a second call, such as the destructor's after Kill, a no-op, and keeps -1 away from
  // kill(), where it would address every process.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

XvfbServer::~XvfbServer() {
  Kill();
  if (reservation_ >= 0) close(reservation_);
}

int RunWithDisplay(const std::string& display, const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    quietChild();
    setenv("DISPLAY", display.c_str(), 1);
    auto args = argv;
    auto v = cargv(args);
    execvp(v[0], v.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A command killed by a signal gives -1, while one that could not be executed gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane::testing
