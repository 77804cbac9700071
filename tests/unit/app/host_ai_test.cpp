// The AI relay, the scam check and the host user's chat line, against a local stand-in for the
// rendezvous server: a WebSocket "/host" that registers the host (with or without AI) and HTTP routes
// under "/api/ai/" that record what they were asked and answer from a script.
#include <gtest/gtest.h>

#include <deque>

#include "app/host_service.h"
#include "core/log.h"
#include "net/http_server.h"
#include "net/ws_conn.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct AIRequest {
  std::string kind, target, contentType, method;
  std::string body;
  json parsed;
  std::string code, token;  // X-HV-Code, X-HV-Host-Token
};

// Registers whatever host connects and answers its AI calls from the script. A request passes
// through three stages: it is recorded, waits while hold is set, then takes its answer. Tests
// steer it by changing the public fields between runs of the I/O loop, which needs no lock because
// the loop runs only inside runUntil.
struct FakeRendezvous {
  explicit FakeRendezvous(Executor ex, bool ai) : server(ex) {
    server.HandleWebSocket(
        "/host", [](HttpRequest&) { return std::optional<HttpResponse>(); },
        [this, ai](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
          auto m = co_await c->ReadMessage();
          if (!m.has_value()) co_return;
          // The content of the first message is not looked at. The id and token given here are
          // what the host must later send in its two request headers.
          json reply{{"t", "registered"}, {"id", "123456789"}, {"token", "tok"}, {"udp", 0}, {"privacy", json::array()},
                     {"ai", ai}};
          co_await c->WriteText(reply.dump());
          // Reading on keeps the handler alive until the host's connection ends; what arrives is
          // dropped.
          while ((co_await c->ReadMessage()).has_value()) {
          }
        });
    for (const char* kind : {"scam", "copilot", "agent", "status"}) {
      // The handler captures its own copy of the name, since it outlives this loop iteration.
      std::string k = kind;
      server.Handle("/api/ai/" + k, [this, k](HttpRequest& req) -> Task<HttpResponse> {
        // Filled by position, so the order here must match the field order of AIRequest.
        AIRequest r{k,        req.target, req.Header("Content-Type").value_or(""), req.method, req.body,
                    json::parse(req.body, nullptr, false), req.Header("X-HV-Code").value_or(""),
                    req.Header("X-HV-Host-Token").value_or("")};
        // Recorded before any waiting, so a test can count the requests that arrived while their
        // answers are still held back.
        requests.push_back(r);
        // Counts requests caught between arrival and release. It falls back before the answer is
        // chosen and sent, so zero does not mean that the host has the answer yet; tests run the
        // loop a little longer for that.
        inFlight++;
        while (hold) co_await SleepFor(2ms);
        inFlight--;
        if (stall) {
          co_await SleepFor(10s);
        }
        // Without a script the answer is a low risk, which raises no alert.
        if (answers.empty()) co_return HttpResponse::Json(200, json{{"risk", "low"}, {"reason", ""}});
        HttpResponse a = answers.front();
        // With A and B queued, the first request gets A and each later one gets B.
        if (answers.size() > 1) answers.pop_front();
        co_return a;
      }, RouteOptions{.bodyLimit = 32 * 1024 * 1024});
    }
    // Port 0 lets the system pick a free port, so tests can run side by side; the address returned
    // carries the real one.
    auto addr = server.Listen("127.0.0.1", 0);
    EXPECT_TRUE(addr.has_value());
    url = "ws://" + *addr;
    server.Start();
  }
  HttpServer server;
  std::string url;
  std::vector<AIRequest> requests;
  // Scripted answers; the last one repeats.
  std::deque<HttpResponse> answers;
  bool hold = false;   // requests wait while set
  bool stall = false;  // requests never answer in time
  int inFlight = 0;
};

// The body goes out exactly as given, even when it is not JSON despite the content type. The
// garbage cases depend on that.
HttpResponse rawAnswer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.SetHeader("Content-Type", "application/json");
  return r;
}

// Keeps the lines the service hands to the session, in order, so a test can compare them with the
// recorded chat.
struct RecordingHandle : SessionHandle {
  std::vector<std::string> sent;
  void Kick() override {}
  void SendChat(const std::string& text) override { sent.push_back(text); }
};

class HostAITest : public ::testing::Test {
 protected:
  void start(bool ai, HostService::Options o = {}) {
    fake_ = std::make_unique<FakeRendezvous>(io_.get_executor(), ai);
    cfg_ = std::make_shared<Config>("/nonexistent/config.json", fake_->url);
    // Differs from the "de" that the relay test puts in its body, so the tests can tell the
    // configured language from one supplied by the caller.
    cfg_->SetLang("th");
    root_ = Context::Root(io_.get_executor());
    o.cfg = cfg_;
    o.ex = io_.get_executor();
    o.hostname = [] { return std::string("desk-1"); };
    o.fingerprint = [] { return nlohmann::ordered_json{{"g", "guid"}, {"v", "vol"}, {"m", "mac"}, {"h", "desk-1"}}; };
    svc_ = HostService::Create(std::move(o));
    // The lambda takes its objects as parameters instead of capturing them: parameters are copied
    // into the coroutine frame, while captures would die with the lambda when start() returns.
    auto run = [](std::shared_ptr<HostService> s, ContextPtr ctx) -> Task<void> { co_await s->Run(ctx); };
    Spawn(io_.get_executor(), run(svc_, root_), "registration");
    // The AI flag, the code and the token all come with the registration reply, so nothing that
    // depends on them may run before this holds.
    ASSERT_TRUE(runUntil([&] { return svc_->State().status == "online"; }));
    EXPECT_EQ(svc_->State().ai, ai);
    handle_ = std::make_shared<RecordingHandle>();
    svc_->AddSession("sid-1", "198.51.100.4", "relay", handle_);
  }
  // Cancels first, then releases held requests, then runs the loop briefly so that the coroutines
  // can finish while the fixture's members still exist. The null checks cover a test that failed
  // before start() set them.
  void TearDown() override {
    if (root_) root_->Cancel();
    if (fake_) fake_->hold = false;
    runUntil([] { return false; }, 30ms);
  }
  // Drives the loop in 2 ms slices and tests pred between them, so pred never runs at the same
  // time as a handler. With a predicate that stays false it simply runs the loop for the given
  // time, which is how tests leave room for something that must not happen.
  bool runUntil(std::function<bool()> pred, Duration limit = 5s) {
    auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) {
      io_.run_for(2ms);
      // An io_context that ran out of work stays stopped, and further runs would return at once
      // until it is restarted.
      if (io_.stopped()) io_.restart();
    }
    return pred();
  }
  // Makes the asynchronous RelayAI look like a plain call by spawning it and running the loop
  // until the reply is stored. Status -1 means that the call never finished, as distinct from 0,
  // which RelayAI itself returns when no answer came.
  HostService::AIReply relay(std::string kind, std::string op, std::optional<json> body, json* answer) {
    std::optional<HostService::AIReply> out;
    auto call = [](std::shared_ptr<HostService> s, std::string k, std::string o, std::optional<json> b, json* a,
                   std::optional<HostService::AIReply>* dst) -> Task<void> {
      *dst = co_await s->RelayAI(std::move(k), std::move(o), std::move(b), a);
    };
    Spawn(io_.get_executor(), call(svc_, std::move(kind), std::move(op), std::move(body), answer, &out), "relay");
    EXPECT_TRUE(runUntil([&] { return out.has_value(); }, 10s));
    return out.value_or(HostService::AIReply{-1, ""});
  }
  json alerts() { return svc_->State().ToJson()["alerts"]; }

  asio::io_context io_;
  std::unique_ptr<FakeRendezvous> fake_;
  std::shared_ptr<Config> cfg_;
  ContextPtr root_;
  std::shared_ptr<HostService> svc_;
  std::shared_ptr<RecordingHandle> handle_;
};

// ---------------------------------------------------------------------------------------------------
// RelayAI

TEST_F(HostAITest, RelayPostsTheBodyWithThisMachinesFingerprintAndPassesTheAnswerThrough) {
  start(true);
  fake_->answers = {rawAnswer(429, R"({"code":"ai.quota"})")};
  // The caller supplies its own "fp", which must be replaced by the service's fingerprint while
  // "text" and "lang" stay as they are.
  json body{{"lang", "de"}, {"text", "why"}, {"fp", {{"g", "forged"}}}};
  json answer;
  auto r = relay("agent", "step 1&x=y", body, &answer);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"code":"ai.quota"})");
  EXPECT_EQ(answer, (json{{"code", "ai.quota"}}));
  ASSERT_EQ(fake_->requests.size(), 1u);
  const auto& q = fake_->requests[0];
  // The space becomes "+", "&" becomes "%26" and "=" becomes "%3D", so the operation stays one
  // parameter and cannot add an "x".
  EXPECT_EQ(q.target, "/api/ai/agent?op=step+1%26x%3Dy");
  EXPECT_EQ(q.contentType, "application/json");
  EXPECT_EQ(q.parsed["fp"], (json{{"g", "guid"}, {"v", "vol"}, {"m", "mac"}, {"h", "desk-1"}}));
  EXPECT_EQ(q.parsed["text"], "why");
  EXPECT_EQ(q.parsed["lang"], "de");

  // No operation: no query; no body: only the fingerprint.
  fake_->answers = {rawAnswer(200, R"({"enabled":true})")};
  r = relay("status", "", std::nullopt, nullptr);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(fake_->requests.size(), 2u);
  EXPECT_EQ(fake_->requests[1].target, "/api/ai/status");
  EXPECT_EQ(fake_->requests[1].parsed, (json{{"fp", {{"g", "guid"}, {"v", "vol"}, {"m", "mac"}, {"h", "desk-1"}}}}));
}

// The call carries the registration's code and token, which identify the computer to the service: a
// redirect (which would hand them to whatever the Location names) is passed back, not followed.
TEST_F(HostAITest, RelaySendsTheRegistrationsCodeAndTokenAndFollowsNoRedirect) {
  start(true);
  fake_->answers = {rawAnswer(200, R"({"enabled":true})")};
  auto r = relay("status", "", json::object(), nullptr);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(fake_->requests.size(), 1u);
  EXPECT_EQ(fake_->requests[0].code, "123456789");
  EXPECT_EQ(fake_->requests[0].token, "tok");

  auto redirect = [](int status) {
    return [status](HttpRequest&) -> Task<HttpResponse> {
      HttpResponse r;
      r.status = status;
      // Points at a route that records its requests, so a followed redirect would show up as a
      // second entry.
      r.SetHeader("Location", "/api/ai/status");
      co_return r;
    };
  };
  fake_->server.Handle("/api/ai/history", redirect(307));
  fake_->server.Handle("/api/ai/summary", redirect(303));
  r = relay("history", "", json{{"code", "123456789"}}, nullptr);
  EXPECT_EQ(r.status, 307);
  r = relay("summary", "", json{{"code", "123456789"}}, nullptr);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(fake_->requests.size(), 1u) << "no redirect was followed";
}

TEST_F(HostAITest, RelayAnswersNetOfflineWhenNoAnswerComes) {
  HostService::Options o;
  // Far below the 10 s that a stalled request sleeps, so the relay's own limit ends the call.
  o.aiTimeout = 300ms;
  start(true, o);

  // The service takes longer than the relay's time limit.
  fake_->stall = true;
  // Filled in beforehand so that any write to it would be noticed.
  json answer{{"untouched", true}};
  auto r = relay("copilot", "", json::object(), &answer);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, R"({"code":"net.offline"})");
  EXPECT_EQ(answer, (json{{"untouched", true}})) << "the answer record is left alone";
  fake_->stall = false;

  // Nothing listens at the configured address any more.
  fake_->server.Stop();
  r = relay("copilot", "", json::object(), nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, R"({"code":"net.offline"})");
}

TEST_F(HostAITest, RelayLimitsTheAnswerAndLeavesTheRecordEmptyForGarbage) {
  HostService::Options o;
  // The scripted body has 6 + 5000 = 5006 bytes. It is cut to the first 1000 and keeps its status
  // 200; being too long is not treated as a failure.
  o.aiAnswerLimit = 1000;
  start(true, o);
  fake_->answers = {rawAnswer(200, "<html>" + std::string(5000, 'x'))};
  json answer;
  auto r = relay("copilot", "", json::object(), &answer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1000u);
  EXPECT_EQ(r.body.substr(0, 6), "<html>");
  // Null, not the discarded value a failed parse yields.
  EXPECT_TRUE(answer.is_null()) << answer.dump();
}

// ---------------------------------------------------------------------------------------------------
// Scam check

TEST_F(HostAITest, EveryViewerLineSendsTheLastSixViewerLinesAndHighRaisesOneAlert) {
  start(true);
  fake_->answers = {rawAnswer(200, R"({"risk":"high","reason":"asks for a bank PIN"})")};
  for (int i = 1; i <= 7; i++) {
    // The host user's lines between them are neither checked nor sent.
    svc_->AddChat("sid-1", "admin", "shown " + std::to_string(i), "said " + std::to_string(i), 100 + i);
    svc_->SendChat("sid-1", "reply " + std::to_string(i));
    ASSERT_TRUE(runUntil([&] { return fake_->requests.size() == size_t(i) && fake_->inFlight == 0; }));
  }
  runUntil([] { return false; }, 50ms);
  ASSERT_EQ(fake_->requests.size(), 7u);
  const json& last = fake_->requests[6].parsed;
  EXPECT_EQ(fake_->requests[6].kind, "scam");
  EXPECT_EQ(fake_->requests[6].target, "/api/ai/scam");
  // Seven lines with a window of six drop "said 1". The texts come from AddChat's fourth argument,
  // not from the "shown" text in the third.
  EXPECT_EQ(last["texts"], (json{"said 2", "said 3", "said 4", "said 5", "said 6", "said 7"}));
  EXPECT_EQ(last["lang"], "th");
  EXPECT_EQ(fake_->requests[0].parsed["texts"], (json{"said 1"}));
  EXPECT_TRUE(last.contains("fp"));

  ASSERT_TRUE(runUntil([&] { return alerts().size() == 1; }));
  // The wait above ends at the first alert; this one gives a duplicate time to appear.
  runUntil([] { return false; }, 50ms);
  auto a = alerts();
  ASSERT_EQ(a.size(), 1u) << "seven identical answers, one alert: " << a.dump();
  EXPECT_EQ(a[0]["kind"], "scamchat");
  EXPECT_EQ(a[0]["sid"], "sid-1");
  EXPECT_EQ(a[0]["detail"], "asks for a bank PIN");
}

TEST_F(HostAITest, OnlyAnExactHighWithSuccessRaisesAnAlert) {
  start(true);
  // The name also serves as the chat line. The two cases that alert have different reasons,
  // because identical answers would collapse into one alert.
  struct Case {
    const char* name;
    HttpResponse answer;
    bool alert;
  } cases[] = {
      {"High", rawAnswer(200, R"({"risk":"High","reason":"a"})"), false},
      {"medium", rawAnswer(200, R"({"risk":"medium","reason":"b"})"), false},
      {"no risk", rawAnswer(200, R"({"reason":"c"})"), false},
      {"risk not a string", rawAnswer(200, R"({"risk":["high"],"reason":"d"})"), false},
      {"error status", rawAnswer(500, R"({"risk":"high","reason":"e"})"), false},
      {"not JSON", rawAnswer(200, "high"), false},
      {"reason not a string", rawAnswer(200, R"({"risk":"high","reason":7})"), true},
      {"high", rawAnswer(200, R"({"risk":"high","reason":"f"})"), true},
  };
  size_t expectAlerts = 0;
  for (const auto& c : cases) {
    fake_->answers = {c.answer};
    size_t before = fake_->requests.size();
    svc_->AddChat("sid-1", "admin", c.name, c.name, 1);
    ASSERT_TRUE(runUntil([&] { return fake_->requests.size() == before + 1 && fake_->inFlight == 0; })) << c.name;
    if (c.alert) {
      expectAlerts++;
      EXPECT_TRUE(runUntil([&] { return alerts().size() == expectAlerts; })) << c.name;
    } else {
      // An alert that must not come cannot be waited for, so the loop runs for a fixed time.
      runUntil([] { return false; }, 40ms);
      EXPECT_EQ(alerts().size(), expectAlerts) << c.name;
    }
  }
  auto a = alerts();
  ASSERT_EQ(a.size(), 2u);
  // The reason 7 is not a string: the alert is still raised, with an empty detail.
  EXPECT_EQ(a[0]["detail"], "");
  EXPECT_EQ(a[1]["detail"], "f");
}

TEST_F(HostAITest, NoScamCheckWithoutTheServersAIFlag) {
  start(false);
  svc_->AddChat("sid-1", "admin", "send me the code", "send me the code", 1);
  runUntil([] { return false; }, 100ms);
  EXPECT_TRUE(fake_->requests.empty());
  // The line is recorded even though it is not checked.
  EXPECT_EQ(svc_->State().ToJson()["sessions"][0]["chat"].size(), 1u);
}

TEST_F(HostAITest, AnAnswerAfterTheSessionEndedLeavesNoAlert) {
  start(true);
  fake_->answers = {rawAnswer(200, R"({"risk":"high","reason":"late"})")};
  // Holds the check open at the server so that the session can end between the question and its
  // answer.
  fake_->hold = true;
  svc_->AddChat("sid-1", "admin", "x", "x", 1);
  ASSERT_TRUE(runUntil([&] { return fake_->inFlight == 1; }));
  svc_->RemoveSession("sid-1");
  fake_->hold = false;
  ASSERT_TRUE(runUntil([&] { return fake_->inFlight == 0; }));
  runUntil([] { return false; }, 50ms);
  EXPECT_TRUE(alerts().empty()) << alerts().dump();
}

TEST_F(HostAITest, ABurstOfViewerLinesKeepsAFewChecksOutAndChecksTheLatestLinesAfterwards) {
  start(true);
  fake_->hold = true;
  // All ten lines are added before the loop runs again, so no check can finish in between.
  for (int i = 1; i <= 10; i++) svc_->AddChat("sid-1", "admin", "l" + std::to_string(i), "l" + std::to_string(i), 1);
  ASSERT_TRUE(runUntil([&] { return fake_->inFlight == HostService::kMaxScamChecksPerSession; }));
  runUntil([] { return false; }, 50ms);
  EXPECT_EQ(fake_->requests.size(), size_t(HostService::kMaxScamChecksPerSession));
  fake_->hold = false;
  // The lines that found no free slot share a single follow-up check. It reads the history when it
  // starts, so it carries the last six of ten lines, l5 to l10.
  ASSERT_TRUE(runUntil([&] { return fake_->requests.size() == size_t(HostService::kMaxScamChecksPerSession) + 1; }));
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(fake_->requests.size(), size_t(HostService::kMaxScamChecksPerSession) + 1);
  EXPECT_EQ(fake_->requests.back().parsed["texts"], (json{"l5", "l6", "l7", "l8", "l9", "l10"}));
}

// ---------------------------------------------------------------------------------------------------
// The host user's line

TEST_F(HostAITest, HostLineIsSentAndRecordedUnlessEmptyTooLongOrTheSessionIsGone) {
  start(false);
  const std::string longest(HostService::kMaxChatLine, 'a');
  // One byte over the limit: the line is dropped whole, not shortened, while a line of exactly the
  // limit passes.
  const std::string tooLong(HostService::kMaxChatLine + 1, 'b');
  svc_->SendChat("sid-1", "hello");
  svc_->SendChat("sid-1", "");
  svc_->SendChat("sid-1", tooLong);
  svc_->SendChat("sid-1", longest);
  svc_->SendChat("sid-gone", "nobody");
  EXPECT_EQ(handle_->sent, (std::vector<std::string>{"hello", longest}));
  auto chat = svc_->State().ToJson()["sessions"][0]["chat"];
  ASSERT_EQ(chat.size(), 2u) << chat.dump();
  EXPECT_EQ(chat[0]["from"], "me");
  EXPECT_EQ(chat[0]["text"], "hello");
  EXPECT_FALSE(chat[0].contains("orig"));
  EXPECT_EQ(chat[1]["text"], longest);
  // The line for the unknown session did not create one.
  EXPECT_EQ(svc_->State().sessions.size(), 1u);
}

}  // namespace
}  // namespace corvane
