// The UDP endpoint: candidates, the address probe and its limits, the packet reader, punching, Close.
#include <boost/asio/ip/udp.hpp>

#include "core/rand.h"
#include "p2p/internal/endpoint_impl.h"
#include "p2p/packets.h"
#include "p2p_test_util.h"

namespace corvane::p2p {
namespace {

using namespace std::chrono_literals;
using testing::LoopTest;
using Udp = asio::ip::udp;

// A probe server on loopback that answers the n-th probe with the replies scripted for it (each reply
// is the probe's 12 bytes plus a text, or raw bytes when raw is set).
struct ScriptedProbe {
  struct Reply {
    std::string text;
    bool raw = false;
    Bytes rawBytes;
  };
  explicit ScriptedProbe(Executor ex) : sock(ex, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  std::string addr() { return "127.0.0.1:" + std::to_string(sock.local_endpoint().port()); }
  Task<void> serve() {
    uint8_t buf[1500];
    Udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) co_return;
      probes++;
      lastFrom = from;
      size_t i = probes - 1;
      if (i >= script.size()) continue;
      for (const auto& r : script[i]) {
        Bytes out;
        if (r.raw) {
          out = r.rawBytes;
        } else {
          out.assign(buf, buf + n);
          out.insert(out.end(), r.text.begin(), r.text.end());
        }
        boost::system::error_code sec;
        sock.send_to(asio::buffer(out), from, 0, sec);
      }
    }
  }
  Udp::socket sock;
  std::vector<std::vector<Reply>> script;
  size_t probes = 0;
  Udp::endpoint lastFrom;
};

class EndpointTest : public LoopTest {
 protected:
  // Open with its arguments held in the frame (g++ 12 coroutine temporaries: see core/async.h).
  static Task<Result<std::shared_ptr<Endpoint>>> open(std::string probe, EndpointOptions o) {
    auto t = Endpoint::Open(probe, o);
    co_return co_await std::move(t);
  }
};

TEST_F(EndpointTest, PublicAddressFirstThenLocal) {
  ScriptedProbe probe(io_.get_executor());
  probe.script = {{{"198.51.100.7:40000", false, {}}}};
  Spawn(io_.get_executor(), probe.serve());
  std::vector<std::string> cands;
  runTask([&]() -> Task<void> {
    auto opening = open(probe.addr(), loopback());
    auto ep = co_await std::move(opening);
    EXPECT_TRUE(ep.has_value());
    cands = (*ep)->Cands();
    EXPECT_EQ(probe.lastFrom.port(), (*ep)->Port());  // the probe went out of the endpoint's own socket
    (*ep)->Close();
  });
  EXPECT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0], "198.51.100.7:40000");
  EXPECT_EQ(cands[1].rfind("127.0.0.1:", 0), 0u);
  probe.sock.close();
  drain();
}

TEST_F(EndpointTest, OnlyTheAskedServerEchoingTheProbeNamesTheAddress) {
  // The server's first answer echoes the wrong nonce; an outsider who saw the probe answers it from
  // another socket; only then does the server answer properly.
  Udp::socket server(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  Udp::socket outsider(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
  auto reply = [](std::span<const uint8_t> probe, const std::string& text) {
    Bytes out(probe.begin(), probe.end());
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  auto serve = [&]() -> Task<void> {
    uint8_t buf[1500];
    Udp::endpoint from;
    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
    if (ec) co_return;
    std::span<const uint8_t> probe(buf, n);
    Bytes wrongNonce = reply(probe, "203.0.113.1:1");
    wrongNonce[6] ^= 0xff;
    boost::system::error_code sec;
    server.send_to(asio::buffer(wrongNonce), from, 0, sec);
    outsider.send_to(asio::buffer(reply(probe, "203.0.113.2:2")), from, 0, sec);
    auto gap = SleepFor(20ms);
    co_await std::move(gap);
    server.send_to(asio::buffer(reply(probe, "198.51.100.9:9")), from, 0, sec);
  };
  Spawn(io_.get_executor(), serve());
  std::vector<std::string> cands;
  EndpointStats st;
  runTask([&]() -> Task<void> {
    auto opening = open(addr, loopback());
    auto ep = co_await std::move(opening);
    cands = (*ep)->Cands();
    st = (*ep)->stats();
    (*ep)->Close();
  });
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0], "198.51.100.9:9");
  EXPECT_EQ(st.repliesRefused, 2u);
  EXPECT_EQ(st.replies, 1u);
  server.close();
  outsider.close();
  drain();
}

TEST_F(EndpointTest, SameAddressFromServerIsListedOnce) {
  ScriptedProbe probe(io_.get_executor());
  Spawn(io_.get_executor(), [](ScriptedProbe& p) -> Task<void> {
    // The server reports the socket's own loopback address, as a server on the same network would.
    uint8_t buf[64];
    Udp::endpoint from;
    auto [ec, n] = co_await p.sock.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
    if (ec) co_return;
    Bytes out(buf, buf + n);
    std::string t = "127.0.0.1:" + std::to_string(from.port());
    out.insert(out.end(), t.begin(), t.end());
    p.sock.send_to(asio::buffer(out), from);
  }(probe));
  std::vector<std::string> cands;
  runTask([&]() -> Task<void> {
    auto opening = open(probe.addr(), loopback());
    auto ep = co_await std::move(opening);
    cands = (*ep)->Cands();
    (*ep)->Close();
  });
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].rfind("127.0.0.1:", 0), 0u);
  probe.sock.close();
  drain();
}

TEST_F(EndpointTest, ProbeRetriesThenGivesUp) {
  // Three tries of the probe wait: the first two go unanswered or get junk, the third is answered.
  ScriptedProbe probe(io_.get_executor());
  ScriptedProbe::Reply twelve{"", true, Bytes{0x00, 0x48, 0x56, 0x53, 1, 2, 3, 4, 5, 6, 7, 8}};
  ScriptedProbe::Reply punch{"", true, Bytes{0x00, 0x48, 0x56, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, '9'}};
  probe.script = {{}, {twelve, punch}, {{"a", false, {}}, {"b", false, {}}}};
  Spawn(io_.get_executor(), probe.serve());
  EndpointOptions o = loopback();
  o.probeWait = 100ms;
  std::vector<std::string> cands;
  EndpointStats st;
  runTask([&]() -> Task<void> {
    auto opening = open(probe.addr(), o);
    auto ep = co_await std::move(opening);
    cands = (*ep)->Cands();
    { auto s = SleepFor(50ms); co_await std::move(s); }  // let the second reply of the third round arrive
    st = (*ep)->stats();
    (*ep)->Close();
  });
  EXPECT_EQ(probe.probes, 3u);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0], "a");  // a 13-byte reply is a one-character address; the later "b" is dropped
  EXPECT_EQ(st.replies, 2u);

  // Nobody answers: three probes, then "no STUN reply"; the endpoint still has its local candidate.
  ScriptedProbe silent(io_.get_executor());
  Spawn(io_.get_executor(), silent.serve());
  Result<std::string> who = Error("not run");
  runTask([&]() -> Task<void> {
    auto opening = open("", o);
    auto ep = co_await std::move(opening);
    auto start = Clock::now();
    auto ask = (*ep)->whoami(silent.addr());
    who = co_await std::move(ask);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ((*ep)->Cands().size(), 1u);
    (*ep)->Close();
  });
  EXPECT_EQ(silent.probes, 3u);
  ASSERT_FALSE(who.has_value());
  EXPECT_EQ(who.error().text(), "no STUN reply");
  probe.sock.close();
  silent.sock.close();
  drain();
}

TEST_F(EndpointTest, UnresolvableProbeAddressLeavesLocalCandidates) {
  std::vector<std::string> cands;
  runTask([&]() -> Task<void> {
    auto opening = open("probe-address-without-port", loopback());
    auto ep = co_await std::move(opening);
    EXPECT_TRUE(ep.has_value());
    cands = (*ep)->Cands();
    (*ep)->Close();
  });
  ASSERT_EQ(cands.size(), 1u);
  drain();
}

TEST_F(EndpointTest, PortsAroundARewritingPeerArePunchedWithinTheRounds) {
  struct Case {
    const char* name;
    std::vector<std::string> peer;
    int rounds;
    size_t wantGuesses;
  } cases[] = {
      {"peer keeps its port: no guesses", {"127.0.0.1:40000", "10.0.0.2:40000"}, 10, 0},
      {"peer's NAT rewrites its port: 64 around the public one", {"127.0.0.1:40000", "10.0.0.2:5000"}, 10, 64},
      {"too few rounds: what fits in them", {"127.0.0.1:40000", "10.0.0.2:5000"}, 3, 24},
      {"a public port near the top: only real ports", {"127.0.0.1:65530", "10.0.0.2:5000"}, 10, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointOptions o = loopback();
    o.punchRounds = c.rounds;
    o.punchEvery = 1ms;
    std::vector<uint16_t> guessed;
    EndpointStats st;
    runTask([&]() -> Task<void> {
      auto opening = open("", o);
      auto ep = co_await std::move(opening);
      auto ctx = Context::Root(io_.get_executor());
      auto p = (*ep)->punch(ctx, c.peer);
      co_await std::move(p);
      st = (*ep)->stats();
      for (const auto& e : (*ep)->impl().peers) {
        if (e.address().to_string() == "127.0.0.1" && e.port() != ResolveV4(c.peer[0])->port()) guessed.push_back(e.port());
      }
      (*ep)->Close();
    });
    EXPECT_EQ(st.predicted, c.wantGuesses);
    EXPECT_EQ(guessed.size(), c.wantGuesses);
    int pub = ResolveV4(c.peer[0])->port();
    for (uint16_t g : guessed) {
      EXPECT_NE(g, 0);
      // Nearest first: never further than the 64 guesses can reach.
      EXPECT_LE(std::abs(static_cast<int>(g) - pub), 64) << g;
    }
    drain();
  }
}

TEST_F(EndpointTest, PunchSendsToIPv4CandidatesOnlyUntilStopped) {
  Udp::socket peer(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::string peerAddr = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  int got = 0;
  Bytes first;
  auto recv = [&]() -> Task<void> {
    uint8_t buf[64];
    Udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await peer.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) co_return;
      if (got++ == 0) first.assign(buf, buf + n);
    }
  };
  Spawn(io_.get_executor(), recv());
  EndpointOptions o = loopback();
  o.punchEvery = 10ms;
  o.punchRounds = 5;
  runTask([&]() -> Task<void> {
    auto opening = open("", o);
    auto ep = co_await std::move(opening);
    auto ctx = Context::Root(io_.get_executor());
    // Rounds run out by themselves; the IPv6 and junk candidates are skipped.
    std::vector<std::string> cands = {"[2001:db8::1]:5000", "junk", peerAddr};
    auto p1 = (*ep)->punch(ctx, cands);
    co_await std::move(p1);
    // The five punches were sent when punch returned; a busy machine may deliver the last ones late.
    for (int i = 0; i < 500 && got < 5; i++) {
      auto s = SleepFor(10ms);
      co_await std::move(s);
    }
    {
      auto s = SleepFor(30ms);  // and no sixth follows
      co_await std::move(s);
    }
    EXPECT_EQ(got, 5);
    // A cancelled context stops punching at once.
    ctx->Cancel();
    std::vector<std::string> one = {peerAddr};
    auto p2 = (*ep)->punch(ctx, one);
    co_await std::move(p2);
    {
      auto s = SleepFor(30ms);
      co_await std::move(s);
    }
    EXPECT_EQ(got, 5);
    (*ep)->Close();
  });
  EXPECT_EQ(first, (Bytes{0x00, 0x48, 0x56, 0x50}));
  peer.close();
  drain();
}

TEST_F(EndpointTest, ReaderIgnoresJunkAndKeepsServing) {
  Udp::socket junk(io_, Udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  EndpointStats st;
  ScriptedProbe probe(io_.get_executor());
  probe.script = {{{"192.0.2.1:1", false, {}}}};
  Spawn(io_.get_executor(), probe.serve());
  runTask([&]() -> Task<void> {
    auto opening = open("", loopback());
    auto ep = co_await std::move(opening);
    Udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), (*ep)->Port());
    std::vector<Bytes> datagrams = {{}, {0x00}, {0x00, 0x48, 0x56, 0x50}, {0x3f, 1, 2}, {0x80, 0, 0, 0, 1}};
    for (int i = 0; i < 50; i++) datagrams.push_back(RandomBytes(1 + i * 37));
    for (auto& d : datagrams) junk.send_to(asio::buffer(d), to);
    {
      auto s = SleepFor(50ms);
      co_await std::move(s);
    }
    // Still answering: a probe after the junk gets its reply.
    auto ask = (*ep)->whoami(probe.addr());
    auto who = co_await std::move(ask);
    EXPECT_TRUE(who.has_value());
    if (who.has_value()) {
      EXPECT_EQ(*who, "192.0.2.1:1");
    }
    st = (*ep)->stats();
    (*ep)->Close();
  });
  EXPECT_GT(st.own + st.dropped + st.quic, 50u);
  junk.close();
  probe.sock.close();
  drain();
}

TEST_F(EndpointTest, CloseIsIdempotentAndHeldByKeep) {
  runTask([&]() -> Task<void> {
    auto opening = open("", loopback());
    auto ep = co_await std::move(opening);
    (*ep)->impl().keep = true;
    (*ep)->Close();
    EXPECT_FALSE((*ep)->closed());
    (*ep)->impl().keep = false;
    (*ep)->Close();
    (*ep)->Close();
    EXPECT_TRUE((*ep)->closed());
    auto ask = (*ep)->whoami("127.0.0.1:9");
    auto who = co_await std::move(ask);
    EXPECT_FALSE(who.has_value());
  });
  drain();
}

TEST(LocalIPs, NoLoopbackNoLinkLocal) {
  for (const auto& ip : localIPs()) {
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_NE(ip.rfind("169.254.", 0), 0u) << ip;
    EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
  }
}

}  // namespace
}  // namespace corvane::p2p
