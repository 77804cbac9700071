#include "p2p/internal/udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::p2p {

const bool kSegmentationOffload = true;

namespace {

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; }

// One datagram per message, sendmmsg in rounds of up to kMaxSegments. Returns the bytes sent.
size_t sendEach(SocketHandle fd, const uint8_t* data, size_t len, size_t seg, const Udp::endpoint& to) {
  size_t off = 0;
  while (off < len) {
    mmsghdr msgs[kMaxSegments];
    iovec iov[kMaxSegments];
    unsigned n = 0;
    for (size_t o = off; o < len && n < kMaxSegments; o += seg, n++) {
      iov[n].iov_base = const_cast<uint8_t*>(data + o);
      iov[n].iov_len = std::min(seg, len - o);
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      msgs[n].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(fd, msgs, n, 0);
    if (sent < 0) {
      if (wouldBlock(errno)) return off;
      // The first datagram failed for another reason: count it as lost and go on with the rest.
      off += iov[0].iov_len;
      continue;
    }
    for (int i = 0; i < sent; i++) off += iov[i].iov_len;
  }
  return off;
}

}  // namespace

bool EnableReceiveOffload(SocketHandle fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
}

size_t SendSegments(SocketHandle fd, const uint8_t* data, size_t len, size_t seg, const Udp::endpoint& to, bool& gso) {
  if (len == 0) return 0;
  if (seg == 0 || seg >= len || !gso) {
    if (seg == 0 || seg >= len) seg = len;
    return sendEach(fd, data, len, seg, to);
  }
  iovec iov{const_cast<uint8_t*>(data), len};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  uint16_t segSize = static_cast<uint16_t>(seg);
  std::memcpy(CMSG_DATA(c), &segSize, sizeof segSize);
  ssize_t n = ::sendmsg(fd, &msg, 0);
  if (n >= 0) return len;
  if (wouldBlock(errno)) return 0;
  if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
    // No segmentation offload on this path (or this kernel): one datagram per message from now on.
    gso = false;
    return sendEach(fd, data, len, seg, to);
  }
  return len;
}

std::ptrdiff_t ReceiveSegments(SocketHandle fd, uint8_t* buf, size_t cap, Udp::endpoint& from, size_t& seg) {
  iovec iov{buf, cap};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingQueued : kReadFailed;
  from.resize(msg.msg_namelen);
  seg = static_cast<size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      int s = 0;
      std::memcpy(&s, CMSG_DATA(c), sizeof s);
      if (s > 0) seg = static_cast<size_t>(s);
    }
  }
  return n;
}

}  // namespace corvane::p2p
