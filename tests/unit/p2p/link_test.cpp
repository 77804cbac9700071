// The QUIC link on loopback: accept and dial, framing over the stream, limits, bad peers, Close.
#include <ngtcp2/ngtcp2.h>

#include <cstdlib>
#include <fstream>

#include "core/rand.h"
#include "p2p/internal/endpoint_impl.h"
#include "p2p/packets.h"
#include "p2p_test_util.h"

namespace corvane::p2p {
namespace {

using namespace std::chrono_literals;
using testing::LoopTest;

// Opens a host and a viewer endpoint on loopback, runs accept and dial side by side on the one
// io_, and then drives the two resulting Conns. Tests that need a working pair start with link();
// tests about how a link comes up, or fails to, call openPair() and issue accept() and dial()
// themselves. Endpoints and Conns are kept in members, so they survive from one runTask call to
// the next within a test. While a link owns its endpoint, keep is set and Endpoint::Close does
// nothing, which is why TearDown clears it first.
class LinkTest : public LoopTest {
 protected:
  // Opens a host and a viewer endpoint and links them; both Conns are kept for the test.
  void link(EndpointOptions o = loopback()) {
    runTask([&]() -> Task<void> {
      {
      auto op = openPair(o);
      co_await std::move(op);
    }
      // Every datagram that reaches the probe/punch reader is recorded.
      host_->impl().ownHook = [this](std::span<const uint8_t> d, const Udp::endpoint&) { ownFirst_.push_back(d[0]); };
      // The hooks go in before accept and dial start, so the first punch packets are recorded too.
      // Indexing d[0] needs a non-empty datagram; an empty one is classified as kDrop.
      viewer_->impl().ownHook = [this](std::span<const uint8_t> d, const Udp::endpoint&) { ownFirst_.push_back(d[0]); };
      auto root = Context::Root(io_.get_executor());
      auto hostSide = [&]() -> Task<void> {
        // The host waits 8 s and the viewer dials for 4 s, so the dial runs out first and its
        // error is reported while the host is still accepting.
        auto acceptT = accept(8s, viewer_->Cands());
    auto r = co_await std::move(acceptT);
        // ADD_FAILURE is used because the ASSERT macros expand to a plain return, which a
        // coroutine does not allow.
        if (!r.has_value()) ADD_FAILURE() << "accept: " << r.error().text();
        else hc_ = *r;
      };
      auto viewerSide = [&]() -> Task<void> {
        auto dialT = dial(4s, host_->Cands());
    auto r = co_await std::move(dialT);
        if (!r.has_value()) ADD_FAILURE() << "dial: " << r.error().text();
        else vc_ = *r;
      };
      // Both sides have to run at once: awaiting the accept alone would wait for a viewer that has
      // not dialled yet. The && resumes when both have finished.
      co_await (hostSide() && viewerSide());
    });
    ASSERT_TRUE(hc_ && vc_);
  }
  Task<void> openPair(EndpointOptions o) {
    // The string and the options live in this frame, so they outlast both opens even if Open only
    // refers to them.
    std::string none;
    auto h = Endpoint::Open(none, o);
    host_ = *co_await std::move(h);
    auto v = Endpoint::Open(none, o);
    viewer_ = *co_await std::move(v);
  }
  // Accept and dial with their own contexts, built outside the co_await.
  Task<Result<std::shared_ptr<Conn>>> accept(Duration limit, std::vector<std::string> cands) {
    // The limit starts counting when this coroutine is first awaited, not when accept() is called,
    // because the task starts lazily. The candidates come by value so that they stay in the frame
    // meanwhile.
    auto ctx = Context::Root(io_.get_executor())->WithTimeout(limit);
    auto t = host_->HostAccept(ctx, std::move(cands));
    co_return co_await std::move(t);
  }
  Task<Result<std::shared_ptr<Conn>>> dial(Duration limit, std::vector<std::string> cands) {
    auto ctx = Context::Root(io_.get_executor())->WithTimeout(limit);
    auto t = viewer_->ViewerDial(ctx, std::move(cands));
    co_return co_await std::move(t);
  }
  // Any pointer may still be null when a test stopped early or made no link. Clearing keep makes
  // the endpoint's Close take effect even if a link never let go of it, and the drain gives
  // readers and timers time to end before the fixture is destroyed.
  void TearDown() override {
    if (hc_) hc_->Close();
    if (vc_) vc_->Close();
    if (host_) {
      host_->impl().keep = false;
      host_->Close();
    }
    if (viewer_) {
      viewer_->impl().keep = false;
      viewer_->Close();
    }
    drain(100ms);
  }
  std::shared_ptr<Endpoint> host_, viewer_;
  std::shared_ptr<Conn> hc_, vc_;
  // First bytes from both endpoints, mixed in order of arrival. Only link() installs the hooks
  // that fill it.
  std::vector<uint8_t> ownFirst_;
};

TEST_F(LinkTest, MessagesBothWaysAndNoQuicReachesThePacketReader) {
  link();
  EXPECT_TRUE(host_->impl().keep);  // the links own their endpoints
  EXPECT_TRUE(viewer_->impl().keep);
  host_->Close();  // does nothing while owned
  EXPECT_FALSE(host_->closed());
  Bytes big = RandomBytes(300000);
  runTask([&]() -> Task<void> {
    std::string hello = "hello", back = "back";
    EXPECT_TRUE((co_await vc_->WriteText(hello)).has_value());
    // An empty message still has to arrive as a message of its own, carried by a frame header with
    // length 0.
    std::span<const uint8_t> nothing;
    EXPECT_TRUE((co_await vc_->WriteMessage(MsgType::kBinary, nothing)).has_value());
    // 300000 bytes cannot fit in one UDP datagram, so this message has to be reassembled. All
    // three writes complete before the first ReadMessage call.
    EXPECT_TRUE((co_await vc_->WriteMessage(MsgType::kBinary, big)).has_value());
    // The deadline is a point in time, so these 5 s cover the three reads together.
    hc_->SetReadDeadline(Clock::now() + 5s);
    auto a = co_await hc_->ReadMessage();
    auto b = co_await hc_->ReadMessage();
    auto c = co_await hc_->ReadMessage();
    EXPECT_TRUE(a.has_value() && a->type == MsgType::kText && AsText(a->data) == "hello");
    EXPECT_TRUE(b.has_value() && b->type == MsgType::kBinary && b->data.empty());
    EXPECT_TRUE(c.has_value() && c->data == big);
    EXPECT_TRUE((co_await hc_->WriteText(back)).has_value());
    vc_->SetReadDeadline(Clock::now() + 5s);
    auto d = co_await vc_->ReadMessage();
    EXPECT_TRUE(d.has_value() && AsText(d->data) == "back");
  });
  // Greasing is off on both sides, so every QUIC packet kept its fixed bit.
  for (auto* ep : {host_.get(), viewer_.get()}) {
    auto st = ep->stats();
    // Without some QUIC traffic the zero expected below would prove nothing.
    EXPECT_GT(st.quic, 5u);
    EXPECT_EQ(st.quicNoFixedBit, 0u);
  }
  // The parameter is checked as well as the counter, because a peer that is allowed to grease the
  // bit may still leave it set. byCid is not empty while the link is up.
  auto* remoteParams = ngtcp2_conn_get_remote_transport_params(host_->impl().byCid.begin()->second->conn());
  EXPECT_EQ(remoteParams->grease_quic_bit, 0);
  // Only punch packets reached the readers, never a QUIC packet.
  for (uint8_t b : ownFirst_) EXPECT_EQ(b, 0);
}

TEST_F(LinkTest, ExactlyTheLimitIsReadOneByteMoreClosesTheLink) {
  link();
  Bytes max(kMaxFramePayload, 0x33);
  // One odd byte in a uniform payload shows up data that was shifted or put together in the wrong
  // order.
  max[12345] = 0x44;
  runTask([&]() -> Task<void> {
    auto writer = [&]() -> Task<void> { EXPECT_TRUE((co_await vc_->WriteMessage(MsgType::kBinary, max)).has_value()); };
    Result<Message> got = Error("not read");
    auto reader = [&]() -> Task<void> {
      hc_->SetReadDeadline(Clock::now() + 20s);
      got = co_await hc_->ReadMessage();
    };
    // Writing and reading run together, so the write need not fit 64 MiB into buffers before
    // anyone reads.
    co_await (writer() && reader());
    EXPECT_TRUE(got.has_value());
    if (got.has_value()) {
      EXPECT_EQ(got->data.size(), kMaxFramePayload);
      EXPECT_EQ(got->data[12345], 0x44);
    }
    // The writer refuses to send more than the limit at all.
    Bytes over(kMaxFramePayload + 1);
    // The refusal must leave nothing on the stream, since the header queued below has to start at
    // a frame boundary.
    auto w = co_await vc_->WriteMessage(MsgType::kBinary, over);
    EXPECT_FALSE(w.has_value());
  }, 60s);
  // A peer that announces one byte more anyway: the reader refuses it and closes the link.
  auto qc = viewer_->impl().byCid.begin()->second;
  auto hdr = EncodeFrameHeader(MsgType::kBinary, static_cast<uint32_t>(kMaxFramePayload + 1));
  Bytes some(100, 1);
  // txQueue goes around the size check in WriteMessage. Only 100 payload bytes follow the header,
  // so the reader has to refuse on the announced length alone.
  qc->txQueue(hdr, some);
  Result<Message> bad = Error("not read");
  Result<Message> peerSees = Error("not read");
  runTask([&]() -> Task<void> {
    hc_->SetReadDeadline(Clock::now() + 5s);
    // The host reads first, because its failed read is what closes the link the viewer then finds
    // closed.
    bad = co_await hc_->ReadMessage();
    vc_->SetReadDeadline(Clock::now() + 5s);
    peerSees = co_await vc_->ReadMessage();
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "message too large (67108865)");
  // Closing the link also closes the endpoint it owned.
  EXPECT_TRUE(host_->closed());
  ASSERT_FALSE(peerSees.has_value());
  // The peer sees an ordinary close; the size error stays on the host's side.
  EXPECT_EQ(peerSees.error().text(), "quic: closed by peer (code 0, bye)");
}

TEST_F(LinkTest, DeadlinesAndCloseTwice) {
  link();
  runTask([&]() -> Task<void> {
    hc_->SetReadDeadline(Clock::now() + 100ms);
    auto start = Clock::now();
    auto r = co_await hc_->ReadMessage();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
    }
    // The bound is far above the 100 ms deadline so that a busy machine does not fail the test.
    EXPECT_LT(Clock::now() - start, 2s);
    // The link is still usable after a read deadline.
    hc_->SetReadDeadline(std::nullopt);
    std::string after = "after";
    EXPECT_TRUE((co_await vc_->WriteText(after)).has_value());
    auto again = co_await hc_->ReadMessage();
    EXPECT_TRUE(again.has_value() && AsText(again->data) == "after");
  });
  // Close runs outside any task, and the endpoint must be closed before the loop turns again.
  vc_->Close();
  vc_->Close();
  EXPECT_TRUE(viewer_->closed());
  runTask([&]() -> Task<void> {
    auto r = co_await vc_->ReadMessage();
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().code(), ErrCode::kClosed);
    }
    // The host learns of the close from the network, so a deadline keeps a lost packet from
    // hanging the read.
    hc_->SetReadDeadline(Clock::now() + 5s);
    auto peer = co_await hc_->ReadMessage();
    EXPECT_FALSE(peer.has_value());
    if (!peer.has_value()) {
      EXPECT_EQ(peer.error().text(), "quic: closed by peer (code 0, bye)");
    }
  });
}

TEST_F(LinkTest, PeerThatNeverOpensAStreamIsNotChosen) {
  Result<std::shared_ptr<Conn>> r = Error("not run");
  Duration took{};
  runTask([&]() -> Task<void> {
    {
      auto op = openPair(loopback());
      co_await std::move(op);
    }
    // A QUIC client that completes the handshake but opens no stream.
    auto to = *ResolveV4(host_->Cands()[0]);
    auto silent = *QuicConn::NewClient(viewer_, to);
    silent->flush();
    // And one that opens its stream but never sends the opening byte.
    auto mute = *QuicConn::NewClient(viewer_, to);
    mute->flush();
    auto root = Context::Root(io_.get_executor());
    auto opener = [&]() -> Task<void> {
      std::function<bool()> up = [p = mute.get()] { return p->handshakeDone(); };
      auto w = mute->waitFor(up, Clock::now() + 2s);
      auto hs = co_await std::move(w);
      EXPECT_TRUE(hs.has_value());
      EXPECT_TRUE(mute->openStream().has_value());
      mute->flush();
    };
    auto start = Clock::now();
    auto acceptSide = [&]() -> Task<void> {
      // Both come from the viewer's socket, which the host admits as an announced candidate.
      auto acceptT = accept(700ms, viewer_->Cands());
    r = co_await std::move(acceptT);
    };
    co_await (acceptSide() && opener());
    took = Clock::now() - start;
    EXPECT_TRUE(silent->handshakeDone());
    // The host closed both when it gave up.
    std::function<bool()> never = [] { return false; };
    auto w = silent->waitFor(never, Clock::now() + 2s);
    auto closed = co_await std::move(w);
    EXPECT_EQ(closed.error().code(), ErrCode::kClosed);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded);
  EXPECT_LT(took, 2s);
}

TEST_F(LinkTest, RandomDatagramsDuringAcceptDoNotHurt) {
  runTask([&]() -> Task<void> {
    {
      auto op = openPair(loopback());
      co_await std::move(op);
    }
    Udp::socket junk(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    Udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), host_->Port());
    auto root = Context::Root(io_.get_executor());
    auto spray = [&]() -> Task<void> {
      for (int i = 0; i < 300; i++) {
        // Lengths run from 1 to 1400, so d[0] exists: i = 26 gives 1379 bytes and i = 27 wraps
        // round to 32.
        Bytes d = RandomBytes(1 + (i * 53) % 1400);
        if (i % 3 == 0) d[0] |= 0xc0;  // looks like a long header
        // Clears the top bit and sets the fixed bit, as in a short header: 0xbf becomes 0x7f. The
        // remaining third keeps a random first byte.
        if (i % 3 == 1) d[0] = 0x40 | (d[0] & 0x3f);
        junk.send_to(asio::buffer(d), to);
        // The sends are synchronous, so without these pauses all 300 would go out before the
        // accept and the dial got a turn.
        if (i % 50 == 0) {
          auto pause = SleepFor(5ms);
          co_await std::move(pause);
        }
      }
    };
    auto hostSide = [&]() -> Task<void> {
      auto acceptT = accept(8s, viewer_->Cands());
    auto r = co_await std::move(acceptT);
      EXPECT_TRUE(r.has_value());
      if (r.has_value()) hc_ = *r;
    };
    auto viewerSide = [&]() -> Task<void> {
      auto dialT = dial(4s, host_->Cands());
    auto r = co_await std::move(dialT);
      EXPECT_TRUE(r.has_value());
      if (r.has_value()) vc_ = *r;
    };
    co_await (spray() && hostSide() && viewerSide());
    junk.close();
  });
}

TEST_F(LinkTest, DialErrors) {
  runTask([&]() -> Task<void> {
    {
      auto op = openPair(loopback());
      co_await std::move(op);
    }
    auto root = Context::Root(io_.get_executor());
    std::vector<std::string> empty, v6c = {"[2001:db8::1]:4000"};
    auto dialT = dial(4s, empty);
    auto none = co_await std::move(dialT);
    EXPECT_EQ(none.error().text(), "no candidates");
    auto dialT2 = dial(4s, v6c);
    auto v6 = co_await std::move(dialT2);
    EXPECT_FALSE(v6.has_value());
    // Nobody listens there: the dial ends with the context.
    Udp::socket quiet(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto start = Clock::now();
    std::vector<std::string> q = {"127.0.0.1:" + std::to_string(quiet.local_endpoint().port())};
    auto dialT3 = dial(600ms, q);
    auto r = co_await std::move(dialT3);
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(viewer_->impl().byCid.empty());  // the failed dial left no connection behind
    quiet.close();
  });
}

TEST_F(LinkTest, HostCandidatesPublicAndLanFirstWins) {
  // Two candidates reach the same host; the first to connect wins and the other is closed.
  runTask([&]() -> Task<void> {
    {
      auto op = openPair(loopback());
      co_await std::move(op);
    }
    auto port = std::to_string(host_->Port());
    auto root = Context::Root(io_.get_executor());
    auto hostSide = [&]() -> Task<void> {
      auto acceptT = accept(8s, viewer_->Cands());
    auto r = co_await std::move(acceptT);
      if (r.has_value()) hc_ = *r;
    };
    auto viewerSide = [&]() -> Task<void> {
      std::vector<std::string> two = {"127.0.0.1:" + port, "127.0.0.2:" + port};
      auto dialT = dial(4s, two);
    auto r = co_await std::move(dialT);
      if (r.has_value()) vc_ = *r;
    };
    co_await (hostSide() && viewerSide());
    EXPECT_TRUE(hc_ && vc_);
    // A coroutine cannot use ASSERT, so it returns by hand before the null Conns are used.
    if (!hc_ || !vc_) co_return;
    std::string one = "one";
    // A message getting through shows that both sides settled on the same connection; had they
    // kept different ones, the read would time out.
    EXPECT_TRUE((co_await vc_->WriteText(one)).has_value());
    hc_->SetReadDeadline(Clock::now() + 3s);
    auto m = co_await hc_->ReadMessage();
    EXPECT_TRUE(m.has_value() && AsText(m->data) == "one");
  });
}


// A client Initial as anyone can make it (Initial keys come from the connection ID the client picks):
// a fresh QUIC client on the attacker's endpoint sends its first flight and is then forgotten, so the
// host is left waiting for the rest of a handshake that never comes.
void SendFakeInitial(const std::shared_ptr<Endpoint>& from, const Udp::endpoint& to) {
  auto qc = QuicConn::NewClient(from, to);
  if (!qc.has_value()) return;
  (*qc)->flush();
  (*qc)->terminate(Closed("fake"));
}

size_t RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

struct FloodCase {
  const char* name;
  bool fromAdmitted;  // the flood comes from the address the viewer announced
  size_t cap;         // maxHalfOpen
  size_t count;  // fake Initials sent; 0: the flood's size
};

TEST_F(LinkTest, FakeInitialsAreRefusedOrCappedAndMemoryStaysBounded) {
  // P2P_FLOOD_INITIALS=400000 repeats the measurement at the size seen in the field.
  size_t n = 20000;
  if (const char* e = std::getenv("P2P_FLOOD_INITIALS")) n = std::strtoul(e, nullptr, 10);
  const FloodCase cases[] = {
      {"from an address nobody announced", false, 8, 0},
      {"from the announced address, capped", true, 8, 0},
      // A smaller flood with the cap lifted shows what the cap holds back (each half-open connection
      // keeps its TLS state until the handshake time-out).
      {"from the announced address, no cap", true, SIZE_MAX, 1000},
  };
  const size_t flood = n;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n = c.count ? std::min(c.count, flood) : flood;
    EndpointOptions o = loopback();
    o.maxHalfOpen = c.cap;
    EndpointStats st;
    size_t cids = 0, rssBefore = 0, rssPeak = 0;
    const Duration limit = 60s + std::chrono::milliseconds(n);  // room for a slow machine
    runTask([&]() -> Task<void> {
      {
        auto op = openPair(o);
        co_await std::move(op);
      }
      // The viewer's endpoint plays the attacker; its address is announced or not.
      std::vector<std::string> announced{c.fromAdmitted ? viewer_->Cands()[0] : std::string("127.0.0.2:9")};
      auto ctx = Context::Root(io_.get_executor())->WithTimeout(limit);
      Udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), host_->Port());
      rssBefore = RssKiB();
      auto spray = [&]() -> Task<void> {
        for (size_t i = 0; i < n; i++) {
          SendFakeInitial(viewer_, to);
          if (i % 64 == 63) {
            // Waits for the host's reader to take what was sent, so the socket's buffer drops nothing
            // however busy the machine is.
            auto until = Clock::now() + 5s;
            while (host_->stats().quic < i + 1 && Clock::now() < until) {
              auto pause = SleepFor(std::chrono::microseconds(100));
              co_await std::move(pause);
            }
          }
        }
        auto settle = SleepFor(100ms);
        co_await std::move(settle);
        st = host_->stats();
        cids = host_->impl().byCid.size();
        rssPeak = RssKiB();
        ctx->Cancel();
      };
      auto acceptSide = [&]() -> Task<void> {
        auto t = host_->HostAccept(ctx, announced);
        auto r = co_await std::move(t);
        EXPECT_FALSE(r.has_value());
      };
      co_await (spray() && acceptSide());
    }, limit + 10s);
    uint64_t seen = st.initialsRefused + st.initialsCapped + st.halfOpenPeak;
    std::printf("[ flood    ] %s: %zu fake Initials, %llu seen, refused %llu, capped %llu, half-open peak %zu, "
                "connection IDs %zu, RSS %zu -> %zu KiB\n",
                c.name, n, static_cast<unsigned long long>(seen), static_cast<unsigned long long>(st.initialsRefused),
                static_cast<unsigned long long>(st.initialsCapped), st.halfOpenPeak, cids, rssBefore, rssPeak);
    EXPECT_GT(seen, n * 9 / 10);  // the flood reached the endpoint
    if (!c.fromAdmitted) {
      EXPECT_EQ(st.halfOpenPeak, 0u);
      EXPECT_EQ(st.initialsRefused, seen);
      EXPECT_LE(cids, 0u);
    } else if (c.cap != SIZE_MAX) {
      EXPECT_EQ(st.halfOpenPeak, c.cap);  // the fakes stay half-open until their handshake time-out
      EXPECT_LE(cids, 2 * c.cap);
      EXPECT_GT(st.initialsCapped, n / 2);
    } else {
      EXPECT_GT(st.halfOpenPeak, n * 9 / 10);  // without the cap every fake lingers
    }
    TearDown();
    host_.reset();
    viewer_.reset();
    hc_.reset();
    vc_.reset();
  }
}


struct LearnCase {
  const char* name;
  bool hostCandsWrong;    // the viewer is told a port the host's socket does not use
  bool viewerCandsWrong;  // the host is told a port the viewer's socket does not use
  bool token;             // both sides' punches carry the session token
  bool wantLink;
};

// What a NAT that maps a second time does to the announced candidates: the peer's packets come from
// another port. A punch that carries the session's token teaches that port; without the token
// nothing is learnt and the host admits no Initial from an address it was not told.
TEST_F(LinkTest, AddressesLearntFromTokenPunches) {
  const LearnCase cases[] = {
      {"viewer told the wrong host port", true, false, true, true},
      {"host told the wrong viewer port", false, true, true, true},
      {"host told the wrong viewer port, no token", false, true, false, false},
      {"viewer told the wrong host port, no token", true, false, false, false},
  };
  const Bytes token = RandomBytes(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool linked = false;
    std::vector<std::string> hostLearnt, viewerLearnt;
    runTask([&]() -> Task<void> {
      {
        auto op = openPair(loopback());
        co_await std::move(op);
      }
      if (c.token) {
        host_->SetToken(token);
        viewer_->SetToken(token);
      }
      // A port next to the real one, where nobody listens.
      auto wrong = [](const std::shared_ptr<Endpoint>& ep) {
        return std::vector<std::string>{"127.0.0.1:" + std::to_string(ep->Port() == 65535 ? 1 : ep->Port() + 1)};
      };
      auto toHost = c.hostCandsWrong ? wrong(host_) : host_->Cands();
      auto toViewer = c.viewerCandsWrong ? wrong(viewer_) : viewer_->Cands();
      auto hostSide = [&]() -> Task<void> {
        auto t = accept(3s, toViewer);
        auto r = co_await std::move(t);
        if (r.has_value()) hc_ = *r;
      };
      auto viewerSide = [&]() -> Task<void> {
        auto t = dial(2s, toHost);
        auto r = co_await std::move(t);
        if (r.has_value()) vc_ = *r;
      };
      co_await (hostSide() && viewerSide());
      linked = hc_ && vc_;
      hostLearnt = host_->Learnt();
      viewerLearnt = viewer_->Learnt();
      if (linked) {
        std::string hello = "over a learnt address";
        EXPECT_TRUE((co_await vc_->WriteText(hello)).has_value());
        hc_->SetReadDeadline(Clock::now() + 3s);
        auto m = co_await hc_->ReadMessage();
        EXPECT_TRUE(m.has_value() && AsText(m->data) == hello);
      }
    });
    EXPECT_EQ(linked, c.wantLink);
    if (c.token) {
      // Each side learns exactly the other's real socket when its announced one was wrong.
      std::string viewerReal = "127.0.0.1:" + std::to_string(viewer_->Port());
      std::string hostReal = "127.0.0.1:" + std::to_string(host_->Port());
      EXPECT_EQ(hostLearnt, c.viewerCandsWrong ? std::vector<std::string>{viewerReal} : std::vector<std::string>{});
      if (c.hostCandsWrong) {
        EXPECT_EQ(viewerLearnt, std::vector<std::string>{hostReal});
      }
    } else {
      EXPECT_TRUE(hostLearnt.empty());
      EXPECT_TRUE(viewerLearnt.empty());
    }
    TearDown();
    host_.reset();
    viewer_.reset();
    hc_.reset();
    vc_.reset();
  }
}

}  // namespace
}  // namespace corvane::p2p
