// The viewer's connection loop and bridge against a scripted stand-in for the rendezvous server with a
// real host handshake and setup behind it: the quiet reconnect schedule and window (with a fake clock),
// and host messages the page must survive.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "app/setup.h"
#include "app/viewer.h"
#include "core/log.h"
#include "net/http_server.h"
#include "net/ws_conn.h"
#include "platform/fake/fake_clipboard.h"
#include "proto/handshake.h"
#include "proto/mem_conn.h"
#include "proto/security_code.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCode = "123456789";

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What the stand-in answers to one /connect.
enum class Answer {
  kHost,
  kNotFound,
  kBadRequest,
  kHostClosed,   // the server knows the host closed the program
  kHostDeclines, // the host's user declines the connection
};

// Once the session is set up, the host side runs this; when it returns the link drops.
using HostBody = std::function<Task<void>(std::shared_ptr<Secure>)>;

struct Rendezvous {
  explicit Rendezvous(Executor ex) : server(ex) {
    server.HandleWebSocket(
        "/connect", [](HttpRequest&) { return std::optional<HttpResponse>(); },
        [this](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> { co_await serve(c); });
    auto a = server.Listen("127.0.0.1", 0);
    EXPECT_TRUE(a.has_value());
    url = "ws://" + *a;
    server.Start();
  }
  ~Rendezvous() { server.Stop(); }

  Answer next() {
    std::lock_guard<std::mutex> lock(mu);
    connects++;
    if (script.empty()) return fallback;
    Answer a = script.front();
    script.pop_front();
    return a;
  }

  Task<void> serve(std::shared_ptr<WsConn> c) {
    Answer a = next();
    if (a == Answer::kNotFound) {
      co_await c->WriteText(R"({"t":"error","code":"conn.notFound"})");
      c->Close();
      co_return;
    }
    if (a == Answer::kBadRequest) {
      co_await c->WriteText(R"({"t":"error","code":"conn.badRequest"})");
      c->Close();
      co_return;
    }
    if (a == Answer::kHostClosed) {
      co_await c->WriteText(R"({"t":"error","code":"conn.hostClosed"})");
      c->Close();
      co_return;
    }
    co_await c->WriteText(R"({"t":"ready","udp":0})");
    auto hs = HostHandshake(c, kCode, nullptr, nullptr);
    auto sec = co_await std::move(hs);
    if (!sec.has_value()) {
      c->Close();
      co_return;
    }
    DirectTransport none;
    AskFn ask;
    if (a == Answer::kHostDeclines) ask = []() -> Task<AskAnswer> { co_return AskAnswer::kDeclined; };
    auto st = hostSetup(*sec, ask, "", true, none);
    auto setup = co_await std::move(st);
    if (setup.has_value() && body) {
      auto b = body(setup->sec);
      co_await std::move(b);
    }
    c->Close();
  }

  HttpServer server;
  std::string url;
  std::mutex mu;
  std::deque<Answer> script;
  Answer fallback = Answer::kNotFound;
  int connects = 0;
  HostBody body;
};

// A fake clock that only sleeping moves; every sleep is recorded.
struct FakeTime {
  std::mutex mu;
  Clock::time_point now = Clock::now();
  std::vector<int> sleeps;  // seconds
  // Called before each sleep returns (under no lock), with the number of sleeps so far.
  std::function<void(size_t)> onSleep;
};

Task<Status> fakeSleep(std::shared_ptr<FakeTime> t, Duration d) {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(t->mu);
    t->now += d;
    t->sleeps.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    n = t->sleeps.size();
  }
  if (t->onSleep) t->onSleep(n);
  co_return Ok();
}

// The page end: every text message the viewer writes, collected until the viewer closes it.
struct Page {
  std::mutex mu;
  std::atomic<bool> closed{false};
  std::vector<std::string> texts;
  std::vector<Bytes> binaries;

  std::vector<json> statuses() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<json> out;
    for (const auto& t : texts) {
      auto j = json::parse(t, nullptr, false);
      if (j.is_object() && j.value("t", "") == "status") out.push_back(j);
    }
    return out;
  }
  bool sawText(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(texts.begin(), texts.end(), s) != texts.end();
  }
};

Task<void> collect(std::shared_ptr<MsgConn> conn, std::shared_ptr<Page> page) {
  while (true) {
    auto m = co_await conn->ReadMessage();
    if (!m.has_value()) {
      page->closed = true;
      co_return;
    }
    std::lock_guard<std::mutex> lock(page->mu);
    if (m->type == MsgType::kText) page->texts.emplace_back(m->data.begin(), m->data.end());
    else page->binaries.push_back(m->data);
  }
}

class ViewerLoopTest : public ::testing::Test {
 protected:
  Executor ex() { return io_.executor(); }

  // Runs the viewer against the stand-in with the fake clock until it ends; the page end is read
  // throughout. Returns whether it ended within the limit.
  bool runViewerToEnd() {
    auto cfg = std::make_shared<Config>("/nonexistent/config.json", rdv_.url);
    ViewerOptions opts;
    auto t = time_;
    opts.now = [t] {
      std::lock_guard<std::mutex> lock(t->mu);
      return t->now;
    };
    opts.sleep = [t](Duration d, ContextPtr) { return fakeSleep(t, d); };
    opts.setupLimits.transport = 5s;
    opts.clipboard = clipboard_;
    opts.hostSilence = hostSilence_;
    opts.pingEvery = pingEvery_;
    auto [viewerEnd, pageEnd] = NewMemConnPair(ex());
    if (pageScript_) Spawn(ex(), pageScript_(pageEnd), "page script");
    auto task = runAll(viewerEnd, pageEnd, page_, rdv_.url, cfg, std::move(opts), Context::Root(ex()));
    return RunSync(ex(), std::move(task));
  }

  // The viewer under a deadline (its context cancelled when it passes), then the page end drained.
  static Task<bool> runAll(std::shared_ptr<MsgConn> v, std::shared_ptr<MsgConn> p, std::shared_ptr<Page> pg,
                           std::string url, std::shared_ptr<Config> c, ViewerOptions o, ContextPtr root) {
    Spawn(root->executor(), collect(p, pg), "page collector");
    auto viewer = viewerStatus(runViewer(v, url, kCode, c, std::move(o), root));
    auto done = co_await WithDeadline<void>(60s, std::move(viewer));
    root->Cancel();
    for (int i = 0; i < 500 && !pg->closed; i++) co_await SleepFor(10ms);
    co_return done.has_value();
  }
  static Task<Status> viewerStatus(Task<void> t) {
    co_await std::move(t);
    co_return Ok();
  }

  IoThread io_;
  Rendezvous rdv_{io_.executor()};
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::shared_ptr<Page> page_ = std::make_shared<Page>();
  std::shared_ptr<ClipboardThread> clipboard_;  // null: the viewer runs without clipboard sync
  Duration hostSilence_ = 15s;
  // Runs beside the viewer with the page end, to write what a page would (the collector reads it).
  std::function<Task<void>(std::shared_ptr<MsgConn>)> pageScript_;
  Duration pingEvery_ = 5s;
};

// The host drops the link after a short while (the session body returns).
HostBody dropAfter(Duration d) {
  return [d](std::shared_ptr<Secure> sec) -> Task<void> {
    co_await SleepFor(d);
    (void)sec->Close();
  };
}

TEST_F(ViewerLoopTest, QuietRetriesOneToFiveSecondsApartUntilTheWindowCloses) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  rdv_.body = dropAfter(50ms);
  ASSERT_TRUE(runViewerToEnd()) << "the viewer gave up within its deadline";

  const auto& s = time_->sleeps;
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + 5), (std::vector<int>{1, 2, 3, 4, 5}));
  int total = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (i >= 5) {
      EXPECT_EQ(s[i], 5) << "sleep " << i;
    }
    total += s[i];
  }
  // It keeps trying while less than 120 s have passed since the link was lost, and no longer.
  EXPECT_GT(total, 120);
  EXPECT_LE(total - s.back(), 120);
  EXPECT_EQ(rdv_.connects, static_cast<int>(s.size()) + 1) << "one attempt after every sleep";

  auto st = page_->statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["stage"], "closed");
  EXPECT_EQ(st.back()["msg"], "@conn.closed");
  EXPECT_EQ(st.back()["why"], "@end.networkLost");
  int reconnecting = 0;
  for (const auto& m : st) {
    EXPECT_NE(m["msg"], "@conn.notFound") << "a host that is away is not shown while retrying quietly";
    if (m["msg"] == "@conn.reconnecting") reconnecting++;
  }
  EXPECT_EQ(reconnecting, static_cast<int>(s.size()));
}

TEST_F(ViewerLoopTest, HostBackWithinTheWindowReconnectsAndTheScheduleStartsOver) {
  // Connected, lost; three quiet failures; the host is back; lost again; then gone for good.
  rdv_.script = {Answer::kHost, Answer::kNotFound, Answer::kNotFound, Answer::kNotFound, Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  rdv_.body = dropAfter(50ms);
  ASSERT_TRUE(runViewerToEnd());

  const auto& s = time_->sleeps;
  ASSERT_GE(s.size(), 9u);
  EXPECT_EQ(std::vector<int>(s.begin(), s.begin() + 4), (std::vector<int>{1, 2, 3, 4}))
      << "four sleeps before the fifth attempt reaches the host again";
  EXPECT_EQ(std::vector<int>(s.begin() + 4, s.begin() + 9), (std::vector<int>{1, 2, 3, 4, 5}))
      << "after a successful reconnect the schedule starts over";

  auto st = page_->statuses();
  int connected = 0;
  for (const auto& m : st) connected += m["stage"] == "connected";
  EXPECT_EQ(connected, 2);
  EXPECT_EQ(st.back()["msg"], "@conn.closed");
}

TEST_F(ViewerLoopTest, AServerErrorThatIsNotAnAbsenceStopsTheRetries) {
  rdv_.script = {Answer::kHost, Answer::kBadRequest};
  rdv_.fallback = Answer::kHost;  // would succeed, but must never be tried
  rdv_.body = dropAfter(50ms);
  ASSERT_TRUE(runViewerToEnd());
  EXPECT_EQ(time_->sleeps, std::vector<int>{1});
  EXPECT_EQ(rdv_.connects, 2);
  auto st = page_->statuses();
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["stage"], "closed");
  bool shown = false;
  for (const auto& m : st) shown |= m["stage"] == "error" && m["msg"] == "@conn.badRequest";
  EXPECT_TRUE(shown) << "the error is shown even during a quiet retry";
}

TEST_F(ViewerLoopTest, ByeFromTheHostEndsWithoutRetrying) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kHost;
  rdv_.body = [](std::shared_ptr<Secure> sec) -> Task<void> {
    const std::string bye = R"({"t":"bye"})";
    (void)co_await sec->Send(kKindJSON, bytesOf(bye));
    co_await SleepFor(50ms);
    (void)sec->Close();
  };
  ASSERT_TRUE(runViewerToEnd());
  EXPECT_TRUE(time_->sleeps.empty());
  EXPECT_EQ(rdv_.connects, 1);
  EXPECT_EQ(page_->statuses().back()["msg"], "@conn.closed");
  EXPECT_EQ(page_->statuses().back()["why"], "@end.hostEnded");
}

// Answers on a reconnect that a later attempt would only repeat end the retries at once, and the end
// says why: the host closed the program, or its user declined (asked once, not again and again).
TEST_F(ViewerLoopTest, AnAnswerThatCannotChangeEndsTheRetriesAndSaysWhy) {
  struct Case {
    Answer answer;
    const char* shown;
    const char* why;
  } cases[] = {
      {Answer::kHostClosed, "@conn.hostClosed", "@end.hostClosed"},
      {Answer::kHostDeclines, "@conn.denied", "@end.declined"},
  };
  for (const auto& c : cases) {
    rdv_.script = {Answer::kHost, Answer::kNotFound, c.answer};
    rdv_.fallback = Answer::kHost;  // would succeed, but must never be tried
    rdv_.connects = 0;
    rdv_.body = dropAfter(50ms);
    time_ = std::make_shared<FakeTime>();
    page_ = std::make_shared<Page>();
    ASSERT_TRUE(runViewerToEnd()) << c.why;
    EXPECT_EQ(rdv_.connects, 3) << c.why;
    EXPECT_EQ(time_->sleeps, (std::vector<int>{1, 2})) << c.why;
    auto st = page_->statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back()["stage"], "closed") << c.why;
    EXPECT_EQ(st.back()["why"], c.why);
    bool shown = false;
    for (const auto& m : st) shown |= m["stage"] == "error" && m["msg"] == c.shown;
    EXPECT_TRUE(shown) << c.why;
  }
}

// Picture messages reach the page as one binary message each, the kind byte and the payload exactly as
// the host sealed them; file data stays with the bridge. The host then closes the link normally
// (close code 1000), which is not logged as a lost link.
TEST_F(ViewerLoopTest, PicturesReachThePageByteForByteAndANormalCloseIsNotALostLink) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  Bytes h264(200000);
  for (size_t i = 0; i < h264.size(); i++) h264[i] = static_cast<uint8_t>(i * 13 + 1);
  rdv_.body = [h264](std::shared_ptr<Secure> sec) -> Task<void> {
    const Bytes begin = {0, 0, 0, 1, 0x07, 0x80, 0x04, 0x38};
    const Bytes tile = {0, 0, 0, 0, 0, 64, 0, 64, 0xff, 0xd8, 0xff, 0xd9};
    const Bytes end = {0, 0, 0, 1};
    const Bytes chunk = {9, 9, 9};
    const Bytes none;
    (void)co_await sec->Send(kKindFrameBegin, begin);
    (void)co_await sec->Send(kKindTile, tile);
    (void)co_await sec->Send(kKindFileData, chunk);
    (void)co_await sec->Send(kKindFrameEnd, end);
    (void)co_await sec->Send(kKindH264, h264);
    (void)co_await sec->Send(kKindTile, none);
    co_await SleepFor(200ms);
    (void)sec->Close();
  };
  std::string log;
  SetLogCapture(&log);
  ASSERT_TRUE(runViewerToEnd());
  SetLogCapture(nullptr);
  std::lock_guard<std::mutex> lock(page_->mu);
  ASSERT_EQ(page_->binaries.size(), 5u);
  EXPECT_EQ(page_->binaries[0], (Bytes{kKindFrameBegin, 0, 0, 0, 1, 0x07, 0x80, 0x04, 0x38}));
  EXPECT_EQ(page_->binaries[1], (Bytes{kKindTile, 0, 0, 0, 0, 0, 64, 0, 64, 0xff, 0xd8, 0xff, 0xd9}));
  EXPECT_EQ(page_->binaries[2], (Bytes{kKindFrameEnd, 0, 0, 0, 1}));
  Bytes wantH264{kKindH264};
  wantH264.insert(wantH264.end(), h264.begin(), h264.end());
  EXPECT_EQ(page_->binaries[3], wantH264);
  EXPECT_EQ(page_->binaries[4], Bytes{kKindTile});
  EXPECT_EQ(log.find("viewer: link lost"), std::string::npos) << log;
}

// A link that ends any other way (here the host falls silent past the viewer's limit) is logged.
TEST_F(ViewerLoopTest, ALinkThatEndsAbnormallyIsLoggedAsLost) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  hostSilence_ = 300ms;
  rdv_.body = [](std::shared_ptr<Secure> sec) -> Task<void> {
    co_await SleepFor(3s);
    (void)sec->Close();
  };
  std::string log;
  SetLogCapture(&log);
  ASSERT_TRUE(runViewerToEnd());
  SetLogCapture(nullptr);
  EXPECT_NE(log.find("viewer: link lost"), std::string::npos) << log;
}

// Host messages of every shape reach the page unchanged or are dropped; none ends the link. The bridge
// never builds the document: it reads the type with a scan and drops what is over its type's limit.
TEST_F(ViewerLoopTest, GarbageAndOversizedHostMessagesLeaveTheViewerWorking) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  const std::string big = "{\"t\":\"x\",\"pad\":\"" + std::string(8 << 20, 'a') + "\"}";
  const std::string atLimit = "{\"t\":\"x\",\"pad\":\"" + std::string(65536 - 18, 'b') + "\"}";
  const std::string deep = "{\"t\":\"x\",\"d\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const std::string notJson = "{\"t\":\"info\",";
  rdv_.body = [big, atLimit, deep, notJson](std::shared_ptr<Secure> sec) -> Task<void> {
    const std::string pong = R"({"t":"pong"})";
    const std::string arr = "[1,2,3]";
    const std::string last = R"({"t":"info","name":"after"})";
    Bytes odd = {0xde, 0xad};
    (void)co_await sec->Send(kKindJSON, bytesOf(notJson));
    (void)co_await sec->Send(kKindJSON, bytesOf(arr));
    (void)co_await sec->Send(kKindJSON, bytesOf(big));
    (void)co_await sec->Send(kKindJSON, bytesOf(atLimit));
    (void)co_await sec->Send(kKindJSON, bytesOf(deep));
    (void)co_await sec->Send(kKindJSON, bytesOf(pong));
    (void)co_await sec->Send(0x7f, odd);
    (void)co_await sec->Send(0x00, odd);
    (void)co_await sec->Send(kKindJSON, bytesOf(last));
    co_await SleepFor(200ms);
    const std::string bye = R"({"t":"bye"})";
    (void)co_await sec->Send(kKindJSON, bytesOf(bye));
    co_await SleepFor(50ms);
    (void)sec->Close();
  };
  ASSERT_TRUE(runViewerToEnd());
  EXPECT_TRUE(page_->sawText(notJson)) << "JSON bytes pass through unchanged, even when they do not decode";
  EXPECT_TRUE(page_->sawText("[1,2,3]"));
  EXPECT_FALSE(page_->sawText(big)) << "a control message over 64 KiB is dropped";
  EXPECT_EQ(atLimit.size(), 65536u);
  EXPECT_TRUE(page_->sawText(atLimit)) << "one of exactly 64 KiB passes";
  EXPECT_FALSE(page_->sawText(deep)) << "nested deeper than 32 levels";
  EXPECT_TRUE(page_->sawText(R"({"t":"info","name":"after"})")) << "the link survived everything before it";
  EXPECT_FALSE(page_->sawText(R"({"t":"pong"})"));
  {
    std::lock_guard<std::mutex> lock(page_->mu);
    ASSERT_EQ(page_->binaries.size(), 2u);
    EXPECT_EQ(page_->binaries[0], (Bytes{0x7f, 0xde, 0xad}));
    EXPECT_EQ(page_->binaries[1], (Bytes{0x00, 0xde, 0xad}));
  }
  EXPECT_TRUE(time_->sleeps.empty()) << "\"bye\" ended it";
}

// The page's security code is the one of the viewer's own handshake, which the host side computes
// alike; a "securityCode" the host sends never reaches the page (it would show any code it liked).
TEST_F(ViewerLoopTest, ThePageGetsTheHandshakesSecurityCodeAndNeverTheHostsOwn) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  auto hostCode = std::make_shared<std::string>();
  auto page = page_;
  rdv_.body = [hostCode, page](std::shared_ptr<Secure> sec) -> Task<void> {
    const std::string forged = R"({"t":"securityCode","code":"100010001000"})";
    (void)co_await sec->Send(kKindJSON, bytesOf(forged));
    if (sec->CodeSeed()) {
      auto r = co_await ComputeSecurityCode(*sec->CodeSeed());
      if (r.has_value()) *hostCode = *r;
    }
    // Until the page has its code (or a generous limit), then a normal end.
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> lock(page->mu);
        if (std::any_of(page->texts.begin(), page->texts.end(),
                        [](const std::string& t) { return t.find("\"securityCode\"") != std::string::npos; })) {
          break;
        }
      }
      co_await SleepFor(10ms);
    }
    const std::string bye = R"({"t":"bye"})";
    (void)co_await sec->Send(kKindJSON, bytesOf(bye));
    co_await SleepFor(50ms);
    (void)sec->Close();
  };
  ASSERT_TRUE(runViewerToEnd());
  ASSERT_EQ(hostCode->size(), kSecurityCodeDigits);
  std::vector<json> codes;
  {
    std::lock_guard<std::mutex> lock(page_->mu);
    for (const auto& t : page_->texts) {
      auto j = json::parse(t, nullptr, false);
      if (j.is_object() && j.value("t", "") == "securityCode") codes.push_back(j);
    }
  }
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], (json{{"t", "securityCode"}, {"code", *hostCode}}));
}

// "Codes differ" from the page ends the session at once, without a reconnect, and is logged without
// the code; nothing of it goes to the host.
TEST_F(ViewerLoopTest, CodesDifferFromThePageEndsTheSessionAndIsLogged) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kHost;
  auto hostHeard = std::make_shared<std::vector<std::string>>();
  rdv_.body = [hostHeard](std::shared_ptr<Secure> sec) -> Task<void> {
    for (;;) {
      auto m = co_await sec->Recv();
      if (!m.has_value()) co_return;
      if (m->kind == kKindJSON) hostHeard->emplace_back(AsText(m->payload));
    }
  };
  auto page = page_;
  pageScript_ = [page](std::shared_ptr<MsgConn> p) -> Task<void> {
    // Once the page holds its code, as the person would be looking at it.
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> lock(page->mu);
        if (std::any_of(page->texts.begin(), page->texts.end(),
                        [](const std::string& t) { return t.find("\"securityCode\"") != std::string::npos; })) {
          break;
        }
      }
      co_await SleepFor(10ms);
    }
    (void)co_await p->WriteText(R"({"t":"codesDiffer"})");
  };
  std::string log;
  SetLogCapture(&log);
  ASSERT_TRUE(runViewerToEnd());
  SetLogCapture(nullptr);
  EXPECT_EQ(rdv_.connects, 1) << "no reconnect after the user ended it";
  EXPECT_TRUE(time_->sleeps.empty());
  EXPECT_NE(log.find("viewer: the user reported that the security codes differ; ending the session"), std::string::npos)
      << log;
  for (const auto& t : page_->texts) {
    auto j = json::parse(t, nullptr, false);
    if (j.is_object() && j.value("t", "") == "securityCode") {
      EXPECT_EQ(log.find(j["code"].get<std::string>()), std::string::npos) << "the code is never logged";
    }
  }
  for (const auto& h : *hostHeard) EXPECT_EQ(h.find("codesDiffer"), std::string::npos) << h;
}

// The bridge keeps "clip" for itself: the text lands in this computer's clipboard, the page hears only
// "clipped", and text copied here afterwards goes to the host (what was there before does not).
TEST_F(ViewerLoopTest, ClipFromTheHostIsAppliedAndFlashedAndLocalCopiesGoToTheHost) {
  auto st = std::make_shared<FakeClipboardState>();
  st->Copy("viewer text from before");
  clipboard_ = std::make_shared<ClipboardThread>(
      [st]() -> Result<std::unique_ptr<Clipboard>> { return NewFakeClipboard(st); });
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  auto got = std::make_shared<std::vector<std::string>>();  // "clip" texts the host received
  const std::string clip = R"({"t":"clip","text":"from the host \u2713"})";
  rdv_.body = [st, got, clip](std::shared_ptr<Secure> sec) -> Task<void> {
    (void)co_await sec->Send(kKindJSON, bytesOf(clip));
    for (int i = 0; i < 300 && st->Text() != "from the host \u2713"; i++) co_await SleepFor(10ms);
    st->Copy("copied on the viewer");
    auto end = Clock::now() + 5s;
    while (Clock::now() < end && got->empty()) {
      sec->Conn().SetReadDeadline(end);
      auto m = co_await sec->Recv();
      if (!m.has_value()) break;
      auto j = json::parse(m->payload.begin(), m->payload.end(), nullptr, false);
      if (j.is_object() && j.value("t", "") == "clip") got->push_back(j.value("text", ""));
    }
    const std::string bye = R"({"t":"bye"})";
    (void)co_await sec->Send(kKindJSON, bytesOf(bye));
    co_await SleepFor(50ms);
    (void)sec->Close();
  };
  ASSERT_TRUE(runViewerToEnd());
  EXPECT_EQ(st->Writes(), std::vector<std::string>{"from the host \u2713"});
  EXPECT_EQ(*got, std::vector<std::string>{"copied on the viewer"});
  std::lock_guard<std::mutex> lock(page_->mu);
  EXPECT_EQ(std::count(page_->texts.begin(), page_->texts.end(), R"({"t":"clipped"})"), 1);
  for (const auto& t : page_->texts) EXPECT_EQ(t.find("from the host"), std::string::npos) << t;
}


// Each "pong" that answers the bridge's "ping" gives the page the round-trip time; over the relay it
// carries no loss figure (that is the direct link's).
TEST_F(ViewerLoopTest, PongGivesThePageTheRoundTripTime) {
  rdv_.script = {Answer::kHost};
  rdv_.fallback = Answer::kNotFound;
  pingEvery_ = 50ms;
  rdv_.body = [](std::shared_ptr<Secure> sec) -> Task<void> {
    const std::string pong = R"({"t":"pong"})";
    for (int answered = 0; answered < 2;) {
      auto m = co_await sec->Recv();
      if (!m.has_value()) co_return;
      std::string text(m->payload.begin(), m->payload.end());
      if (text.find("\"ping\"") == std::string::npos) continue;
      co_await SleepFor(30ms);
      (void)co_await sec->Send(kKindJSON, bytesOf(pong));
      answered++;
    }
    co_await SleepFor(50ms);
    const std::string bye = R"({"t":"bye"})";
    (void)co_await sec->Send(kKindJSON, bytesOf(bye));
    co_await SleepFor(50ms);
    (void)sec->Close();
  };
  ASSERT_TRUE(runViewerToEnd());
  std::vector<long long> rtts;
  {
    std::lock_guard<std::mutex> lock(page_->mu);
    for (const auto& t : page_->texts) {
      auto j = nlohmann::json::parse(t, nullptr, false);
      if (j.is_object() && j.value("t", "") == "rtt") {
        rtts.push_back(j.value("ms", -1LL));
        EXPECT_FALSE(j.contains("loss")) << t;
      }
    }
  }
  ASSERT_EQ(rtts.size(), 2u);
  for (long long ms : rtts) {
    EXPECT_GE(ms, 30);
    EXPECT_LT(ms, 5000);
  }
}

}  // namespace
}  // namespace corvane
