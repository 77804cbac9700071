#include "net/ws_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <deque>

#include "net/http_server.h"
#include "net_test_util.h"

namespace corvane {
namespace {

using namespace nettest;

Task<void> echoLoop(std::shared_ptr<WsConn> c) {
  for (;;) {
    auto m = co_await c->ReadMessage();
    if (!m.has_value()) co_return;
    auto st = co_await c->WriteMessage(m->type, m->data);
    if (!st.has_value()) co_return;
  }
}

Task<bool> waitFor(std::function<bool()> pred, Duration limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) co_return false;
    co_await SleepMs(5);
  }
  co_return true;
}

Task<bool> waitFor(std::function<bool()> pred) { return waitFor(std::move(pred), 3s); }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// A server with an echo route, a route that hands the server side of each connection to the test, and
// a few refusing routes.
class WsTest : public IoFixture {
 protected:
  void SetUp() override {
    release_ = Context::Root(ex());
    server_ = std::make_unique<HttpServer>(ex());
    server_->HandleWebSocket("/echo", nullptr, [](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
      co_await echoLoop(c);
    });
    server_->HandleWebSocket(
        "/peer",
        [this](HttpRequest& r) -> std::optional<HttpResponse> {
          seen_ = r;
          return std::nullopt;
        },
        [this](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
          peers_.push_back(c);
          co_await release_->Wait();
        });
    server_->HandleWebSocket(
        "/guarded", [](HttpRequest&) { return std::optional<HttpResponse>(HttpResponse::Text(403, "forbidden\n")); },
        [this](HttpRequest, std::shared_ptr<WsConn>) -> Task<void> {
          upgradedWhenRefused_ = true;
          co_return;
        });
    UpgradeOptions strict;
    strict.checkOrigin = [](const HttpRequest& r) { return r.HeaderOr("Origin") == "http://good.example"; };
    server_->HandleWebSocket("/strict", nullptr, [](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
      co_await echoLoop(c);
    }, strict);
    UpgradeOptions small;
    small.readLimit = 100;
    server_->HandleWebSocket("/small", nullptr, [this](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
      peers_.push_back(c);
      co_await release_->Wait();
    }, small);
    auto addr = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(addr.has_value()) << addr.error().text();
    addr_ = *addr;
    server_->Start();
  }

  void TearDown() override {
    for (auto& c : clients_) c->Close();
    for (auto& p : peers_) p->Close();
    release_->Cancel();
    server_.reset();
    drain(100ms);
    clients_.clear();
    peers_.clear();
  }

  std::string url(const std::string& path) { return "ws://" + addr_ + path; }

  // (No default arguments on coroutines: see core/async.h on g++ 12.)
  Task<Result<std::shared_ptr<WsConn>>> tryDial(std::string path, DialOptions o) {
    o.proxy = "";
    auto r = co_await WsConn::Dial(url(path), std::move(o));
    if (r.has_value()) clients_.push_back(*r);
    co_return r;
  }
  Task<std::shared_ptr<WsConn>> dial(std::string path) { return dial(std::move(path), DialOptions{}); }
  Task<std::shared_ptr<WsConn>> dial(std::string path, DialOptions o) {
    auto r = co_await tryDial(std::move(path), std::move(o));
    if (!r.has_value()) throw std::runtime_error("dial failed: " + r.error().text());
    co_return *r;
  }
  // The server side of the next connection made to "/peer" or "/small".
  Task<std::shared_ptr<WsConn>> nextPeer() {
    size_t want = taken_ + 1;
    if (!co_await waitFor([&] { return peers_.size() >= want; })) throw std::runtime_error("no server connection");
    co_return peers_[taken_++];
  }

  std::unique_ptr<HttpServer> server_;
  std::string addr_;
  ContextPtr release_;
  std::deque<std::shared_ptr<WsConn>> peers_;
  size_t taken_ = 0;
  std::vector<std::shared_ptr<WsConn>> clients_;
  HttpRequest seen_;
  bool upgradedWhenRefused_ = false;
};

TEST_F(WsTest, EchoKeepsTypeAndBytes) {
  struct Case {
    const char* name;
    MsgType type;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"text", MsgType::kText, ToBytes("hello")},
      {"empty text", MsgType::kText, {}},
      {"utf-8 text", MsgType::kText, ToBytes("h\xc3\xa9llo \xe2\x82\xac")},
      {"binary bytes", MsgType::kBinary, pattern(256, 0)},
      {"empty binary", MsgType::kBinary, {}},
      {"binary larger than the buffers", MsgType::kBinary, pattern(1 << 20, 7)},
      {"text after binary", MsgType::kText, ToBytes("{\"t\":\"ping\"}")},
  };
  run([&]() -> Task<void> {
    auto c = co_await dial("/echo");
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto st = co_await c->WriteMessage(tc.type, tc.data);
      EXPECT_TRUE(st.has_value()) << st.error().text();
      auto m = co_await c->ReadMessage();
      EXPECT_TRUE(m.has_value()) << m.error().text();
      if (!m.has_value()) co_return;
      EXPECT_EQ(m->type, tc.type);
      EXPECT_TRUE(m->data == tc.data) << "size " << m->data.size() << " want " << tc.data.size();
    }
  }());
}

TEST_F(WsTest, DialSendsHeadersAndQueryWithoutExtensions) {
  run([&]() -> Task<void> {
    DialOptions o;
    o.headers = {{"X-HV-FP", "fingerprint"}};
    auto c = co_await dial("/peer?code=123%20456&x=1", o);
    auto p = co_await nextPeer();
    EXPECT_EQ(seen_.path, "/peer");
    EXPECT_EQ(seen_.Query("code"), "123 456");
    EXPECT_EQ(seen_.Header("X-HV-FP"), "fingerprint");
    EXPECT_EQ(seen_.Header("Host"), addr_);
    EXPECT_EQ(seen_.Header("Origin"), std::nullopt);
    EXPECT_EQ(seen_.Header("Sec-WebSocket-Protocol"), std::nullopt);    // no subprotocol
    EXPECT_EQ(seen_.Header("Sec-WebSocket-Extensions"), std::nullopt);  // no compression
    EXPECT_EQ(c->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(p->RemoteAddress(), "127.0.0.1");
  }());
}

TEST_F(WsTest, RefusedUpgradesSayTheStatus) {
  struct Case {
    const char* name;
    std::string path;
    std::string origin;
    std::string want;  // "" = success
  };
  const std::vector<Case> cases = {
      {"check refuses", "/guarded", "", "HTTP 403 Forbidden: forbidden"},
      {"not a websocket route", "/nothing", "", "HTTP 404"},
      {"custom origin check refuses", "/strict", "http://evil.example", "HTTP 403"},
      {"custom origin check accepts", "/strict", "http://good.example", ""},
      {"default check: foreign origin", "/echo", "http://evil.example", "HTTP 403"},
      {"default check: own origin", "/echo", "http://" + addr_, ""},
  };
  run([&]() -> Task<void> {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      DialOptions o;
      if (!tc.origin.empty()) o.headers = {{"Origin", tc.origin}};
      auto r = co_await tryDial(tc.path, o);
      if (tc.want.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().text();
        continue;
      }
      EXPECT_FALSE(r.has_value());
      if (r.has_value()) continue;
      EXPECT_EQ(r.error().code(), ErrCode::kUnavailable);
      EXPECT_NE(r.error().text().find(tc.want), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find("websocket: dial ws://" + addr_ + tc.path), std::string::npos)
          << r.error().text();
    }
  }());
  EXPECT_FALSE(upgradedWhenRefused_);
}

TEST_F(WsTest, DialFailuresAreClear) {
  // A port with nothing listening.
  uint16_t freePort;
  {
    tcp::acceptor a(io_, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = a.local_endpoint().port();
  }
  // A listener that accepts and never answers.
  tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<tcp::socket>> held;
  silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    if (!ec) held.push_back(std::make_shared<tcp::socket>(std::move(s)));
  });

  struct Case {
    const char* name;
    std::string url;
    ErrCode code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused", "ws://127.0.0.1:" + std::to_string(freePort) + "/x", ErrCode::kUnavailable, "refused"},
      {"bad scheme", "http://127.0.0.1:1/x", ErrCode::kInvalidArgument, "bad URL"},
      {"silent server", "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x?secret=1",
       ErrCode::kDeadlineExceeded, "i/o timeout"},
  };
  run([&]() -> Task<void> {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      DialOptions o;
      o.proxy = "";
      o.handshakeTimeout = 300ms;
      auto t0 = Clock::now();
      auto r = co_await WsConn::Dial(tc.url, o);
      EXPECT_LT(Clock::now() - t0, 3s);
      EXPECT_FALSE(r.has_value());
      if (r.has_value()) continue;
      EXPECT_EQ(r.error().code(), tc.code) << r.error().text();
      EXPECT_NE(r.error().text().find(tc.want), std::string::npos) << r.error().text();
      EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << "query shown: " << r.error().text();
    }
  }());
}

TEST_F(WsTest, ReadDeadlineFiresAndClears) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();

    c->SetReadDeadline(Clock::now() + 150ms);
    auto t0 = Clock::now();
    auto r = co_await c->ReadMessage();
    EXPECT_TRUE(FailedWith(r, ErrCode::kDeadlineExceeded));
    EXPECT_GE(Clock::now() - t0, 140ms);

    // The connection survives a missed deadline: clear it and the next message arrives.
    EXPECT_TRUE((co_await p->WriteText("late")).has_value());
    c->SetReadDeadline(std::nullopt);
    r = co_await c->ReadMessage();
    EXPECT_TRUE(r.has_value());
    if (r.has_value()) {
      EXPECT_EQ(AsText(r->data), "late");
    }

    // A deadline already past fails at once.
    c->SetReadDeadline(Clock::now() - 1s);
    t0 = Clock::now();
    r = co_await c->ReadMessage();
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(Clock::now() - t0, 100ms);

    // A deadline set while a read waits applies to that read.
    c->SetReadDeadline(std::nullopt);
    auto setter = [](std::shared_ptr<WsConn> conn) -> Task<void> {
      co_await SleepMs(50);
      conn->SetReadDeadline(Clock::now() + 50ms);
    };
    Spawn(ex(), setter(c));
    t0 = Clock::now();
    r = co_await c->ReadMessage();
    EXPECT_TRUE(FailedWith(r, ErrCode::kDeadlineExceeded));
    EXPECT_GE(Clock::now() - t0, 90ms);
    EXPECT_LT(Clock::now() - t0, 1s);
  }());
}

TEST_F(WsTest, CancelledReadLosesNoMessage) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    auto ctx = Context::Root(ex());
    auto canceller = [](ContextPtr cx) -> Task<void> {
      co_await SleepMs(50);
      cx->Cancel(Error(ErrCode::kCancelled, "session ended"));
    };
    Spawn(ex(), canceller(ctx));
    auto t0 = Clock::now();
    auto r = co_await WithContext<Message>(ctx, c->ReadMessage());
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_TRUE(FailedWith(r, ErrCode::kCancelled));
    // The read under way continues for the next reader.
    EXPECT_TRUE((co_await p->WriteText("kept")).has_value());
    auto m = co_await c->ReadMessage();
    EXPECT_TRUE(m.has_value());
    if (m.has_value()) {
      EXPECT_EQ(AsText(m->data), "kept");
    }
  }());
}

TEST_F(WsTest, WriteDeadlineEndsStuckWriteAndClosesConnection) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    co_await nextPeer();  // never reads: the socket buffers fill up
    Bytes big = pattern(1 << 20, 3);
    c->SetWriteDeadline(Clock::now() + 300ms);
    Status st;
    int sent = 0;
    auto t0 = Clock::now();
    for (; sent < 1024; sent++) {
      st = co_await c->WriteMessage(MsgType::kBinary, big);
      if (!st.has_value()) break;
    }
    EXPECT_FALSE(st.has_value()) << "wrote " << sent << " MiB without blocking";
    if (st.has_value()) co_return;
    EXPECT_EQ(st.error().code(), ErrCode::kDeadlineExceeded) << st.error().text();
    EXPECT_LT(Clock::now() - t0, 5s);
    // The half-written frame leaves the connection closed for everyone.
    c->SetWriteDeadline(std::nullopt);
    auto again = co_await c->WriteText("x");
    EXPECT_TRUE(FailedWith(again, ErrCode::kClosed));
    auto r = co_await c->ReadMessage();
    EXPECT_TRUE(FailedWith(r, ErrCode::kClosed));
  }());
}

TEST_F(WsTest, CloseWakesPendingReadAndTellsThePeer) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    std::optional<Result<Message>> got;
    auto reader = [](std::shared_ptr<WsConn> conn, std::optional<Result<Message>>* out) -> Task<void> {
      out->emplace(co_await conn->ReadMessage());
    };
    Spawn(ex(), reader(c, &got));
    co_await SleepMs(50);
    EXPECT_FALSE(got.has_value());
    c->Close();
    EXPECT_TRUE(co_await waitFor([&] { return got.has_value(); }, 1s));
    if (!got) co_return;
    EXPECT_TRUE(FailedWith(*got, ErrCode::kClosed));

    // The peer sees an orderly close.
    auto pr = co_await p->ReadMessage();
    EXPECT_FALSE(pr.has_value());
    if (!pr.has_value()) {
      EXPECT_EQ(pr.error().code(), ErrCode::kClosed);
      EXPECT_EQ(pr.error().text(), "websocket: close 1000 (normal)");
    }

    // Close is idempotent; everything afterwards fails with kClosed.
    c->Close();
    auto w = co_await c->WriteText("after");
    EXPECT_TRUE(FailedWith(w, ErrCode::kClosed));
    auto r = co_await c->ReadMessage();
    EXPECT_TRUE(FailedWith(r, ErrCode::kClosed));
  }());
}

TEST_F(WsTest, CloseWakesBlockedWrite) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    co_await nextPeer();  // never reads
    std::optional<Status> result;
    int written = 0;
    auto writer = [](std::shared_ptr<WsConn> conn, std::optional<Status>* out, int* n) -> Task<void> {
      Bytes big = pattern(1 << 20, 9);
      for (; *n < 1024; ++*n) {
        auto st = co_await conn->WriteMessage(MsgType::kBinary, big);
        if (!st.has_value()) {
          *out = st;
          co_return;
        }
      }
      *out = Ok();
    };
    Spawn(ex(), writer(c, &result, &written));
    // Wait until the writer stops making progress (the socket buffers are full).
    int last = -1;
    while (last != written) {
      last = written;
      co_await SleepMs(100);
    }
    EXPECT_FALSE(result.has_value()) << "writer finished without blocking";
    c->Close();
    EXPECT_TRUE(co_await waitFor([&] { return result.has_value(); }, 1s));
    if (!result) co_return;
    EXPECT_TRUE(FailedWith(*result, ErrCode::kClosed));
  }());
}

// A peer that answers the close frame but never ends its side of the TCP connection does not hold
// the server's socket: after a bounded wait for its FIN the server closes, and the peer's writes then
// fail.
TEST_F(WsTest, AcceptedSocketClosesWhenThePeerNeverSendsItsFin) {
  run([&]() -> Task<void> {
    namespace ip = asio::ip;
    ip::tcp::socket raw(ex());
    const auto colon = addr_.rfind(':');
    ip::tcp::endpoint ep(ip::make_address(addr_.substr(0, colon)),
                         static_cast<uint16_t>(std::stoi(addr_.substr(colon + 1))));
    auto [cec] = co_await raw.async_connect(ep, kUseAwaitable);
    EXPECT_FALSE(cec) << cec.message();
    const std::string upgrade =
        "GET /peer HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(raw, asio::buffer(upgrade), kUseAwaitable);
    EXPECT_FALSE(wec);
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto [rec, n] = co_await raw.async_read_some(asio::buffer(buf), kUseAwaitable);
      if (rec) break;
      got.append(buf, n);
    }
    EXPECT_NE(got.find(" 101 "), std::string::npos) << got;
    auto p = co_await nextPeer();
    p->Close();
    // The server's close frame: 0x88, length 2, code 1000.
    size_t have = got.size() - (got.find("\r\n\r\n") + 4);
    while (have < 4) {
      auto [rec, n] = co_await raw.async_read_some(asio::buffer(buf), kUseAwaitable);
      if (rec) break;
      have += n;
    }
    EXPECT_GE(have, 4u);
    // Answered with a masked close frame; the TCP connection is left open from this side.
    const uint8_t mask[4] = {1, 2, 3, 4};
    const uint8_t reply[8] = {0x88, 0x82, mask[0], mask[1], mask[2], mask[3],
                              static_cast<uint8_t>(0x03 ^ mask[0]), static_cast<uint8_t>(0xe8 ^ mask[1])};
    auto [aec, an] = co_await asio::async_write(raw, asio::buffer(reply), kUseAwaitable);
    EXPECT_FALSE(aec);
    const auto t0 = Clock::now();
    // Keep writing a byte at a time: the server reads and drops them while it waits for the FIN, and
    // once it has closed they fail (connection reset, broken pipe).
    bool failed = false;
    while (!failed && Clock::now() - t0 < 10s) {
      const uint8_t one = 0;
      auto [e, n] = co_await asio::async_write(raw, asio::buffer(&one, 1), kUseAwaitable);
      failed = static_cast<bool>(e);
      if (!failed) co_await SleepMs(50);
    }
    EXPECT_TRUE(failed) << "the server still held the socket after 10 s";
    // Within the teardown's own bound (3 s), well before the close handshake's overall one (6 s).
    EXPECT_LT(Clock::now() - t0, 5s);
  }());
}

TEST_F(WsTest, PeerCloseIsReported) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    EXPECT_TRUE((co_await p->WriteText("last words")).has_value());
    p->Close();
    auto m = co_await c->ReadMessage();  // what was sent before the close still arrives
    EXPECT_TRUE(m.has_value());
    auto r = co_await c->ReadMessage();
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) co_return;
    EXPECT_EQ(r.error().code(), ErrCode::kClosed);
    EXPECT_EQ(r.error().text(), "websocket: close 1000 (normal)");
    // A write after the peer's close fails too.
    auto w = co_await c->WriteText("x");
    EXPECT_FALSE(w.has_value());
  }());
}

using ReadSlot = std::shared_ptr<std::optional<Result<Message>>>;

// Starts one ReadMessage in the background; the slot fills when it completes.
ReadSlot readInBackground(Executor ex, std::shared_ptr<WsConn> c) {
  auto slot = std::make_shared<std::optional<Result<Message>>>();
  auto reader = [](std::shared_ptr<WsConn> conn, ReadSlot out) -> Task<void> {
    out->emplace(co_await conn->ReadMessage());
  };
  Spawn(ex, reader(std::move(c), slot));
  return slot;
}

TEST_F(WsTest, ReadLimitOnClient) {
  run([&]() -> Task<void> {
    DialOptions o;
    o.readLimit = 1024;
    auto c = co_await dial("/peer", o);
    auto p = co_await nextPeer();
    // The peer keeps a read going, as real peers do, so it answers the close at once.
    auto peerRead = readInBackground(ex(), p);
    EXPECT_TRUE((co_await p->WriteMessage(MsgType::kBinary, pattern(1024, 1))).has_value());
    auto ok = co_await c->ReadMessage();
    EXPECT_TRUE(ok.has_value()) << ok.error().text();
    if (ok.has_value()) {
      EXPECT_EQ(ok->data.size(), 1024u);
    }

    EXPECT_TRUE((co_await p->WriteMessage(MsgType::kBinary, pattern(1025, 1))).has_value());
    auto t0 = Clock::now();
    auto big = co_await c->ReadMessage();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_TRUE(FailedWith(big, ErrCode::kResourceExhausted));
    if (!big.has_value()) {
      EXPECT_EQ(big.error().text(), "websocket: read limit exceeded: message over 1024 bytes");
    }
    // The sender learns why: close code 1009.
    EXPECT_TRUE(co_await waitFor([&] { return peerRead->has_value(); }));
    if (peerRead->has_value()) {
      EXPECT_TRUE(FailedWith(**peerRead, ErrCode::kClosed));
      if (!(*peerRead)->has_value()) {
        EXPECT_EQ((*peerRead)->error().text(), "websocket: close 1009 (message too big)");
      }
    }
  }());
}

TEST_F(WsTest, ReadLimitFailsInTimeWhenPeerIgnoresTheClose) {
  run([&]() -> Task<void> {
    DialOptions o;
    o.readLimit = 10;
    auto c = co_await dial("/peer", o);
    auto p = co_await nextPeer();  // never reads, so never answers the close frame
    EXPECT_TRUE((co_await p->WriteText("more than ten bytes")).has_value());
    auto t0 = Clock::now();
    auto r = co_await c->ReadMessage();
    EXPECT_TRUE(FailedWith(r, ErrCode::kResourceExhausted));
    EXPECT_LT(Clock::now() - t0, 6s);
  }());
}

TEST_F(WsTest, ReadLimitCanBeRaisedAndAppliesOnServer) {
  run([&]() -> Task<void> {
    DialOptions o;
    o.readLimit = 1024;
    auto c = co_await dial("/peer", o);
    auto p = co_await nextPeer();
    c->SetReadLimit(4096);
    EXPECT_TRUE((co_await p->WriteMessage(MsgType::kBinary, pattern(4000, 2))).has_value());
    auto m = co_await c->ReadMessage();
    EXPECT_TRUE(m.has_value());

    // "/small" accepts at most 100 bytes.
    auto s = co_await dial("/small");
    auto sp = co_await nextPeer();
    EXPECT_TRUE((co_await s->WriteText(std::string(100, 'a'))).has_value());
    auto fits = co_await sp->ReadMessage();
    EXPECT_TRUE(fits.has_value());
    auto clientRead = readInBackground(ex(), s);
    EXPECT_TRUE((co_await s->WriteText(std::string(101, 'a'))).has_value());
    auto over = co_await sp->ReadMessage();
    EXPECT_TRUE(FailedWith(over, ErrCode::kResourceExhausted));
    EXPECT_TRUE(co_await waitFor([&] { return clientRead->has_value(); }));
    if (clientRead->has_value() && !(*clientRead)->has_value()) {
      EXPECT_EQ((*clientRead)->error().text(), "websocket: close 1009 (message too big)");
    } else {
      ADD_FAILURE() << "client read did not fail";
    }
  }());
}

TEST_F(WsTest, PingsAreAnsweredAndPongsReported) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    int clientPongs = 0, serverPongs = 0;
    c->SetPongHandler([&] { clientPongs++; });
    p->SetPongHandler([&] { serverPongs++; });
    // Control frames are handled while a read is in flight; keep one going on each side.
    auto reader = [](std::shared_ptr<WsConn> conn) -> Task<void> {
      while ((co_await conn->ReadMessage()).has_value()) {
      }
    };
    Spawn(ex(), reader(c));
    Spawn(ex(), reader(p));

    for (int i = 0; i < 3; i++) EXPECT_TRUE((co_await c->Ping(1s)).has_value());
    EXPECT_TRUE(co_await waitFor([&] { return clientPongs == 3; }));
    EXPECT_TRUE((co_await p->Ping(1s)).has_value());
    EXPECT_TRUE(co_await waitFor([&] { return serverPongs == 1; }));
    EXPECT_EQ(clientPongs, 3);
    c->SetPongHandler({});  // the counters live in this frame
    p->SetPongHandler({});

    // A ping on a closed connection fails cleanly.
    c->Close();
    auto st = co_await c->Ping(1s);
    EXPECT_TRUE(FailedWith(st, ErrCode::kClosed));
  }());
}

TEST_F(WsTest, ConcurrentWritersQueueInsteadOfInterleaving) {
  constexpr int kPerWriter = 20;
  constexpr size_t kSize = 300 * 1024;  // several buffer-fulls, so writes suspend mid-message
  run([&]() -> Task<void> {
    auto c = co_await dial("/echo");
    auto done = std::make_shared<int>(0);
    auto writer = [](std::shared_ptr<WsConn> conn, uint8_t id, std::shared_ptr<int> doneCount) -> Task<void> {
      for (int i = 0; i < kPerWriter; i++) {
        Bytes b(kSize, static_cast<uint8_t>(id * 64 + i));
        auto st = co_await conn->WriteMessage(MsgType::kBinary, b);
        EXPECT_TRUE(st.has_value()) << st.error().text();
        if (i % 5 == 0) {
          EXPECT_TRUE((co_await conn->Ping(5s)).has_value());
        }
      }
      ++*doneCount;
    };
    Spawn(ex(), writer(c, 1, done));
    Spawn(ex(), writer(c, 2, done));
    int next[3] = {0, 0, 0};
    for (int n = 0; n < 2 * kPerWriter; n++) {
      auto m = co_await c->ReadMessage();
      EXPECT_TRUE(m.has_value()) << m.error().text();
      if (!m.has_value()) co_return;
      EXPECT_EQ(m->data.size(), kSize);
      uint8_t v = m->data.empty() ? 0 : m->data[0];
      bool uniform = std::all_of(m->data.begin(), m->data.end(), [v](uint8_t x) { return x == v; });
      EXPECT_TRUE(uniform) << "message " << n << " mixes two writers";
      int id = v / 64, seq = v % 64;
      EXPECT_TRUE(id == 1 || id == 2);
      if (id != 1 && id != 2) co_return;
      EXPECT_EQ(seq, next[id]) << "writer " << id << " out of order";
      next[id] = seq + 1;
    }
    EXPECT_TRUE(co_await waitFor([&] { return *done == 2; }));
  }());
}

// ---------------------------------------------------------------------------------------------------
// Piece-wise reading and writing (the rendezvous relay's way).

// Reads c piece by piece into buf-sized pieces and writes every piece straight back; returns how the
// read side ended.
Task<Error> echoPieces(std::shared_ptr<WsConn> c, size_t bufSize) {
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto r = co_await c->ReadSome(buf);
    if (!r.has_value()) co_return r.error();
    auto w = co_await c->WriteSome(r->text, r->fin, std::span<const uint8_t>(buf.data(), r->n));
    if (!w.has_value()) co_return w.error();
  }
}

TEST_F(WsTest, PiecesKeepEachMessagesTypeBytesAndEnd) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    auto ended = std::make_shared<std::optional<Error>>();
    Spawn(ex(), [](std::shared_ptr<WsConn> peer, std::shared_ptr<std::optional<Error>> out) -> Task<void> {
      *out = co_await echoPieces(peer, 8 * 1024);
    }(p, ended));
    const Bytes big = pattern(300 * 1024 + 7, 3);  // many pieces, the last one short
    const std::string text = "text after a binary message";
    EXPECT_TRUE((co_await c->WriteMessage(MsgType::kBinary, big)).has_value());
    EXPECT_TRUE((co_await c->WriteText(text)).has_value());
    const Bytes empty;
    EXPECT_TRUE((co_await c->WriteMessage(MsgType::kBinary, empty)).has_value());
    auto m1 = co_await c->ReadMessage();
    auto m2 = co_await c->ReadMessage();
    auto m3 = co_await c->ReadMessage();
    EXPECT_TRUE(m1.has_value() && m2.has_value() && m3.has_value());
    if (!m1.has_value() || !m2.has_value() || !m3.has_value()) co_return;
    EXPECT_EQ(m1->type, MsgType::kBinary);
    EXPECT_TRUE(m1->data == big);
    EXPECT_EQ(m2->type, MsgType::kText);
    EXPECT_EQ(AsText(m2->data), text);
    EXPECT_EQ(m3->type, MsgType::kBinary);
    EXPECT_TRUE(m3->data.empty());

    // The client closes with a code of its own: the piece reader sees it as the peer's close.
    c->CloseWith(4001);
    EXPECT_TRUE(co_await waitFor([&] { return ended->has_value(); }));
    if (!ended->has_value()) co_return;
    EXPECT_EQ((*ended)->code(), ErrCode::kClosed);
    EXPECT_EQ(p->PeerCloseCode(), 4001);
    EXPECT_FALSE(p->IsOpen());
  }());
}

// Over the read limit: the reader gets at most the limit (never the excess), then kResourceExhausted,
// and the peer is told 1009 in a close frame.
TEST_F(WsTest, PieceReadLimitClosesWithTooBig) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    p->SetReadLimit(1000);
    EXPECT_TRUE((co_await c->WriteMessage(MsgType::kBinary, pattern(900, 1))).has_value());
    EXPECT_TRUE((co_await c->WriteMessage(MsgType::kBinary, pattern(5000, 2))).has_value());
    std::vector<uint8_t> buf(256);
    size_t first = 0, second = 0;
    int messagesDone = 0;
    Result<WsPiece> r = WsPiece{};
    for (;;) {
      r = co_await p->ReadSome(buf);
      if (!r.has_value()) break;
      (messagesDone == 0 ? first : second) += r->n;
      if (r->fin) messagesDone++;
    }
    EXPECT_EQ(first, 900u);  // a message within the limit passes whole
    EXPECT_EQ(messagesDone, 1);
    EXPECT_LE(second, 1000u);
    EXPECT_TRUE(FailedWith(r, ErrCode::kResourceExhausted));
    auto m = co_await c->ReadMessage();
    EXPECT_FALSE(m.has_value());
    if (!m.has_value()) {
      EXPECT_EQ(m.error().text().rfind("websocket: close 1009", 0), 0u) << m.error().text();
    }
  }());
}

// The idle watchdog: pings keep a connection alive, silence ends it.
TEST_F(WsTest, PieceIdleTimeoutCountsEveryFrame) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    p->SetIdleTimeout(300ms);
    auto read = std::make_shared<std::optional<Result<WsPiece>>>();
    Spawn(ex(), [](std::shared_ptr<WsConn> peer, std::shared_ptr<std::optional<Result<WsPiece>>> out) -> Task<void> {
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto r = co_await peer->ReadSome(buf);
        if (!r.has_value()) {
          out->emplace(std::move(r));
          co_return;
        }
      }
    }(p, read));
    // Pings and a message every 100 ms for twice the timeout: the connection stays.
    for (int i = 0; i < 6; i++) {
      // (No co_await inside a conditional expression: see core/async.h on g++ 12.)
      Status sent = Ok();
      if (i % 2 == 0) {
        sent = co_await c->Ping(1s);
      } else {
        sent = co_await c->WriteText("x");
      }
      EXPECT_TRUE(sent.has_value());
      co_await SleepMs(100);
    }
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(p->IsOpen());
    // Then silence: closed after the timeout.
    EXPECT_TRUE(co_await waitFor([&] { return read->has_value(); }, 2s));
    EXPECT_FALSE(p->IsOpen());
    if (read->has_value()) {
      EXPECT_FALSE((*read)->has_value());
    }
  }());
}

// A piece that cannot be written in time (the peer reads nothing) fails with kDeadlineExceeded and
// ends the connection.
TEST_F(WsTest, PieceWriteTimeoutEndsAStuckWrite) {
  run([&]() -> Task<void> {
    auto c = co_await dial("/peer");
    auto p = co_await nextPeer();
    p->SetWriteTimeout(200ms);
    const Bytes piece = pattern(1 << 20, 5);
    Status st = Ok();
    int pieces = 0;
    for (; pieces < 256 && st.has_value(); pieces++) st = co_await p->WriteSome(false, false, piece);
    EXPECT_TRUE(FailedWith(st, ErrCode::kDeadlineExceeded)) << pieces << " pieces written";
    EXPECT_FALSE(p->IsOpen());
    auto again = co_await p->WriteSome(false, true, piece);
    EXPECT_FALSE(again.has_value());
  }());
}

}  // namespace
}  // namespace corvane
