// Windows: one datagram per call both ways. The system's own send and receive offloads
// (UDP_SEND_MSG_SIZE, UDP_RECV_MAX_COALESCED_SIZE) are not used.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "p2p/internal/udp_io.h"

namespace corvane::p2p {

const bool kSegmentationOffload = false;

bool EnableReceiveOffload(SocketHandle) { return false; }

size_t SendSegments(SocketHandle fd, const uint8_t* data, size_t len, size_t seg, const Udp::endpoint& to, bool& gso) {
  gso = false;
  if (len == 0) return 0;
  if (seg == 0 || seg >= len) seg = len;
  size_t off = 0;
  while (off < len) {
    int n = static_cast<int>(std::min(seg, len - off));
    int sent = ::sendto(fd, reinterpret_cast<const char*>(data + off), n, 0, to.data(), static_cast<int>(to.size()));
    if (sent == SOCKET_ERROR) {
      int e = ::WSAGetLastError();
      if (e == WSAEWOULDBLOCK || e == WSAENOBUFS) return off;
      // Another failure (no route, an ICMP report): this datagram counts as lost.
    }
    off += static_cast<size_t>(n);
  }
  return off;
}

std::ptrdiff_t ReceiveSegments(SocketHandle fd, uint8_t* buf, size_t cap, Udp::endpoint& from, size_t& seg) {
  int fromLen = static_cast<int>(from.capacity());
  int n = ::recvfrom(fd, reinterpret_cast<char*>(buf), static_cast<int>(std::min<size_t>(cap, 1u << 30)), 0,
                     from.data(), &fromLen);
  if (n == SOCKET_ERROR) {
    int e = ::WSAGetLastError();
    // A datagram larger than buf is cut to it (the caller's buffer holds the largest batch).
    if (e == WSAEMSGSIZE) {
      from.resize(static_cast<size_t>(fromLen));
      seg = cap;
      return static_cast<std::ptrdiff_t>(cap);
    }
    return e == WSAEWOULDBLOCK ? kNothingQueued : kReadFailed;
  }
  from.resize(static_cast<size_t>(fromLen));
  seg = static_cast<size_t>(n);
  return n;
}

}  // namespace corvane::p2p
