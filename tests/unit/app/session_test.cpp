// The setup exchange and the host session's control protocol, over in-memory sealed channels.
#include <gtest/gtest.h>

#include <deque>

#include "app/host_session.h"
#include "core/json_limits.h"
#include "app/setup.h"
#include "core/log.h"
#include "core/sys.h"
#include "platform/fake/fake_input.h"
#include "proto/mem_conn.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Two sealed channels joined by an in-memory pair (host end, viewer end).
std::pair<std::shared_ptr<Secure>, std::shared_ptr<Secure>> securePair(Executor ex) {
  // The two keys go to the two ends in opposite order, so each end opens what the other seals. The
  // fill values differ on purpose: with equal keys, a mix-up of the two directions would go
  // unnoticed.
  auto [a, b] = NewMemConnPair(ex);
  crypto::Key32 h2v{}, v2h{};
  h2v.fill(0x11);
  v2h.fill(0x22);
  return {*Secure::Create(ex, a, h2v, v2h), *Secure::Create(ex, b, v2h, h2v)};
}

// The span only views the text, so the string must stay alive until the send has completed. A
// temporary or a local of the awaiting coroutine does, as long as the call is awaited in the same
// expression.
Task<Status> sendText(Secure& s, const std::string& text) {
  co_return co_await s.Send(kKindJSON, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Gives a failed receive the same type as a message, so callers of recvJSON tell the two apart by
// looking for an "error" key.
json errorJSON(const std::string& text) {
  json j;
  j["error"] = text;
  return j;
}

Task<json> recvJSON(Secure& s, Duration limit = 2s) {
  // The deadline is one absolute point set before the loop, so messages of other kinds that are
  // skipped do not extend the wait.
  s.Conn().SetReadDeadline(Clock::now() + limit);
  while (true) {
    auto m = co_await s.Recv();
    if (!m.has_value()) co_return errorJSON(m.error().text());
    if (m->kind != kKindJSON) continue;
    // A payload that is not valid JSON makes parse throw. The exception leaves the coroutine and
    // runTask throws it again in the test.
    co_return json::parse(m->payload.begin(), m->payload.end());
  }
}

// Owns the event loop that the channels and coroutines of a test run on. The loop advances only
// while the test thread is inside one of its run calls, so nothing on it moves between two runTask
// calls.
class SessionTest : public ::testing::Test {
 protected:
  template <typename F>
  void runTask(F&& makeTask, Duration limit = 10s) {
    bool done = false;
    std::exception_ptr err;
    // The handler stores the exception instead of letting it go, so that it can be thrown again
    // below, outside the loop, where the test framework reports it as a failure of this test.
    asio::co_spawn(io_, makeTask(), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    auto end = Clock::now() + limit;
    while (!done && Clock::now() < end) {
      // Work finished on other threads (the input thread) arrives later: keep the loop usable.
      io_.run_for(10ms);
      // Once run_for has run out of work the context counts as stopped, and further run calls
      // return at once until it is restarted. Without this, a coroutine waiting for another thread
      // would never be resumed.
      if (io_.stopped()) io_.restart();
    }
    // A failed ASSERT returns from this helper but not from the test that called it, so the caller
    // goes on to its own checks after a timeout.
    ASSERT_TRUE(done) << "timed out";
    if (err) std::rethrow_exception(err);
  }
  asio::io_context io_;
};

// ---------------------------------------------------------------------------------------------------
// Setup exchange.

TEST_F(SessionTest, RelayWhenNoDirectTransport) {
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  std::vector<std::string> statuses;
  // Both results start as errors, so a setup that never finished cannot pass for a success in the
  // checks below.
  Result<SetupResult> hr = Error("not run"), vr = Error("not run");
  runTask([&]() -> Task<void> {
    // A lambda coroutine reaches its captures through the closure object, not through its own
    // frame. The closure is therefore a named local of the outer coroutine, which stays alive
    // until both sides have finished.
    auto hostSide = [&]() -> Task<void> { hr = co_await hostSetup(host, nullptr, "", false, DirectTransport{}); };
    auto viewerSide = [&]() -> Task<void> {
      vr = co_await viewerSetup(viewer, "", false, [&](auto s, auto m) { statuses.push_back(s); }, DirectTransport{});
    };
    // The && operator runs both sides at the same time and resumes when both are done. Run one
    // after the other they would block, since each setup waits for messages from its peer.
    co_await (hostSide() && viewerSide());
  });
  ASSERT_TRUE(hr.has_value()) << hr.error().text();
  ASSERT_TRUE(vr.has_value()) << vr.error().text();
  EXPECT_EQ(hr->mode, "relay");
  EXPECT_EQ(vr->mode, "relay");
  // Compares pointers: relay mode hands back the very channel the setup was run on, not a new one
  // around the same connection.
  EXPECT_EQ(hr->sec, host);
  EXPECT_TRUE(statuses.empty());
}

// Here the viewer is scripted by hand, so the raw messages of the host can be examined rather than
// what viewerSetup makes of them.
TEST_F(SessionTest, HostMessagesCarryAllKeysAndNullCandidates) {
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  std::vector<json> seen;
  Result<SetupResult> hr = Error("not run");
  runTask([&]() -> Task<void> {
    auto hostSide = [&]() -> Task<void> { hr = co_await hostSetup(host, nullptr, "", true, DirectTransport{}); };
    auto scripted = [&]() -> Task<void> {
      seen.push_back(co_await recvJSON(*viewer));  // accepted
      // The host sends its p2p message without waiting for the viewer's, so the script can read
      // both messages before it answers anything.
      seen.push_back(co_await recvJSON(*viewer));  // p2p
      co_await sendText(*viewer, R"({"t":"p2p","cands":null,"secret":"","p2p":false,"err":""})");
      co_await sendText(*viewer, R"({"t":"ping","cands":null,"secret":"","p2p":false,"err":""})");  // skipped
      co_await sendText(*viewer, R"({"t":"transport","cands":null,"secret":"","p2p":false,"err":""})");
    };
    co_await (hostSide() && scripted());
  });
  ASSERT_EQ(seen.size(), 2u);
  // The JSON library keeps object keys sorted, so the dump has a fixed order. Comparing the whole
  // string also proves that no key is missing or added, which a lookup of single keys would not.
  EXPECT_EQ(seen[0].dump(), R"({"cands":null,"err":"","p2p":false,"secret":"","t":"accepted"})");
  EXPECT_EQ(seen[1]["t"], "p2p");
  EXPECT_TRUE(seen[1]["cands"].is_null());
  // The host supplies a secret of 32 characters even though it has no direct transport and its
  // candidates are null.
  EXPECT_EQ(seen[1]["secret"].get<std::string>().size(), 32u);
  ASSERT_TRUE(hr.has_value()) << hr.error().text();
  EXPECT_EQ(hr->mode, "relay");
}

// The viewer learns which of the two it was: a "no", or nobody answering in time.
TEST_F(SessionTest, DeclinedOrUnansweredByUser) {
  struct Case {
    AskAnswer answer;
    const char* hostErr;
    const char* viewerErr;
  } cases[] = {
      {AskAnswer::kDeclined, "denied by user", "@conn.denied"},
      {AskAnswer::kTimedOut, "not answered in time", "@conn.askTimedOut"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Secure> host, viewer;
    std::tie(host, viewer) = securePair(io_.get_executor());
    std::vector<std::string> statuses;
    Result<SetupResult> hr = Error("not run"), vr = Error("not run");
    runTask([&]() -> Task<void> {
      AskAnswer answer = c.answer;
      AskFn ask = [answer]() -> Task<AskAnswer> { co_return answer; };
      auto hostSide = [&]() -> Task<void> { hr = co_await hostSetup(host, ask, "", false, DirectTransport{}); };
      auto viewerSide = [&]() -> Task<void> {
        vr = co_await viewerSetup(viewer, "", false, [&](auto s, auto m) { statuses.push_back(s + " " + m); },
                                  DirectTransport{});
      };
      co_await (hostSide() && viewerSide());
    });
    ASSERT_FALSE(hr.has_value());
    EXPECT_EQ(hr.error().text(), c.hostErr);
    ASSERT_FALSE(vr.has_value());
    EXPECT_EQ(vr.error().text(), c.viewerErr);
    EXPECT_EQ(statuses, std::vector<std::string>{"waiting @conn.waitAccept"});
  }
}

TEST_F(SessionTest, RefusedByTheHostBeforeAnyQuestion) {
  // A host whose desktop cannot be shared refuses at once; the viewer shows the host's catalogue key.
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  std::vector<std::string> statuses;
  Status hr = Error("not run");
  Result<SetupResult> vr = Error("not run");
  runTask([&]() -> Task<void> {
    auto hostSide = [&]() -> Task<void> { hr = co_await hostRefuse(host, "@conn.desktopUnsupported"); };
    auto viewerSide = [&]() -> Task<void> {
      vr = co_await viewerSetup(viewer, "", false, [&](auto s, auto m) { statuses.push_back(s + " " + m); },
                                DirectTransport{});
    };
    co_await (hostSide() && viewerSide());
  });
  ASSERT_TRUE(hr.has_value()) << hr.error().text();
  ASSERT_FALSE(vr.has_value());
  EXPECT_EQ(vr.error().text(), "@conn.desktopUnsupported");
  EXPECT_TRUE(statuses.empty());
}

TEST_F(SessionTest, ViewerReportsEveryWaitingAndFailsOnUnexpectedType) {
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  std::vector<std::string> statuses;
  Result<SetupResult> vr = Error("not run");
  runTask([&]() -> Task<void> {
    auto scripted = [&]() -> Task<void> {
      for (int i = 0; i < 3; i++) co_await sendText(*host, R"({"t":"waiting","cands":null,"secret":"","p2p":false,"err":""})");
      // After the waiting messages the viewer does not take "transport" as the next step. It fails
      // with the type in its error text and does not skip the message, as the host does with
      // "ping" in the test above.
      co_await sendText(*host, R"({"t":"transport","cands":null,"secret":"","p2p":false,"err":""})");
    };
    auto viewerSide = [&]() -> Task<void> {
      vr = co_await viewerSetup(viewer, "", false, [&](auto s, auto m) { statuses.push_back(s); }, DirectTransport{});
    };
    co_await (scripted() && viewerSide());
  });
  EXPECT_EQ(statuses, (std::vector<std::string>{"waiting", "waiting", "waiting"}));
  ASSERT_FALSE(vr.has_value());
  EXPECT_EQ(vr.error().text(), "unexpected setup message transport");
}

// No viewer runs here, so the host's messages stay unanswered. The 100 ms limit has to end the
// wait long before the 10 s of runTask, and the error is checked by its code.
TEST_F(SessionTest, HostTimesOutWaitingForPeerP2P) {
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  Result<SetupResult> hr = Error("not run");
  SetupLimits limits;
  limits.peerP2P = 100ms;
  runTask([&]() -> Task<void> { hr = co_await hostSetup(host, nullptr, "", false, DirectTransport{}, limits); });
  ASSERT_FALSE(hr.has_value());
  EXPECT_EQ(hr.error().code(), ErrCode::kDeadlineExceeded);
}

// A direct endpoint whose link is an in-memory pair shared by both sides; the setup runs the real
// handshake keyed by the secret over it.
struct FakeLink {
  std::shared_ptr<MsgConn> hostEnd, viewerEnd;
  // Counts Close calls from the endpoints of both sides, because both hold the same FakeLink.
  int closed = 0;
  bool failDial = false;
  bool hostSilent = false;  // the host's accept never delivers, so the viewer's handshake gets no hs1
};
class FakeEndpoint : public DirectEndpoint {
 public:
  FakeEndpoint(std::shared_ptr<FakeLink> l, std::string cand) : link_(std::move(l)), cand_(std::move(cand)) {}
  std::vector<std::string> Candidates() override { return {cand_}; }
  Task<Result<std::shared_ptr<MsgConn>>> HostAccept(std::vector<std::string> c, ContextPtr ctx) override {
    if (link_->hostSilent) {
      // Holds the accept until its context ends and then returns the context's error, so the host
      // gets no channel however long the viewer waits.
      co_await ctx->Wait();
      co_return ctx->Err();
    }
    co_return link_->hostEnd;
  }
  Task<Result<std::shared_ptr<MsgConn>>> ViewerDial(std::vector<std::string> c, ContextPtr) override {
    if (link_->failDial) co_return Error("no candidates");
    co_return link_->viewerEnd;
  }
  void Close() override { link_->closed++; }

 private:
  std::shared_ptr<FakeLink> link_;
  std::string cand_;
};

std::shared_ptr<FakeLink> fakeLink(Executor ex) {
  auto link = std::make_shared<FakeLink>();
  // The pair is made once per link, so the channel the host accepts and the one the viewer dials
  // are two ends of the same connection.
  std::tie(link->hostEnd, link->viewerEnd) = NewMemConnPair(ex);
  return link;
}

TEST_F(SessionTest, DirectLinkChosenAndKeyedBySecret) {
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  auto link = fakeLink(io_.get_executor());
  DirectTransport direct;
  // Each side calls open for itself and gets its own endpoint. The shared link is what joins the
  // two, so the candidate address is only passed along as text and never connected to.
  direct.open = [&](std::string probe) -> Task<Result<std::shared_ptr<DirectEndpoint>>> {
    co_return std::shared_ptr<DirectEndpoint>(std::make_shared<FakeEndpoint>(link, "192.0.2.1:4000"));
  };
  std::vector<std::string> statuses;
  Result<SetupResult> hr = Error("not run"), vr = Error("not run");
  runTask([&]() -> Task<void> {
    auto hostSide = [&]() -> Task<void> { hr = co_await hostSetup(host, nullptr, "", false, direct); };
    auto viewerSide = [&]() -> Task<void> {
      vr = co_await viewerSetup(viewer, "", false, [&](auto s, auto m) { statuses.push_back(s); }, direct);
    };
    co_await (hostSide() && viewerSide());
  });
  ASSERT_TRUE(hr.has_value()) << hr.error().text();
  ASSERT_TRUE(vr.has_value()) << vr.error().text();
  EXPECT_EQ(hr->mode, "p2p");
  EXPECT_EQ(vr->mode, "p2p");
  // A chosen direct link yields a new sealed channel, so the result must not be the channel the
  // setup messages travelled on.
  EXPECT_NE(hr->sec, host);
  EXPECT_EQ(&hr->sec->Conn(), link->hostEnd.get());  // the session runs on the direct link
  EXPECT_EQ(&vr->sec->Conn(), link->viewerEnd.get());
  EXPECT_EQ(statuses, std::vector<std::string>{"p2p"});
  EXPECT_EQ(link->closed, 0);  // the link owns the endpoints
  // The two new channels open each other's messages: both handshakes used the host's secret.
  std::string got;
  runTask([&]() -> Task<void> {
    std::string text = R"({"t":"x"})";
    co_await sendText(*hr->sec, text);
    auto j = co_await recvJSON(*vr->sec);
    got = j.dump();
  });
  EXPECT_EQ(got, R"({"t":"x"})");
}

TEST_F(SessionTest, FailedDirectStepsFallBackToRelayAndLog) {
  struct Case {
    bool failDial, hostSilent;
    const char* logged;
  } cases[] = {
      {true, false, "direct connection failed, using relay: no candidates"},
      // The dial succeeds but the host never answers the handshake: its read limit ends it.
      {false, true, "direct connection failed, using relay: i/o timeout"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
    auto link = fakeLink(io_.get_executor());
    link->failDial = c.failDial;
    link->hostSilent = c.hostSilent;
    DirectTransport direct;
    direct.open = [&](std::string) -> Task<Result<std::shared_ptr<DirectEndpoint>>> {
      co_return std::shared_ptr<DirectEndpoint>(std::make_shared<FakeEndpoint>(link, "192.0.2.1:4000"));
    };
    SetupLimits limits;
    limits.directHandshake.readTimeout = 300ms;
    limits.hostAccept = 2s;
    std::string log;
    SetLogCapture(&log);
    Result<SetupResult> hr = Error("not run"), vr = Error("not run");
    runTask([&]() -> Task<void> {
      auto hostSide = [&]() -> Task<void> { hr = co_await hostSetup(host, nullptr, "", false, direct, limits); };
      auto viewerSide = [&]() -> Task<void> { vr = co_await viewerSetup(viewer, "", false, nullptr, direct, limits); };
      co_await (hostSide() && viewerSide());
    });
    SetLogCapture(nullptr);
    ASSERT_TRUE(hr.has_value()) << hr.error().text();
    ASSERT_TRUE(vr.has_value()) << vr.error().text();
    EXPECT_EQ(hr->mode, "relay");
    EXPECT_EQ(vr->mode, "relay");
    EXPECT_EQ(hr->sec, host);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(link->closed, 2);  // both endpoints closed
    // Both sides name the reason; the viewer's log lists the candidates it tried.
    EXPECT_EQ(vr->why, kWhyTimeout);
    EXPECT_EQ(hr->why, kWhyTimeout);
    EXPECT_NE(log.find("p2p: relay (p2p.whyTimeout); tried host candidates [192.0.2.1:4000], learnt []"),
              std::string::npos)
        << log;
  }
}

TEST(RelayReason, FromWhatThisSideKnows) {
  const std::vector<std::string> open{"198.51.100.2:4000"};                        // public = local
  const std::vector<std::string> natKeeps{"198.51.100.2:4000", "10.0.0.2:4000"};  // port kept
  const std::vector<std::string> natRewrites{"198.51.100.2:61234", "10.0.0.2:4000"};
  struct Case {
    const char* name;
    bool offHere, peerOffered, probeFailed;
    std::vector<std::string> mine, theirs;
    const char* want;
  } cases[] = {
      {"turned off here wins over everything", true, false, true, natRewrites, natRewrites, kWhyOffHere},
      {"the peer sent no candidates", false, false, false, open, {}, kWhyOffThere},
      {"our probe got no answer", false, true, true, open, natRewrites, kWhyNoProbe},
      {"the peer's NAT rewrites its port", false, true, false, natKeeps, natRewrites, kWhyPortsThere},
      {"our NAT rewrites our port", false, true, false, natRewrites, natKeeps, kWhyPortsHere},
      {"nothing known: the attempt timed out", false, true, false, natKeeps, open, kWhyTimeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayReason(c.offHere, c.peerOffered, c.probeFailed, c.mine, c.theirs), c.want) << c.name;
  }
}

TEST(PunchToken, SixteenBytesPerSecretNeverTheSecretItself) {
  std::string a(32, 'a'), b(32, 'b');
  auto ta = PunchToken(a);
  ASSERT_EQ(ta.size(), 16u);
  EXPECT_EQ(ta, PunchToken(a));
  EXPECT_NE(ta, PunchToken(b));
  EXPECT_EQ(std::string(ta.begin(), ta.end()).find("aaaa"), std::string::npos);
}

TEST_F(SessionTest, HostFailsWhenDirectChannelNeverComes) {
  // The viewer claims p2p but the host's attempt never produces a channel: "direct link not ready".
  std::shared_ptr<Secure> host, viewer;
  std::tie(host, viewer) = securePair(io_.get_executor());
  auto link = fakeLink(io_.get_executor());
  // The accept stays pending, so the setup has no direct channel at the moment the viewer
  // announces one.
  link->hostSilent = true;
  DirectTransport direct;
  direct.open = [&](std::string) -> Task<Result<std::shared_ptr<DirectEndpoint>>> {
    co_return std::shared_ptr<DirectEndpoint>(std::make_shared<FakeEndpoint>(link, "192.0.2.1:4000"));
  };
  SetupLimits limits;
  limits.directReady = 200ms;
  Result<SetupResult> hr = Error("not run");
  runTask([&]() -> Task<void> {
    auto hostSide = [&]() -> Task<void> { hr = co_await hostSetup(host, nullptr, "", false, direct, limits); };
    auto scripted = [&]() -> Task<void> {
      co_await recvJSON(*viewer);  // accepted
      co_await recvJSON(*viewer);  // p2p
      co_await sendText(*viewer, R"({"t":"p2p","cands":["192.0.2.9:1"],"secret":"","p2p":false,"err":""})");
      // With p2p true the viewer says it has moved to the direct link. Falling back to the relay
      // would leave the two sides on different channels, so the host has to fail here.
      co_await sendText(*viewer, R"({"t":"transport","cands":null,"secret":"","p2p":true,"err":""})");
    };
    co_await (hostSide() && scripted());
  });
  ASSERT_FALSE(hr.has_value());
  EXPECT_EQ(hr.error().text(), "direct link not ready");
  // One close and not two: the viewer is a script that never opens an endpoint, so only the host's
  // is counted.
  EXPECT_EQ(link->closed, 1);
}

TEST(ProbeAddress, FromServerUrl) {
  EXPECT_EQ(ProbeAddress("ws://203.0.113.5:21118", 21118), "203.0.113.5:21118");
  EXPECT_EQ(ProbeAddress("wss://relay.example.org/x", 3478), "relay.example.org:3478");
  EXPECT_EQ(ProbeAddress("ws://[2001:db8::1]:21118", 9), "[2001:db8::1]:9");
  EXPECT_EQ(ProbeAddress("ws://127.0.0.1:21118", 0), "");
}

// ---------------------------------------------------------------------------------------------------
// Host session control protocol.

class HostSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    std::tie(host_, viewer_) = securePair(io_.get_executor());
    root_ = Context::Root(io_.get_executor());
    inputLog_ = std::make_shared<FakeInputLog>();
    HostSessionHooks hooks;
    hooks.hostname = [] { return std::string("desk-1"); };
    hooks.displays = [] {
      return std::vector<Display>{{0, "Display 1 (1920x1080)", 0, 0, 1920, 1080, true},
                                  {1, "Display 2 (1280x1024)", 1920, 0, 1280, 1024, false}};
    };
    // The factory holds its own reference to the log, so the fake input and the fixture write to
    // and read from the same record.
    auto log = inputLog_;
    hooks.input = std::make_shared<InputThread>(
        [log]() -> Result<std::unique_ptr<InputInjector>> { return NewFakeInput(log); });
    // The session is created but not started. Tests that need its loop call run themselves, while
    // the others pass messages straight to handleJSON.
    session_ = HostSession::newHostSession("abcdef0123456789", "203.0.113.7", "relay", host_, hooks, root_);
    session_->lang = "th";
    session_->onChat = [this](const ChatMsgIn& m) { chats_.push_back(m); };
  }
  std::vector<std::string> inputEvents() { return inputLog_->Strings(); }
  // Handles one message on the host and gives back what the viewer received within a short time.
  std::vector<json> exchange(const std::string& text) {
    std::vector<json> got;
    runTask([&]() -> Task<void> {
      std::string t = text;
      co_await session_->handleJSON(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
      while (true) {
        // Each receive gets a new 50 ms, so the loop ends after 50 ms without a message. That
        // timeout arrives as an error object and marks the end of the replies, which means that an
        // empty result also costs the full wait.
        auto j = co_await recvJSON(*viewer_, 50ms);
        if (j.contains("error")) break;
        got.push_back(j);
      }
    });
    return got;
  }
  std::shared_ptr<Secure> host_, viewer_;
  ContextPtr root_;
  std::shared_ptr<HostSession> session_;
  std::shared_ptr<FakeInputLog> inputLog_;
  std::vector<ChatMsgIn> chats_;
};

TEST_F(HostSessionTest, InfoComesFirstAndPingIsAnsweredExactly) {
  Spawn(io_.get_executor(), session_->run());
  json info;
  runTask([&]() -> Task<void> { info = co_await recvJSON(*viewer_); });
  EXPECT_EQ(info["t"], "info");
  EXPECT_EQ(info["os"], SystemName()) << "the host names its own system (\"linux\" or \"windows\")";
  EXPECT_EQ(info["version"], "4.6.1");
  EXPECT_EQ(info["hostname"], "desk-1");
  EXPECT_EQ(info["mode"], "relay");
  EXPECT_EQ(info["lang"], "th");
  ASSERT_EQ(info["displays"].size(), 2u);
  EXPECT_EQ(info["displays"][0]["primary"], true);

  std::string got;
  runTask([&]() -> Task<void> {
    co_await sendText(*viewer_, R"({"t":"Ping"})");
    co_await sendText(*viewer_, R"({"t":"pingg"})");
    co_await sendText(*viewer_, R"({"t":"ping"})");
    viewer_->Conn().SetReadDeadline(Clock::now() + 2s);
    auto m = co_await viewer_->Recv();
    got = m.has_value() ? std::string(AsText(m->payload)) : m.error().text();
  });
  EXPECT_EQ(got, R"({"t":"pong"})");
  session_->close();
  io_.run_for(50ms);
}

TEST_F(HostSessionTest, SettingsRules) {
  Spawn(io_.get_executor(), session_->run());
  runTask([&]() -> Task<void> { co_await recvJSON(*viewer_); });  // info

  // The rows build on each other, since one session handles them all and each expects the state
  // left by those before it. Quality 10 is raised to 60 and fps 0 keeps the earlier 45. With two
  // displays the indexes 2 and -1 change nothing. An ack counts up to 4294967295, the largest
  // 32-bit value, and one more is ignored. Messages that are refused leave qualGen alone.
  struct Case {
    const char* msg;
    int quality, fps, display, qualGen;
    uint32_t acked;
  } cases[] = {
      {R"({"t":"quality","quality":10,"fps":45})", 60, 45, 0, 1, 0},
      {R"({"t":"quality","quality":95,"fps":0})", 95, 45, 0, 2, 0},
      {R"({"t":"display","index":2})", 95, 45, 0, 2, 0},
      {R"({"t":"display","index":-1})", 95, 45, 0, 2, 0},
      {R"({"t":"display","index":1})", 95, 45, 1, 2, 0},
      {R"({"t":"ack","seq":-1})", 95, 45, 1, 2, 0},
      {R"({"t":"ack","seq":4294967295})", 95, 45, 1, 2, 4294967295u},
      {R"({"t":"ack","seq":4294967296})", 95, 45, 1, 2, 4294967295u},
      {R"({"t":"quality","quality":"80"})", 95, 45, 1, 2, 4294967295u},  // wrong type: undecodable
      {R"({"t":"quality","quality":50.5})", 95, 45, 1, 2, 4294967295u},
  };
  auto& st = *session_->stream;
  for (const auto& c : cases) {
    st.forceKey = false;
    exchange(c.msg);
    EXPECT_EQ(st.quality.load(), c.quality) << c.msg;
    EXPECT_EQ(st.maxFPS.load(), c.fps) << c.msg;
    EXPECT_EQ(st.display.load(), c.display) << c.msg;
    EXPECT_EQ(st.qualGen.load(), c.qualGen) << c.msg;
    EXPECT_EQ(st.acked.load(), c.acked) << c.msg;
  }
  // Cleared first, so that a true value below can only come from the refresh message.
  st.forceKey = false;
  exchange(R"({"t":"refresh"})");
  EXPECT_TRUE(st.forceKey.load());
  EXPECT_TRUE(st.wake.TryConsume());  // the acknowledgement nudged the stream loop
  exchange(R"({"t":"caps","h264":true})");
  bool cap = false;
  // Takes the value without waiting, so it must already be in the channel when exchange returns.
  // The flag starts as false to show that the true really came from the message.
  EXPECT_TRUE(st.caps.try_receive([&](boost::system::error_code, bool v) { cap = v; }));
  EXPECT_TRUE(cap);
  session_->close();
  io_.run_for(50ms);
}

TEST_F(HostSessionTest, HiddenScreenDropsInputOnly) {
  exchange(R"({"t":"m","a":"down","x":5,"y":5,"b":0})");
  exchange(R"({"t":"k","code":"KeyA","kc":65,"down":true})");
  // From here on the four kinds of input message must leave no event, while the ack and the chat
  // line still take effect. The two events recorded before the switch are what the count below
  // expects.
  session_->stream->hidden = true;
  for (const char* m : {R"({"t":"m","a":"up"})", R"({"t":"k","code":"KeyB"})", R"({"t":"text","text":"x"})",
                        R"({"t":"combo","keys":["ControlLeft","KeyC"]})"}) {
    exchange(m);
  }
  exchange(R"({"t":"ack","seq":9})");
  exchange(R"({"t":"chat","text":"hello"})");
  EXPECT_EQ(session_->stream->acked.load(), 9u);
  EXPECT_EQ(chats_.size(), 1u);
  auto events = inputEvents();
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the coordinates open.
  EXPECT_EQ(events[0].rfind("button 0 down", 0), 0u);  // left button on the primary display
  // The key code 65 of the message is 0x41 in the log.
  EXPECT_EQ(events[1], "key 0x41 down");
  session_->stream->hidden = false;
  exchange(R"({"t":"release"})");
  events = inputEvents();
  // Held key and button are let go (this session never ran, so it knows no display: the button goes
  // up where the pointer was placed, at the desktop origin).
  EXPECT_NE(std::find(events.begin(), events.end(), "key 0x41 up"), events.end()) << ::testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), events.end(), "button 0 up 0,0"), events.end()) << ::testing::PrintToString(events);
}

TEST_F(HostSessionTest, HostChatLineCarriesTheSessionLanguage) {
  // SendChat is a plain call and not awaited here. The receive below then drives the loop until
  // the line reaches the viewer.
  session_->SendChat("สวัสดี, how can I help?");
  json got;
  runTask([&]() -> Task<void> { got = co_await recvJSON(*viewer_); });
  EXPECT_EQ(got, (json{{"t", "chat"}, {"text", "สวัสดี, how can I help?"}, {"lang", "th"}})) << got.dump();
}

TEST_F(HostSessionTest, TextLimitAndChatRules) {
  exchange(json{{"t", "text"}, {"text", std::string(5000, 'a')}}.dump());
  // One character over the limit drops the whole text. It is not cut to 5000, since the log then
  // holds a single event.
  exchange(json{{"t", "text"}, {"text", std::string(5001, 'b')}}.dump());
  auto events = inputEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "text " + std::string(5000, 'a'));
  // Of these three lines the first is refused because its text is empty, even though it has a
  // translation. An empty translation counts as none. When both are present the translation
  // becomes the text and the words as sent move to orig.
  exchange(R"({"t":"chat","text":"","tr":"สวัสดี"})");
  exchange(R"({"t":"chat","text":"hello","tr":""})");
  exchange(R"({"t":"chat","text":"hello","tr":"สวัสดี"})");
  ASSERT_EQ(chats_.size(), 2u);
  EXPECT_EQ(chats_[0].from, "admin");
  EXPECT_EQ(chats_[0].text, "hello");
  EXPECT_EQ(chats_[1].text, "สวัสดี");
  EXPECT_EQ(chats_[1].orig, "hello");
  EXPECT_GT(chats_[1].time, 1700000000);
  // Lines over the host's own limit are refused, whether the words or the translation is long.
  exchange(json{{"t", "chat"}, {"text", std::string(kChatLineLimit, 'c')}}.dump());
  exchange(json{{"t", "chat"}, {"text", std::string(kChatLineLimit + 1, 'd')}}.dump());
  exchange(json{{"t", "chat"}, {"text", "hi"}, {"tr", std::string(kChatLineLimit + 1, 'e')}}.dump());
  ASSERT_EQ(chats_.size(), 3u);
  EXPECT_EQ(chats_[2].text, std::string(kChatLineLimit, 'c'));
  // Control messages over 64 KiB or nested deeper than 32 are dropped before they are parsed.
  EXPECT_TRUE(exchange(R"({"t":"ping","pad":")" + std::string(kControlJsonLimit, 'p') + "\"}").empty());
  // The 40 arrays sit inside the outer object, which makes 41 levels against the 32 allowed. The
  // text is well formed, so its depth is what gets it dropped.
  std::string deep = R"({"t":"ping","x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_TRUE(exchange(deep).empty());
  EXPECT_FALSE(exchange(R"({"t":"ping"})").empty()) << "the session goes on";
  // Types that are empty, too long or not JSON are dropped without an answer.
  EXPECT_TRUE(exchange(R"({"t":""})").empty());
  EXPECT_TRUE(exchange(R"({"t":"keyframeXX"})").empty());
  EXPECT_TRUE(exchange("not json").empty());
}

TEST_F(HostSessionTest, SilenceEndsSessionAndReleasesInput) {
  // The key goes down before run starts, so the session already holds it when the silence begins.
  exchange(R"({"t":"k","code":"ShiftLeft","kc":16,"down":true})");
  session_->recvTimeout = 150ms;
  std::string log;
  SetLogCapture(&log);
  bool ended = false;
  runTask([&]() -> Task<void> {
    // Nothing is sent by the viewer and nobody closes the session, so run has to return by itself
    // once the 150 ms have passed.
    co_await session_->run();
    ended = true;
  });
  SetLogCapture(nullptr);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(session_->ctx()->Done());
  // The log names the session by the first eight characters of its id, here "abcdef01" out of
  // "abcdef0123456789".
  EXPECT_NE(log.find("session abcdef01 ended: "), std::string::npos) << log;
  auto events = inputEvents();
  // Must stop the test when the list is empty, because calling back on an empty vector is
  // undefined.
  ASSERT_FALSE(events.empty());
  // The held Shift is let go when the session ends.
  EXPECT_EQ(events.back().rfind("key ", 0), 0u) << ::testing::PrintToString(events);
  EXPECT_NE(events.back().find(" up"), std::string::npos) << ::testing::PrintToString(events);
}

TEST_F(HostSessionTest, KickSendsByeFirstAndLogsNoEndLine) {
  std::string log;
  SetLogCapture(&log);
  std::vector<std::string> types;
  runTask([&]() -> Task<void> {
    auto run = [&]() -> Task<void> { co_await session_->run(); };
    auto viewerSide = [&]() -> Task<void> {
      types.push_back((co_await recvJSON(*viewer_))["t"]);  // info
      // Kick comes after the info message has been read, so run is known to be active and the bye
      // has to travel through a live session.
      session_->Kick();
      types.push_back((co_await recvJSON(*viewer_))["t"]);  // bye
      auto after = co_await recvJSON(*viewer_);
      // The third receive should fail because the link is closed. If another message came instead,
      // its type would be recorded and show up in the comparison.
      types.push_back(after.contains("error") ? "closed" : after["t"].get<std::string>());
    };
    co_await (run() && viewerSide());
  });
  SetLogCapture(nullptr);
  EXPECT_EQ(types, (std::vector<std::string>{"info", "bye", "closed"}));
  // A kicked session leaves out the line that the silent one in the test before writes when it
  // ends.
  EXPECT_EQ(log.find("ended:"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane
