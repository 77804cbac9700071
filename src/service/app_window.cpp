#include "service/app_window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app/desktop.h"

namespace corvane {
namespace {

std::string onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + prog;
    // Empty PATH entries are skipped, though a shell would take them as the current folder. In
    // "/bin::/usr/bin" the second entry has start 5 and end 5, so it never yields a candidate.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string FindAppBrowser() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::string found = onPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

std::vector<std::string> AppWindowArgs(const std::string& browser, const std::string& url, const std::string& dataDir) {
  std::vector<std::string> a = {
      browser,
      "--app=" + url,
      "--user-data-dir=" + dataDir + "/webview",
      "--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight),
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      // The window shows a local page only: nothing to fetch from outside. Links to other sites go to
      // the default browser. Without the resolver rule the browser still looks up its vendor's
      // services (autofill, accounts, updates) at every start.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  };
  // Chromium refuses to start as root with its sandbox; root sessions (containers, test machines)
  // still get a window.
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  return a;
}

Result<pid_t> OpenAppWindow(const std::string& url, const std::string& dataDir) {
  std::string browser = FindAppBrowser();
  if (browser.empty()) {
    if (Status st = OpenBrowser(url); !st.has_value()) return st.error();
    return 0;
  }
  std::vector<std::string> args = AppWindowArgs(browser, url, dataDir);
  std::vector<char*> argp;
  // The pointers refer to the strings inside args, so args must stay alive and unchanged until the
  // exec.
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    if (devNull >= 0) ::close(devNull);
    return ErrnoError(e, "start " + browser);
  }
  if (pid == 0) {
    // Its own process group: a terminal's Ctrl+C reaches the program, which then ends the window.
    ::setpgid(0, 0);
    // A signal mask survives exec, so without this reset the browser would start with whatever
    // signals the calling thread has blocked, SIGTERM for instance.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 do not carry close-on-exec, so they stay open in the browser while
    // devNull itself closes at the exec.
    if (devNull >= 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
    }
    ::execv(argp[0], argp.data());
    ::_exit(127);
  }
  if (devNull >= 0) ::close(devNull);
  return pid;
}

bool AddressAnswers(const std::string& url, std::chrono::milliseconds timeout) {
  // Only loopback addresses of the form http://127.0.0.1:PORT/... are ever asked here.
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  int port = std::atoi(url.c_str() + prefix.size());
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One deadline covers both waits. With a timeout of 2000 ms and a connect that takes 300 ms,
  // about 1700 ms remain for the reply; once the time is used up, left() gives 0 and poll returns
  // at once instead of waiting forever on a negative value.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, d.count()));
  };
  bool ok = false;
  // The socket is non-blocking, so EINPROGRESS is the normal case. POLLOUT only tells that the
  // attempt has ended; SO_ERROR tells whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, left()) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      // The path only, never the query: the request must not carry the token.
      std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        p = {fd, POLLIN, 0};
        char buf[16];
        // A single received byte is enough, whatever the HTTP status. A completed connect would
        // prove less, since the kernel accepts connections for a listening process that is stuck.
        ok = ::poll(&p, 1, left()) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace corvane
