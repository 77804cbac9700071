#include "service/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/log.h"

namespace corvane {
namespace {

constexpr size_t kMaxRequest = 64;
constexpr size_t kMaxConnections = 32;  // served at once
constexpr size_t kMaxPerUser = 4;       // of which one user may hold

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

// What a connection's bytes so far amount to: a complete request line, a request that can never be
// valid (more than kMaxRequest bytes, or anything after the line end), or not enough yet.
enum class LineState { kPending, kBad, kDone };

LineState requestLine(const std::string& buf, std::string* line) {
  size_t nl = buf.find('\n');
  if (nl == std::string::npos) return buf.size() > kMaxRequest ? LineState::kBad : LineState::kPending;
  if (nl + 1 != buf.size() || nl > kMaxRequest) return LineState::kBad;  // one request per connection
  *line = buf.substr(0, nl);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return LineState::kDone;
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
  h_ = std::move(h);
  readTimeout_ = readTimeout;
  // Non-blocking: the serve loop accepts until the queue is empty.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError(errno, "control socket");
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "control socket " + path);
  }
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError(e, "control socket pipe");
  }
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

// Connections are served side by side on one poll loop, each with a deadline for its whole request
// from the moment it was accepted, so a slow client costs others nothing. Their number is bounded in
// total and per user; a connection beyond its user's share is closed at once.
void ControlSocket::serve() {
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    PeerCred peer;
    Clock::time_point deadline;
    std::string buf;
  };
  std::vector<Conn> conns;
  auto closeConn = [&](size_t i) {
    ::close(conns[i].fd);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    const auto now = Clock::now();
    for (size_t i = conns.size(); i-- > 0;) {
      if (conns[i].deadline <= now) closeConn(i);
    }
    std::vector<pollfd> fds;
    fds.push_back({stopPipe_[0], POLLIN, 0});
    // A full table leaves new connections waiting in the listen queue until one ends.
    const bool accepting = conns.size() < kMaxConnections;
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    int timeoutMs = -1;
    for (const Conn& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
    }
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      Logf("control socket: poll: %s", std::strerror(errno));
      break;
    }
    if (fds[0].revents) break;
    // Requests first (their slots are in fds from index 2, in the order of conns), then new clients.
    for (size_t i = conns.size(); i-- > 0;) {
      if (!fds[i + 2].revents) continue;
      char buf[kMaxRequest + 2];
      ssize_t got = ::recv(conns[i].fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        closeConn(i);
        continue;
      }
      conns[i].buf.append(buf, static_cast<size_t>(got));
      std::string line;
      LineState st = requestLine(conns[i].buf, &line);
      if (st == LineState::kPending) continue;
      if (st == LineState::kDone) handle(conns[i].fd, conns[i].peer, line);
      closeConn(i);
    }
    if (accepting && (fds[1].revents & POLLIN)) {
      while (conns.size() < kMaxConnections) {
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
          ::close(c);
          continue;
        }
        size_t sameUser = 0;
        for (const Conn& k : conns) sameUser += k.peer.uid == cred.uid;
        if (sameUser >= kMaxPerUser) {
          note("control socket: too many connections from uid %u", static_cast<unsigned>(cred.uid));
          ::close(c);
          continue;
        }
        conns.push_back({c, PeerCred{cred.pid, cred.uid, cred.gid}, Clock::now() + readTimeout_, {}});
      }
    }
  }
  for (const Conn& c : conns) ::close(c.fd);
}

void ControlSocket::note(const char* fmt, ...) {
  long heldBack = 0;
  if (!logBudget_.Allow(std::chrono::steady_clock::now(), &heldBack)) return;
  if (heldBack > 0) Logf("control socket: %ld lines not logged", heldBack);
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  LogLine(line);
}

void ControlSocket::handle(int fd, const PeerCred& peer, const std::string& req) {
  const auto uid = static_cast<unsigned>(peer.uid);
  if (req == "start agent") {
    bool allowed = h_.mayStartAgent ? h_.mayStartAgent(peer) : peer.uid == 0;
    if (!allowed) {
      note("start request from uid %u refused: not the active session's user", uid);
      answer(fd, "denied");
      return;
    }
    note("start request from uid %u", uid);
    if (h_.startAgent) h_.startAgent(peer);
    answer(fd, "ok");
  } else if (req == "secure attention") {
    if (!h_.mayRequestSAS || !h_.mayRequestSAS(peer)) {
      note("secure attention refused for uid %u", uid);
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
