/*
 * Serves one-line requests on a Unix socket and holds the client functions that talk to it. Start
 * binds the socket and runs serve on a thread, which waits for a connection or a byte in the stop
 * pipe; handle takes the peer's credentials, reads the request and calls the matching handler.
 * Connections are handled one at a time, so a slow peer or handler holds up the next one. Stop
 * joins the thread before closing the descriptors that it polls.
 */
#include "service/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/log.h"

namespace corvane {
namespace {

constexpr size_t kMaxRequest = 64;

bool fillAddr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which keeps room for the ending NUL left by the
  // memset.
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = d.count() / 1000;
  // The remainder goes into microseconds: 2500 ms gives 2 s and 500000 us. A duration of 0 gives a
  // zero timeval, which the socket timeouts take as no limit.
  tv.tv_usec = (d.count() % 1000) * 1000;
  return tv;
}

// Reads one line of at most kMaxRequest bytes; nothing when the peer sends more, stops early, or is
// too slow.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char buf[kMaxRequest + 1];
  while (line.size() <= kMaxRequest) {
    // The size shrinks by what has already arrived, so the total never passes 65 bytes: 64 of text
    // and the line feed. After 10 bytes at most 55 more are read; 65 bytes without a line feed end
    // the loop with nothing.
    ssize_t n = ::recv(fd, buf, sizeof buf - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      if (nl + 1 != line.size()) return std::nullopt;  // one request per connection
      line.resize(nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
  return std::nullopt;
}

void answer(int fd, const char* text) {
  std::string s = std::string(text) + "\n";
  (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

}  // namespace

ControlSocket::~ControlSocket() {
  Stop();
}

Status ControlSocket::Start(const std::string& path, Handlers h, std::chrono::milliseconds readTimeout) {
  sockaddr_un addr;
  if (!fillAddr(path, &addr)) return InvalidArgument("control socket: bad path " + path);
  // Stored before the thread starts, because handle reads the handlers and the timeout without a
  // lock.
  h_ = std::move(h);
  readTimeout_ = readTimeout;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, "control socket");
  ::unlink(path.c_str());
  // The umask can narrow the mode that bind gives the file, so chmod sets it explicitly. It comes
  // before listen, so nobody can connect until the mode is in place.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 16) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "control socket " + path);
  }
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "control socket pipe");
  }
  // Set only once every step has succeeded, so on a new object Stop after a failed Start has
  // nothing to close or unlink.
  listenFd_ = fd;
  path_ = path;
  thread_ = std::thread([this] { serve(); });
  return Ok();
}

void ControlSocket::Stop() {
  if (thread_.joinable()) {
    char c = 1;
    (void)!::write(stopPipe_[1], &c, 1);
    thread_.join();
  }
  // Resetting the descriptors here and the path below makes a second Stop harmless, such as the
  // destructor's after an explicit call.
  for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

void ControlSocket::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf("control socket: poll: %s", std::strerror(errno));
      return;
    }
    // Checked before the listening socket, so a stop wins over a connection that is ready in the
    // same round.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    handle(c);
    ::close(c);
  }
}

void ControlSocket::handle(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer connected; nothing in the request text can
  // change them.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  timeval tv = toTimeval(readTimeout_);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  PeerCred peer{cred.pid, cred.uid, cred.gid};
  std::optional<std::string> req = readLine(fd);
  if (!req) return;
  if (*req == "start agent") {
    Logf("start request from uid %u", static_cast<unsigned>(peer.uid));
    if (h_.startAgent) h_.startAgent(peer);
    // The handler returns nothing, so "ok" means that the request was taken, not that an agent is
    // running.
    answer(fd, "ok");
  } else if (*req == "secure attention") {
    // With no check installed, everyone is refused.
    if (!h_.mayRequestSAS || !h_.mayRequestSAS(peer)) {
      Logf("secure attention refused for pid %d uid %u", static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid));
      answer(fd, "denied");
      return;
    }
    Status st = h_.secureAttention ? h_.secureAttention() : Status(Unavailable("no secure attention action"));
    answer(fd, st.has_value() ? "ok" : "keys");
  }
}

Result<std::string> ServiceRequest(const std::string& path, const std::string& request,
                                   std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!fillAddr(path, &addr)) return InvalidArgument("bad socket path " + path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, "socket");
  timeval tv = toTimeval(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Result<std::string> out = Error("no answer from the service");
  std::string line = request + "\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out = ErrnoError(errno, "connect " + path);
  } else if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    out = ErrnoError(errno, "send to the service");
  } else {
    std::string got;
    char buf[64];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.find('\n') != std::string::npos || got.size() > 256) break;
    }
    size_t nl = got.find('\n');
    // Only a complete line replaces the preset error. A timeout, an early close or more than 256
    // bytes without a line feed leaves "no answer from the service" as the result.
    if (nl != std::string::npos) out = got.substr(0, nl);
  }
  ::close(fd);
  return out;
}

bool ServiceListening(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddr(path, &addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The kernel completes the connect from the listen queue, so true shows a listener but not that
  // its thread is reading. The server sees an empty connection and closes it without an answer.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvane
