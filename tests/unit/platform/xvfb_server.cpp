/*
 * Runs child processes for display tests. Start forks an Xvfb whose display number comes back
 * through a pipe, and the returned object owns that child until Kill or the destructor has stopped
 * and reaped it. RunWithDisplay forks a command against such a display and waits for its exit
 * status. Both silence the child's standard streams before exec.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::Start(int w, int h, int depth, const std::vector<std::string>& extra,
                                              std::string* err) {
  int fds[2];
  if (pipe(fds) != 0) {
    *err = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(depth),
                                   "-noreset", "-nolisten", "tcp"};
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
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end-of-file at once instead
  // of a full wait.
  close(fds[1]);
  std::unique_ptr<XvfbServer> s(new XvfbServer());
  s->pid_ = pid;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The number may arrive in pieces, so only the newline ends it; the time left is recomputed to
  // keep one limit overall.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    *err = "Xvfb did not report a display number";
    return nullptr;  // the destructor stops the child
  }
  number.pop_back();
  s->name_ = ":" + number;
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

XvfbServer::~XvfbServer() { Kill(); }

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
