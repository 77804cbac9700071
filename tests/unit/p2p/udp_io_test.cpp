// Batched datagram I/O: segmented sends arrive as the same datagrams, coalesced reads split back into
// them, and the endpoint's reader hands every datagram of a coalesced read to its reader on its own.
#include "p2p/internal/udp_io.h"

#include "core/rand.h"
#include "p2p/packets.h"
#include "p2p_test_util.h"

namespace corvane::p2p {
namespace {

using namespace std::chrono_literals;

// A non-blocking loopback socket; reads wait for it to become readable with a deadline, so a missing
// datagram fails the test instead of hanging it.
struct RawSock {
  RawSock() : sock(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    sock.non_blocking(true);
    addr = sock.local_endpoint();
  }
  SocketHandle fd() { return sock.native_handle(); }
  // True when a datagram is queued within the deadline.
  bool waitReadable(std::chrono::milliseconds deadline) {
    bool ready = false;
    sock.async_wait(Udp::socket::wait_read, [&](boost::system::error_code ec) { ready = !ec; });
    io.restart();
    io.run_for(deadline);
    if (!ready) {
      sock.cancel();
      io.restart();
      io.run();
    }
    return ready;
  }
  asio::io_context io;
  Udp::socket sock;
  Udp::endpoint addr;
};

// Every datagram the receiver gets until `total` bytes arrived, split by the reported segment size.
std::vector<Bytes> receiveAll(RawSock& rx, size_t total, int* coalescedReads = nullptr) {
  std::vector<Bytes> got;
  Bytes buf(kMaxBatchBytes + 1);
  size_t have = 0;
  while (have < total) {
    Udp::endpoint from;
    size_t seg = 0;
    std::ptrdiff_t n = ReceiveSegments(rx.fd(), buf.data(), buf.size(), from, seg);
    if (n == kNothingQueued) {
      if (!rx.waitReadable(2s)) break;  // the caller's comparison shows what is missing
      continue;
    }
    if (n < 0) break;
    size_t len = static_cast<size_t>(n);
    if (coalescedReads && seg < len) ++*coalescedReads;
    for (size_t off = 0; off < len; off += seg) {
      got.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(off),
                       buf.begin() + static_cast<std::ptrdiff_t>(std::min(len, off + seg)));
    }
    have += len;
  }
  return got;
}

std::vector<Bytes> split(const Bytes& data, size_t seg) {
  std::vector<Bytes> out;
  for (size_t off = 0; off < data.size(); off += seg) {
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                     data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), off + seg)));
  }
  return out;
}

TEST(UdpIo, SegmentedSendsArriveAsTheSameDatagrams) {
  struct Case {
    const char* what;
    size_t len, seg;
    bool gso;
  };
  const Case cases[] = {
      {"equal segments", 10 * 1200, 1200, true},
      {"shorter last segment", 3 * 1200 + 700, 1200, true},
      {"one datagram", 900, 1200, true},
      {"segment size 0 means one datagram", 900, 0, true},
      {"the largest batch", 45 * 1452, 1452, true},
      {"without offload, one message per datagram", 5 * 1000 + 1, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSock tx, rx;
    Bytes data = RandomBytes(c.len);
    bool gso = c.gso;
    EXPECT_EQ(SendSegments(tx.fd(), data.data(), data.size(), c.seg, rx.addr, gso), c.len);
    // Linux's loopback takes segmentation offload and it is never switched on again; where the system
    // has none, the first send switches it off.
    EXPECT_EQ(gso, c.gso && kSegmentationOffload);
    auto want = split(data, c.seg == 0 ? c.len : c.seg);
    EXPECT_EQ(receiveAll(rx, c.len), want);
  }
}

TEST(UdpIo, CoalescedReadsSplitBackIntoTheDatagrams) {
  RawSock tx, rx;
  // Where the system has no receive offload, the same batch arrives one datagram per read.
  ASSERT_EQ(EnableReceiveOffload(rx.fd()), kSegmentationOffload);
  Bytes data = RandomBytes(8 * 1000 + 300);
  bool gso = true;
  ASSERT_EQ(SendSegments(tx.fd(), data.data(), data.size(), 1000, rx.addr, gso), data.size());
  int coalesced = 0;
  EXPECT_EQ(receiveAll(rx, data.size(), &coalesced), split(data, 1000));
  if (kSegmentationOffload) {
    EXPECT_GE(coalesced, 1) << "the kernel handed over the batch one datagram at a time";
  } else {
    EXPECT_EQ(coalesced, 0);
  }
}

class ReaderTest : public testing::LoopTest {};

TEST_F(ReaderTest, EveryDatagramOfACoalescedReadReachesTheReader) {
  std::shared_ptr<Endpoint> ep;
  std::vector<Bytes> seen;
  runTask([&]() -> Task<void> {
    std::string none;
    auto t = Endpoint::Open(none, loopback());
    auto r = co_await std::move(t);
    EXPECT_TRUE(r.has_value());
    ep = *r;
    co_return;
  });
  ASSERT_TRUE(ep);
  ep->impl().ownHook = [&](std::span<const uint8_t> d, const Udp::endpoint&) { seen.emplace_back(d.begin(), d.end()); };
  // Six punch-like datagrams of 16 bytes and a shorter seventh, in one segmented send.
  Bytes batch;
  for (int i = 0; i < 7; i++) {
    Bytes d(i == 6 ? 9 : 16, static_cast<uint8_t>(i));
    std::copy(kPunchMagic.begin(), kPunchMagic.end(), d.begin());
    batch.insert(batch.end(), d.begin(), d.end());
  }
  RawSock tx;
  bool gso = true;
  Udp::endpoint to(asio::ip::address_v4::loopback(), ep->Port());
  ASSERT_EQ(SendSegments(tx.fd(), batch.data(), batch.size(), 16, to, gso), batch.size());
  auto end = Clock::now() + 5s;
  while (seen.size() < 7 && Clock::now() < end) drain(20ms);
  EXPECT_EQ(seen, split(batch, 16));
  EXPECT_EQ(ep->stats().own, 7u);
  runTask([&]() -> Task<void> {
    ep->Close();
    co_return;
  });
  drain();
}

}  // namespace
}  // namespace corvane::p2p
