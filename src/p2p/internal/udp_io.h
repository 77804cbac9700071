// Batched datagram I/O on the endpoint's socket: segmentation offload on send (one system call carries
// up to kMaxSegments equal-sized datagrams) and receive offload (one read returns several datagrams of
// one sender, split again here). Both fall back to one datagram per call where the kernel lacks them.
// Linux has both (udp_io_linux.cpp); on Windows every datagram is one call (udp_io_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/internal/endpoint_impl.h"

namespace corvane::p2p {

inline constexpr size_t kMaxSegments = 64;
// Room for the largest batch: the UDP length field caps the whole super-datagram.
inline constexpr size_t kMaxBatchBytes = 65507;

using SocketHandle = Udp::socket::native_handle_type;

// Whether this system's implementation tries segmentation offload on send and receive at all.
extern const bool kSegmentationOffload;

// Asks the kernel to hand over coalesced datagrams (UDP_GRO). False when it cannot.
bool EnableReceiveOffload(SocketHandle fd);

// Sends data, seg bytes per datagram (the last may be shorter), to `to`. gso is cleared, and the data
// sent one datagram per message, when the kernel refuses segmentation offload. Returns how many bytes
// left: all of them unless the socket's buffer was full (would block), in which case the count of
// whole datagrams sent so far. Other send errors (no route, an ICMP report) count as sent: QUIC's loss
// recovery deals with them.
size_t SendSegments(SocketHandle fd, const uint8_t* data, size_t len, size_t seg, const Udp::endpoint& to, bool& gso);

// What ReceiveSegments returns in place of a length: nothing is queued (the socket is non-blocking), or
// the read failed (an ICMP report of an earlier send surfaces this way; reading may go on).
inline constexpr std::ptrdiff_t kNothingQueued = -1;
inline constexpr std::ptrdiff_t kReadFailed = -2;

// Reads one (possibly coalesced) datagram into buf. Returns its length, kNothingQueued or kReadFailed.
// seg is the size of each datagram in it (the last may be shorter), or the whole length when it holds
// one.
std::ptrdiff_t ReceiveSegments(SocketHandle fd, uint8_t* buf, size_t cap, Udp::endpoint& from, size_t& seg);

}  // namespace corvane::p2p
