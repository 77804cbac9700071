/*
 * Checks how the host service registers and reconnects, what its state snapshots contain, and how
 * it handles sessions, chat history and requests for the user's consent. Tests of the connection
 * spawn Run and let it talk to a scripted registration server or to an address that refuses it,
 * with the clock's sleep replaced so that long waits cost no time. The others create the service
 * without running it and call its methods directly. Everything shares one I/O loop in the test's
 * thread, so coroutines advance only inside runUntil, and a test that starts Run has to cancel the
 * root context to end it.
 */
#include "app/host_service.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/log.h"

#include "net/http_server.h"
#include "net/ws_conn.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A registration server for one test: records every "hello", answers with scripted replies, and can
// push messages to the connected host or drop it.
struct FakeRegistrar {
  explicit FakeRegistrar(Executor ex) : server(ex) {
    defaultReply = json{{"t", "registered"}, {"id", "123456789"}, {"token", "tok-1"},
                        {"udp", 21118},      {"privacy", {"bank"}}, {"ai", false}};
    server.HandleWebSocket(
        "/host", [](HttpRequest&) { return std::optional<HttpResponse>(); },
        [this](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
          // The newest connection replaces the former one, so a test pushes to, or closes,
          // whichever host connected last.
          conn = c;
          auto m = co_await c->ReadMessage();
          if (!m.has_value()) co_return;
          hellos.push_back(json::parse(m->data.begin(), m->data.end()));
          // Each hello uses up one scripted reply; once they are gone, the default registration is
          // sent again.
          json reply = replies.empty() ? defaultReply : replies.front();
          if (!replies.empty()) replies.pop_front();
          if (reply.is_null()) co_return;  // say nothing
          co_await c->WriteText(reply.dump());
          // Keeps the handler alive until the connection ends. Messages pushed by a test go out
          // through conn, independently of this loop.
          while (true) {
            auto r = co_await c->ReadMessage();
            if (!r.has_value()) break;
          }
        });
    auto addr = server.Listen("127.0.0.1", 0);
    EXPECT_TRUE(addr.has_value());
    url = "ws://" + *addr;
    server.Start();
  }
  HttpServer server;
  std::string url;
  std::vector<json> hellos;
  std::deque<json> replies;
  json defaultReply;
  std::shared_ptr<WsConn> conn;
};

// Holds the loop, the config and the root context. Unlike the service itself, these exist before
// the test body starts, because each test builds its service with its own options.
class HostServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing is expected to listen on this port, so connection attempts fail quickly. Tests that
    // need a server call SetServer before they spawn Run.
    cfg_ = std::make_shared<Config>("/nonexistent/config.json", "ws://127.0.0.1:1");
    root_ = Context::Root(io_.get_executor());
  }
  // Replaces cfg, ex, hostname and fingerprint and leaves the rest of the caller's options alone.
  // It only creates the service; no connection is attempted until a test spawns Run.
  std::shared_ptr<HostService> make(HostService::Options o) {
    o.cfg = cfg_;
    o.ex = io_.get_executor();
    o.hostname = [] { return std::string("desk-1"); };
    o.fingerprint = [] { return nlohmann::ordered_json{{"g", "x"}}; };
    return HostService::Create(std::move(o));
  }
  // Runs the I/O loop until pred holds or the time runs out.
  bool runUntil(std::function<bool()> pred, Duration limit = 5s) {
    auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) {
      io_.run_for(5ms);
      // The context stops when it has no work left and would return at once from every later run,
      // turning this into a busy loop that never handles new work.
      if (io_.stopped()) io_.restart();
    }
    return pred();
  }
  asio::io_context io_;
  std::shared_ptr<Config> cfg_;
  ContextPtr root_;
};

TEST_F(HostServiceTest, BackoffScheduleDoublesToThirtyTwo) {
  std::vector<long> waits;
  HostService::Options o;
  // Starts from the real clock so that only the replaced functions differ.
  o.clock = RealHostClock();
  // Records the wait and returns at once: the eight waits add up to 127 s, but the test does not
  // spend them.
  o.clock.sleep = [&](Duration d, ContextPtr) -> Task<Status> {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // Run would retry forever, so the eighth wait ends it. By then the delay has stayed at 32
    // three times, which proves the cap.
    if (waits.size() == 8) root_->Cancel();
    co_return Ok();
  };
  auto svc = make(o);
  Spawn(io_.get_executor(), svc->Run(root_));
  ASSERT_TRUE(runUntil([&] { return root_->Done(); }, 20s));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32}));
  EXPECT_EQ(svc->State().status, "offline");
  EXPECT_EQ(svc->State().statusMsg, "cannot reach the server");
}

TEST_F(HostServiceTest, ReconnectSignalRestartsAtOnceAndLongConnectionResetsDelay) {
  std::vector<long> waits;
  // Declared before the options because the sleep function refers to it; it is set by make()
  // below, before Run can call that function.
  std::shared_ptr<HostService> svc;
  Clock::time_point fakeNow = Clock::now();
  int calls = 0;
  HostService::Options o;
  o.clock = RealHostClock();
  // Each attempt "lasts" 1 s, except the fourth, which lasts 31 s (two clock reads per attempt).
  o.clock.steadyNow = [&] {
    // The fourth attempt makes reads 7 and 8. Adding 31 s at read 8 therefore stretches that
    // attempt alone.
    calls++;
    fakeNow += (calls == 8) ? 31s : 1s;
    return fakeNow;
  };
  o.clock.sleep = [&](Duration d, ContextPtr ctx) -> Task<Status> {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    if (waits.size() == 2) {
      // A reconnect request during the wait ends it at once.
      svc->forceReconnect();
      co_return co_await SleepFor(10s, ctx);
    }
    if (waits.size() == 6) root_->Cancel();
    co_return Ok();
  };
  svc = make(o);
  Spawn(io_.get_executor(), svc->Run(root_));
  ASSERT_TRUE(runUntil([&] { return root_->Done(); }, 20s));
  // 1, 2 (cut short by the signal: the delay restarts, 1 doubled to 2), 2, then the 31 s connection
  // resets to 1, then 2, 4.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 2, 1, 2, 4}));
}

TEST_F(HostServiceTest, RegistersKeepsCodeAcrossReconnectsAndNewCodeDropsIt) {
  FakeRegistrar reg(io_.get_executor());
  cfg_->SetServer(reg.url);
  std::vector<IncomingSession> incoming;
  HostService::Options o;
  o.acceptSession = [&](std::shared_ptr<HostService>, IncomingSession in) { incoming.push_back(in); };
  o.clock = RealHostClock();
  // A real but short wait that still obeys its context, so that reconnects happen quickly and a
  // cancel can end it.
  o.clock.sleep = [](Duration, ContextPtr ctx) -> Task<Status> { co_return co_await SleepFor(10ms, ctx); };
  auto svc = make(o);
  Spawn(io_.get_executor(), svc->Run(root_));

  ASSERT_TRUE(runUntil([&] { return svc->State().status == "online"; }));
  ASSERT_EQ(reg.hellos.size(), 1u);
  EXPECT_EQ(reg.hellos[0]["t"], "hello");
  // A host that has never registered sends both fields, but empty.
  EXPECT_EQ(reg.hellos[0]["id"], "");
  EXPECT_EQ(reg.hellos[0]["token"], "");
  EXPECT_EQ(reg.hellos[0]["fp"]["g"], "x");
  auto st = svc->State();
  EXPECT_EQ(st.code, "123456789");
  EXPECT_EQ(st.statusMsg, "ready");
  EXPECT_EQ(svc->UdpPort(), 21118);
  EXPECT_EQ(svc->Privacy(), std::vector<std::string>{"bank"});

  // "incoming": privacy absent, present-and-empty, garbage skipped.
  auto push = [&](std::string text) -> Task<void> { co_await reg.conn->WriteText(text); };
  Spawn(io_.get_executor(), push(R"({"t":"incoming","sid":"s1","from":"203.0.113.9"})"));
  Spawn(io_.get_executor(), push("not json"));
  ASSERT_TRUE(runUntil([&] { return incoming.size() == 1; }));
  // This notice still arriving after the garbage shows that a message that cannot be parsed does
  // not end the connection.
  Spawn(io_.get_executor(), push(R"({"t":"incoming","sid":"s2","from":"x","privacy":[]})"));
  ASSERT_TRUE(runUntil([&] { return incoming.size() == 2; }));
  EXPECT_EQ(incoming[0].sid, "s1");
  EXPECT_EQ(incoming[0].from, "203.0.113.9");
  EXPECT_EQ(incoming[0].code, "123456789") << "the code the notice was meant for travels with it";
  EXPECT_EQ(incoming[0].server, reg.url);
  // No "privacy" in the notice leaves the optional unset, while an empty list gives a set but
  // empty one. Code reading it must keep the two apart.
  EXPECT_FALSE(incoming[0].privacy.has_value());
  ASSERT_TRUE(incoming[1].privacy.has_value());
  EXPECT_TRUE(incoming[1].privacy->empty());

  // The server drops the host: offline, the snapshot has no code, the next hello carries code and token.
  reg.conn->Close();
  ASSERT_TRUE(runUntil([&] { return reg.hellos.size() == 2; }));
  EXPECT_EQ(reg.hellos[1]["id"], "123456789");
  EXPECT_EQ(reg.hellos[1]["token"], "tok-1");
  ASSERT_TRUE(runUntil([&] { return svc->State().status == "online"; }));

  // Queued before NewCode, since the hello it triggers takes the first scripted reply.
  reg.replies.push_back(json{{"t", "registered"}, {"id", "987654321"}, {"token", "tok-2"}});
  svc->NewCode();
  ASSERT_TRUE(runUntil([&] { return reg.hellos.size() == 3 && svc->State().code == "987654321"; }));
  EXPECT_EQ(reg.hellos[2]["id"], "");
  EXPECT_EQ(reg.hellos[2]["token"], "");
  // The registration server is a local that dies before the fixture does, so Run is cancelled and
  // given time to finish while the server still exists.
  root_->Cancel();
  runUntil([] { return false; }, 50ms);
}

TEST_F(HostServiceTest, UnexpectedOrMissingFirstReplyEndsTheConnection) {
  FakeRegistrar reg(io_.get_executor());
  cfg_->SetServer(reg.url);
  reg.replies.push_back(json{{"t", "error"}, {"err", "go away"}});
  reg.replies.push_back(nullptr);  // silence: the short first-reply deadline fires
  std::string log;
  // The capture writes into a local string, so it must be switched off before that string goes out
  // of scope.
  SetLogCapture(&log);
  HostService::Options o;
  o.firstReplyTimeout = 100ms;
  o.clock = RealHostClock();
  o.clock.sleep = [](Duration, ContextPtr ctx) -> Task<Status> { co_return co_await SleepFor(5ms, ctx); };
  auto svc = make(o);
  Spawn(io_.get_executor(), svc->Run(root_));
  ASSERT_TRUE(runUntil([&] { return svc->State().status == "online"; }));
  SetLogCapture(nullptr);
  EXPECT_NE(log.find("host control: unexpected reply from server"), std::string::npos) << log;
  // One hello met the error, one the silence, and the third got the default registration.
  EXPECT_EQ(reg.hellos.size(), 3u);
  root_->Cancel();
  runUntil([] { return false; }, 50ms);
}

TEST_F(HostServiceTest, SnapshotRules) {
  // Run is never spawned here, so the snapshot shows the state a new service starts with.
  auto svc = make({});
  auto j = svc->State().ToJson();
  // rfind with position 0 can match only at the very start, which makes this a prefix test: the
  // order of the keys is fixed, while further fields may follow.
  EXPECT_EQ(j.dump().rfind(R"({"t":"state","status":"connecting","statusMsg":"","code":"","sessions":[],"requests":[],"alerts":[],"ai":false,"requireAccept":false,"disableP2P":false,"lang":"","version":"4.6.1","hostname":"desk-1"})", 0), 0u)
      << j.dump();
  EXPECT_FALSE(j.contains("update"));
  EXPECT_FALSE(j.contains("desktopNote"));
  {
    // The note appears in the snapshot only when the option supplies one.
    HostService::Options withNote;
    withNote.desktopNote = [] { return std::string("host.desktopUnsupported"); };
    EXPECT_EQ(make(withNote)->State().ToJson()["desktopNote"], "host.desktopUnsupported");
  }
  svc->SetLang("abcdefghijklm");  // 13 bytes: ignored
  EXPECT_EQ(svc->State().lang, "");
  svc->SetLang("th");
  EXPECT_EQ(svc->State().lang, "th");  // the save fails (no such folder) but the value stays
  struct NoopSession : SessionHandle {
    int kicks = 0;
    void Kick() override { kicks++; }
  };
  auto h = std::make_shared<NoopSession>();
  svc->AddSession("sid-1", "198.51.100.4", "relay", h);
  auto s = svc->State();
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions[0].mode, "relay");
  EXPECT_TRUE(s.ToJson()["sessions"][0]["chat"].is_null());
  // An unknown id is ignored: the count below stays at the one kick meant for "sid-1".
  svc->Kick("nope");
  svc->Kick("sid-1");
  EXPECT_EQ(h->kicks, 1);
  svc->RemoveSession("sid-1");
  EXPECT_TRUE(svc->State().sessions.empty());
}

TEST_F(HostServiceTest, SecurityCodeIsAbsentUntilComputedAndCodesDifferEndsTheSession) {
  auto svc = make({});
  struct Counting : SessionHandle {
    int kicks = 0;
    void Kick() override { kicks++; }
  };
  auto early = std::make_shared<Counting>();
  auto late = std::make_shared<Counting>();
  // A code computed before the session entered the table comes with AddSession.
  svc->AddSession("sid-early", "198.51.100.4", "relay", early, "", "482119377512");
  svc->AddSession("sid-late", "198.51.100.5", "p2p", late);
  // Looks the session up by id rather than by position, in a fresh snapshot each time, and gives a
  // null value when it is not there.
  auto entry = [&](const std::string& sid) {
    // Kept in a local so that the entries the loop refers to stay alive.
    const auto state = svc->State().ToJson();
    for (const auto& e : state["sessions"]) {
      if (e["sid"] == sid) return e;
    }
    return nlohmann::ordered_json();
  };
  EXPECT_EQ(entry("sid-early")["securityCode"], "482119377512");
  EXPECT_FALSE(entry("sid-late").contains("securityCode")) << entry("sid-late").dump();
  // Subscribing after both sessions were added leaves their snapshots out of the count.
  // Subscribing queues nothing by itself, as the total of one below shows.
  auto [q, cancel] = svc->Subscribe();
  svc->SetSecurityCode("sid-late", "100091917777");
  svc->SetSecurityCode("sid-gone", "100091917777");  // a session that ended meanwhile: nothing
  EXPECT_EQ(entry("sid-late")["securityCode"], "100091917777");
  int pushed = 0;
  // Takes what is queued without waiting and stops when the queue is empty, so the I/O loop need
  // not run.
  while (q->try_receive([&](boost::system::error_code, HostState) { pushed++; })) {
  }
  EXPECT_EQ(pushed, 1);
  cancel();

  std::string log;
  SetLogCapture(&log);
  svc->CodesDiffer("sid-gone");
  svc->CodesDiffer("sid-late");
  SetLogCapture(nullptr);
  EXPECT_EQ(late->kicks, 1);
  EXPECT_EQ(early->kicks, 0);
  EXPECT_NE(log.find("session sid-late: the host user reported that the security codes differ"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("100091917777"), std::string::npos) << "the code itself is never logged";
  // Reporting a session that is already gone leaves no trace in the log either.
  EXPECT_EQ(log.find("sid-gone"), std::string::npos) << log;
}

TEST_F(HostServiceTest, ChatHistoryIsBoundedInLinesAndBytes) {
  auto svc = make({});
  struct NoopHandle : SessionHandle {
    void Kick() override {}
  };
  auto h = std::make_shared<NoopHandle>();
  svc->AddSession("sid-1", "198.51.100.4", "relay", h);
  auto chat = [&] { return svc->State().ToJson()["sessions"][0]["chat"]; };
  for (int i = 0; i < 150; i++) svc->AddChat("sid-1", "admin", "line " + std::to_string(i), "", 1);
  ASSERT_EQ(chat().size(), HostService::kChatHistoryLines);
  EXPECT_EQ(chat()[0]["text"], "line 50");
  // Long lines: the oldest go until the text fits, whatever the line count.
  const std::string big(4000, 'x');
  // Text and original together come to 8000 bytes a line, so here the byte limit takes effect
  // before the line limit.
  for (int i = 0; i < 100; i++) svc->AddChat("sid-1", "admin", big, big, 2);
  auto list = chat();
  size_t bytes = 0;
  // A line without "orig" counts only its text.
  for (const auto& e : list) bytes += e["text"].get<std::string>().size() + e.value("orig", std::string()).size();
  EXPECT_LE(bytes, HostService::kChatHistoryBytes);
  // One entry holds at most 8000 bytes, so dropping one at a time until the text fits leaves less
  // than that unused.
  EXPECT_GT(bytes, HostService::kChatHistoryBytes - 8000) << "no more dropped than needed";
  EXPECT_EQ(list.back()["text"], big);
  svc->RemoveSession("sid-1");
}

TEST_F(HostServiceTest, SlowSubscriberGetsAtMostEight) {
  auto svc = make({});
  auto [q, cancel] = svc->Subscribe();
  // Nothing reads the queue during the loop, so it fills up after eight snapshots.
  for (int i = 0; i < 20; i++) svc->setStatus("connecting", "n" + std::to_string(i));
  int got = 0;
  std::string last;
  while (q->try_receive([&](boost::system::error_code, HostState s) {
    got++;
    last = s.statusMsg;
  })) {
  }
  EXPECT_EQ(got, 8);
  // n0 to n7 were kept: a full queue refuses the newer snapshots instead of pushing out the older
  // ones. A slow reader can therefore end on an outdated state.
  EXPECT_EQ(last, "n7");
  cancel();
  svc->setStatus("online", "ready");
  // After cancel the queue gets no more snapshots, even though it now has room.
  EXPECT_FALSE(q->try_receive([](boost::system::error_code, HostState) {}));
}

TEST_F(HostServiceTest, AnswersFirstWinsAndLateAnswerIgnored) {
  HostService::Options o;
  o.askTimeout = 200ms;
  auto svc = make(o);
  std::optional<AskAnswer> result;
  // Used three times and captures by reference, so it has to stay a named local for as long as its
  // coroutines run.
  auto ask = [&]() -> Task<void> { result = co_await svc->askUser("203.0.113.7"); };
  Spawn(io_.get_executor(), ask());
  ASSERT_TRUE(runUntil([&] { return svc->State().requests.size() == 1; }));
  auto req = svc->State().requests[0];
  EXPECT_EQ(req.rid.size(), 16u);
  EXPECT_EQ(req.peer, "203.0.113.7");
  // Subscribed only now, so the snapshot that announced the request is not counted and only those
  // caused by answers are.
  auto [q, cancel] = svc->Subscribe();
  svc->Answer(req.rid, true);
  svc->Answer(req.rid, false);  // second answer: no effect, no snapshot
  int snaps = 0;
  while (q->try_receive([&](boost::system::error_code, HostState) { snaps++; })) {
  }
  EXPECT_EQ(snaps, 1);
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  // The second answer said no, yet the first one stands.
  EXPECT_EQ(*result, AskAnswer::kAllowed);
  EXPECT_TRUE(svc->State().requests.empty());

  // A "no" is a decline.
  result.reset();
  Spawn(io_.get_executor(), ask());
  ASSERT_TRUE(runUntil([&] { return svc->State().requests.size() == 1; }));
  svc->Answer(svc->State().requests[0].rid, false);
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, AskAnswer::kDeclined);

  // No answer within the time limit: timed out, not declined; a late answer changes nothing.
  result.reset();
  Spawn(io_.get_executor(), ask());
  ASSERT_TRUE(runUntil([&] { return svc->State().requests.size() == 1; }));
  // Saved now because the request leaves the state when its time runs out, and the late answer
  // needs its id.
  std::string rid = svc->State().requests[0].rid;
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, AskAnswer::kTimedOut);
  svc->Answer(rid, true);
  EXPECT_TRUE(svc->State().requests.empty());
  cancel();
}

}  // namespace
}  // namespace corvane
