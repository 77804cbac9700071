// The UI server over real sockets on 127.0.0.1: access rules, the connection hand-off, the main socket
// and the session socket, with a real HostService behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "net/ws_conn.h"
#include "raw_http.h"
#include "ui_server_test_util.h"
#include "ui/static_files.h"
#include "ui/ui.h"

namespace corvane {
namespace {
TEST_F(UiServerTest, ListensOnLoopbackWithAFreshTokenInTheURL) {
  // The first digit of the port must not be 0, which shows that the real port is reported and not
  // the 0 passed to Start.
  EXPECT_TRUE(std::regex_match(addr_, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << addr_;
  EXPECT_TRUE(std::regex_match(ui_->Token(), std::regex("[0-9a-f]{32}"))) << ui_->Token();
  EXPECT_EQ(ui_->URL(), "http://" + addr_ + "/?t=" + ui_->Token());
  // This instance is never started: it has a token from construction on, but no address yet.
  auto other = UI::NewUI(host_, cfg_, ex());
  EXPECT_NE(other->Token(), ui_->Token());
  EXPECT_EQ(other->Addr(), "");
}

TEST_F(UiServerTest, StartFailsWhenThePortIsTaken) {
  int port = std::stoi(addr_.substr(addr_.rfind(':') + 1));
  auto second = UI::NewUI(host_, cfg_, ex());
  auto st = second->Start(port);
  EXPECT_FALSE(st.has_value());
  // 70000 is above 65535, the highest TCP port, so Start must report an error and not wrap the
  // number round.
  EXPECT_FALSE(UI::NewUI(host_, cfg_, ex())->Start(70000).has_value());
}

// The launch address carries a one-time code in place of the token, and the redirect then brings
// the token. The order of requests matters: the refused ones come first to show that they leave
// the code unspent, then the one that spends it, then the repeat.
TEST_F(UiServerTest, LaunchAddressRedirectsToTheTokenisedPageOnce) {
  std::string launch = ui_->LaunchAddress();
  const std::string prefix = "http://" + addr_;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(launch.rfind(prefix + "/launch?l=", 0), 0u) << launch;
  EXPECT_EQ(launch.find(ui_->Token()), std::string::npos) << "no token on a command line";
  std::string target = launch.substr(prefix.size());

  // Wrong Host or method: refused without spending the code.
  EXPECT_EQ(http("GET", target, {{"Host", "localhost:1"}}).status, 403);
  EXPECT_EQ(http("POST", target).status, 403);
  auto first = http("GET", target);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.Header("location"), "/?t=" + ui_->Token());
  EXPECT_EQ(first.Header("cache-control"), "no-store");
  auto again = http("GET", target);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.Header("location"), "");
  EXPECT_NE(again.body.find("expired or was already used"), std::string::npos) << again.body;
  // The token itself is no launch code: the two are separate secrets and neither opens the other's
  // door.
  EXPECT_EQ(http("GET", "/launch?l=" + ui_->Token()).status, 403);
  EXPECT_EQ(http("GET", "/launch").status, 403);
}

// The pages' addresses hold the token: every answer, page or API, names no referrer and admits only
// this server's own code and sockets.
TEST_F(UiServerTest, EveryAnswerCarriesTheContentPolicyAndNoReferrer) {
  const std::string want =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; "
      "worker-src 'self'; connect-src 'self' ws://" +
      addr_ + "; font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  std::string launch = ui_->LaunchAddress().substr(("http://" + addr_).size());
  const struct {
    const char* what;
    std::string method, target, body;
    int status;
  } cases[] = {
      {"home page", "GET", "/?" + tokenQuery(), "", 200},
      {"session page", "GET", "/session.html?" + tokenQuery(), "", 200},
      {"a script", "GET", "/session.js", "", 200},
      {"a missing file", "GET", "/nothing.html", "", 404},
      {"a prepared hand-off", "POST", "/api/prepare?" + tokenQuery(), R"({"code":"123456789"})", 200},
      {"a refused API call", "POST", "/api/prepare?t=wrong", R"({"code":"123456789"})", 403},
      {"the screenshot route", "GET", "/api/screenshot?" + tokenQuery(), "", 500},
      {"the AI route", "POST", "/api/ai?kind=status&" + tokenQuery(), "{}", 503},
      {"the launch redirect", "GET", launch, "", 303},
  };
  for (const auto& c : cases) {
    auto r = http(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.Header("content-security-policy"), want) << c.what;
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer") << c.what;
  }
}

// ---------------------------------------------------------------------------------------------------
// Static files: Host only, no token.

TEST_F(UiServerTest, HomePageNeedsTheExactHostButNoToken) {
  auto ok = http("GET", "/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, FindWebFile("index.html")->data);
  EXPECT_EQ(ok.Header("cache-control"), "no-store");
  EXPECT_EQ(ok.Header("x-frame-options"), "DENY");
  EXPECT_EQ(ok.Header("content-type"), "text/html; charset=utf-8");

  std::string port = addr_.substr(addr_.rfind(':') + 1);
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + port, "127.0.0.1", "127.0.0.1:" + port + ".", "[::1]:" + port, ""}) {
    auto r = http("GET", "/", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << "Host " << host;
    EXPECT_EQ(r.body, "forbidden\n") << "Host " << host;
  }

  // From here to the end of the test this variable hides the json type alias.
  auto json = http("GET", "/i18n/th.json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("content-type"), "application/json");
  EXPECT_EQ(json.body, FindWebFile("i18n/th.json")->data);
  auto missing = http("GET", "/missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("cache-control"), "no-store");
}

// ---------------------------------------------------------------------------------------------------
// guard on every API and WebSocket route: token, Host and Origin.

TEST_F(UiServerTest, GuardRefusesEveryFormOfWrongAccessOnEveryRoute) {
  const std::string tok = ui_->Token();
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  std::string flipped = tok;
  // Changing one digit keeps the length and the hex alphabet, so only a comparison of the full
  // content can refuse it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = tok;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made up of digits alone is the same in upper case and would rightly be accepted, so
  // that case is added only when there is a letter to change.
  bool hasLetter = upper != tok;

  struct Case {
    std::string name;
    // nullopt leaves t out of the query, while an empty string sends "t=" with nothing after it.
    // In both cases the header token is consulted.
    std::optional<std::string> queryToken;
    Headers headers;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"token in the query", tok, {}, true},
      {"token in the header only", std::nullopt, {{"X-HV-Token", tok}}, true},
      {"empty query token, right header", std::string(""), {{"X-HV-Token", tok}}, true},
      {"right query, wrong header: only the query counts", tok, {{"X-HV-Token", flipped}}, true},
      {"wrong query, right header: only the query counts", flipped, {{"X-HV-Token", tok}}, false},
      {"no token", std::nullopt, {}, false},
      {"token one character short (a prefix)", tok.substr(0, 31), {}, false},
      {"token one character short in the header", std::nullopt, {{"X-HV-Token", tok.substr(0, 31)}}, false},
      {"token with one character more", tok + "0", {}, false},
      {"last digit wrong", flipped, {}, false},
      {"Host localhost", tok, {{"Host", "localhost:" + port}}, false},
      {"Host without port", tok, {{"Host", "127.0.0.1"}}, false},
      {"Origin null", tok, {{"Origin", "null"}}, false},
      {"Origin naming localhost", tok, {{"Origin", "http://localhost:" + port}}, false},
      {"Origin with a trailing slash", tok, {{"Origin", "http://" + addr_ + "/"}}, false},
      {"Origin https", tok, {{"Origin", "https://" + addr_}}, false},
      {"Origin of this server", tok, {{"Origin", "http://" + addr_}}, true},
      {"empty Origin", tok, {{"Origin", ""}}, true},
  };
  if (hasLetter) cases.push_back({"token in upper case", upper, {}, false});

  struct Route {
    std::string method, path;
    Headers extra;
    std::string body;
    // What the route answers once the guard has let the request through, which need not be a
    // success: with no relay and no screenshot source set, 503 and 500 still prove that the
    // request got past the checks.
    int allowedStatus;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/prepare", {{"Content-Type", "application/json"}}, R"({"code":"123456789"})", 200},
      {"GET", "/ws/main", UpgradeHeaders(), "", 101},
      {"GET", "/ws/view", UpgradeHeaders(), "", 101},
      {"POST", "/api/ai", {{"Content-Type", "application/json"}}, "{}", 503},
      {"GET", "/api/screenshot", {}, "", 500},
  };

  for (const auto& route : routes) {
    for (const auto& c : cases) {
      std::string target = route.path;
      // The AI route answers 400 when the kind is missing, which would hide the 503 expected from
      // an allowed request.
      std::string query = route.path == "/api/ai" ? "kind=status" : "";
      // Gives "?kind=status&t=..." for the AI route and "?t=..." for the others; with neither part
      // there is no "?" at all.
      if (c.queryToken) query += std::string(query.empty() ? "" : "&") + "t=" + *c.queryToken;
      if (!query.empty()) target += "?" + query;
      Headers headers = c.headers;
      headers.insert(headers.end(), route.extra.begin(), route.extra.end());
      // For a 101 answer the raw client stops at the end of the header and its socket closes on
      // return, so the upgraded connections do not pile up over the loop.
      auto r = http(route.method, target, headers, route.body);
      if (c.allowed) {
        EXPECT_EQ(r.status, route.allowedStatus) << route.path << ": " << c.name << " " << r.body;
      } else {
        EXPECT_EQ(r.status, 403) << route.path << ": " << c.name;
        EXPECT_EQ(r.body, "forbidden\n") << route.path << ": " << c.name;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// /api/prepare.

TEST_F(UiServerTest, PrepareFiltersTheCodeAndAnswersTheViewKey) {
  auto r = http("POST", "/api/prepare", {{"X-HV-Token", ui_->Token()}, {"Content-Type", "application/json"}},
                R"({"code":"123-456-789"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  std::smatch m;
  // The match covers the whole body, including the order of the members and the final newline; the
  // group picks out the key.
  ASSERT_TRUE(std::regex_match(r.body, m, std::regex(R"re(\{"id":"123456789","k":"([0-9a-f]{24})"\}\n)re"))) << r.body;
  // Redeeming straight from the server's table shows that the filtered digits were stored under
  // the very key that was sent out.
  EXPECT_EQ(ui_->prepared().Redeem(m[1].str()), std::optional<std::string>("123456789"));
}

// A wrong method looks just like a failed guard, whereas a bad body gets a 400 with a text the
// page can use.
TEST_F(UiServerTest, PrepareRefusals) {
  const std::string q = "/api/prepare?" + tokenQuery();
  struct Case {
    std::string name, method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "GET", "", 403, "forbidden\n"},
      {"PUT", "PUT", R"({"code":"123456789"})", 403, "forbidden\n"},
      {"8 digits", "POST", R"({"code":"12345678"})", 400, "@code.must9\n"},
      {"10 digits", "POST", R"({"code":"1234567890"})", 400, "@code.must9\n"},
      {"not JSON", "POST", "code=123456789", 400, "bad request\n"},
      {"code as a number", "POST", R"({"code":123456789})", 400, "bad request\n"},
      {"4,097-byte body", "POST", R"({"code":"123456789")" + std::string(4097 - 20, ' ') + "}", 400, "bad request\n"},
  };
  for (const auto& c : cases) {
    auto r = http(c.method, q, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Has to come before the accepted request below, which does store an entry.
  EXPECT_EQ(ui_->prepared().Size(), 0u) << "nothing is stored for a refusal";

  // Exactly 4,096 bytes is still read.
  std::string body = R"({"code":"123456789")" + std::string(4096 - 20, ' ') + "}";
  // The text before the padding has 19 characters and the closing brace is one more, so 4096 - 20
  // = 4076 spaces fill the body exactly. Spaces are valid there in JSON, so in the 4,097-byte case
  // above nothing but the size can cause the refusal.
  ASSERT_EQ(body.size(), 4096u);
  EXPECT_EQ(http("POST", q, {{"Content-Type", "application/json"}}, body).status, 200);
}

// ---------------------------------------------------------------------------------------------------
// /ws/view: one redemption per key.

TEST_F(UiServerTest, ViewKeyRunsTheViewerOnceThenTheLinkHasExpired) {
  std::string gotServer, gotCode;
  // The closure is kept in ui_->runViewer, so its captures remain alive while the coroutine is
  // suspended in WriteText.
  ui_->runViewer = [&](std::shared_ptr<WsConn> page, std::string server, std::string code,
                       std::shared_ptr<Config> cfg) -> Task<void> {
    gotServer = server;
    gotCode = code;
    EXPECT_EQ(cfg, cfg_);
    co_await page->WriteText(R"({"t":"status","stage":"connecting"})");
  };
  std::string key = prepareKey("987 654 321");
  auto first = dial("/ws/view?" + tokenQuery() + "&k=" + key + "&id=987654321&lang=th");
  ASSERT_NE(first, nullptr);
  auto hello = readJson(first);
  ASSERT_TRUE(hello.has_value()) << hello.error().text();
  EXPECT_EQ((*hello)["stage"], "connecting");
  // The viewer stores these values before it writes its message, so once that message has been
  // read they are set. The spaces typed in the code are gone.
  EXPECT_EQ(gotCode, "987654321");
  EXPECT_EQ(gotServer, "ws://127.0.0.1:9");
  EXPECT_FALSE(readJson(first).has_value()) << "the socket closes when the viewer returns";

  // An expired key does not fail the handshake. The upgrade completes, the page is told the reason
  // in a status message, and then the socket closes.
  auto second = dial("/ws/view?" + tokenQuery() + "&k=" + key);
  ASSERT_NE(second, nullptr);
  auto expired = readJson(second);
  ASSERT_TRUE(expired.has_value()) << expired.error().text();
  // ojson keeps members in the order received, so this compares the message as it was sent, order
  // included.
  EXPECT_EQ(expired->dump(), R"({"t":"status","stage":"error","msg":"@conn.linkExpired"})");
  auto after = readJson(second);
  ASSERT_FALSE(after.has_value());
  // A read that ran into its deadline would have no value either; checking the error code proves
  // that the server closed the socket.
  EXPECT_TRUE(after.error().is(ErrCode::kClosed)) << after.error().text();
  closeConn(first);
  closeConn(second);
}

// Pins down the order of steps on this route: guard first, then redemption, then the upgrade. A
// request stopped by the guard leaves the key alone, while one that fails at the upgrade has
// already used it.
TEST_F(UiServerTest, UnknownKeysAndFailedUpgradesExpireTheLink) {
  // A key that was never issued.
  auto unknown = dial("/ws/view?" + tokenQuery() + "&k=0123456789abcdef01234567");
  ASSERT_NE(unknown, nullptr);
  auto j = readJson(unknown);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["msg"], "@conn.linkExpired");

  // A request that passes guard but is no upgrade uses the key up all the same.
  std::string key = prepareKey();
  // Sent without the upgrade headers, so the guard passes and the handshake fails with 400.
  auto plain = http("GET", "/ws/view?" + tokenQuery() + "&k=" + key);
  EXPECT_EQ(plain.status, 400);
  auto late = dial("/ws/view?" + tokenQuery() + "&k=" + key);
  ASSERT_NE(late, nullptr);
  j = readJson(late);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["msg"], "@conn.linkExpired");

  // A refused request (no token) does not use the key up.
  std::string kept = prepareKey();
  EXPECT_EQ(http("GET", "/ws/view?k=" + kept, UpgradeHeaders()).status, 403);
  // Asks the table directly, because another request to the route would itself spend the key.
  EXPECT_EQ(ui_->prepared().Redeem(kept), std::optional<std::string>("123456789"));
  closeConn(unknown);
  closeConn(late);
}

TEST_F(UiServerTest, WithoutAViewerARedeemedKeyReportsFailure) {
  std::string key = prepareKey();
  auto ws = dial("/ws/view?" + tokenQuery() + "&k=" + key);
  ASSERT_NE(ws, nullptr);
  auto j = readJson(ws);
  ASSERT_TRUE(j.has_value());
  // The key was good, so the message differs from that of an expired link: here the connection
  // failed because no viewer is set.
  EXPECT_EQ(j->dump(), R"({"t":"status","stage":"error","msg":"@conn.failed"})");
  closeConn(ws);
}

// ---------------------------------------------------------------------------------------------------
// /api/ai and /api/screenshot refusals and seams.

TEST_F(UiServerTest, AIRouteChecksMethodKindAndBody) {
  const std::string t = tokenQuery();
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "GET", "/api/ai?kind=copilot&" + t, "", 403, "forbidden\n"},
      {"kind scam", "POST", "/api/ai?kind=scam&" + t, "{}", 400, "unknown\n"},
      {"no kind", "POST", "/api/ai?" + t, "{}", 400, "unknown\n"},
      {"array body", "POST", "/api/ai?kind=copilot&" + t, "[]", 400, "bad request\n"},
      {"not JSON", "POST", "/api/ai?kind=copilot&" + t, "hello", 400, "bad request\n"},
      {"not enabled yet", "POST", "/api/ai?kind=selfhelp&" + t, R"({"op":"check"})", 503, "{\"code\":\"ai.off\"}\n"},
  };
  // Runs while relayAI is still unset, so a request with a known kind and a proper body ends in
  // 503. An array is valid JSON and is refused all the same, because the body must be an object.
  for (const auto& c : cases) {
    auto r = http(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }

  std::string gotKind, gotOp;
  json gotBody;
  // With the hook in place, kind and op arrive from the query and the body arrives already parsed;
  // what the hook returns becomes the answer.
  ui_->relayAI = [&](std::string kind, std::string op, json body) -> Task<HttpResponse> {
    gotKind = kind;
    gotOp = op;
    gotBody = body;
    co_return HttpResponse::Json(200, json{{"answer", "ok"}});
  };
  // No Content-Type is sent here, and the body is still read as JSON.
  auto r = http("POST", "/api/ai?kind=agent&op=step&" + t, {}, R"({"lang":"th","session":"s"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(gotKind, "agent");
  EXPECT_EQ(gotOp, "step");
  EXPECT_EQ(gotBody, (json{{"lang", "th"}, {"session", "s"}}));
}

TEST_F(UiServerTest, ScreenshotAnswersTheImageOrTheError) {
  ui_->screenshot = []() -> Task<Result<std::string>> { co_return std::string("/9j/AAAA"); };
  // Both methods are accepted, unlike on /api/prepare, where GET is refused.
  for (const char* method : {"GET", "POST"}) {
    auto r = http(method, "/api/screenshot?" + tokenQuery());
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "{\"image\":\"/9j/AAAA\"}\n") << method;
  }
  // On failure the error text itself becomes the body, as a plain line and not as JSON.
  ui_->screenshot = []() -> Task<Result<std::string>> { co_return Unavailable("capture: no display"); };
  auto r = http("GET", "/api/screenshot?" + tokenQuery());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "capture: no display\n");
}

// ---------------------------------------------------------------------------------------------------
// The main socket.

TEST_F(UiServerTest, MainSocketSendsTheStateFirstAndAfterEverySettingsChange) {
  auto ws = dial("/ws/main?" + tokenQuery());
  ASSERT_NE(ws, nullptr);
  // Nothing has been sent yet, so this state is the server's own greeting. The code is empty
  // because the host has not registered anywhere.
  auto first = readJson(ws);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ((*first)["t"], "state");
  EXPECT_EQ((*first)["version"], "4.6.1");
  EXPECT_EQ((*first)["hostname"], "desk-1");
  EXPECT_EQ((*first)["lang"], "");
  EXPECT_EQ((*first)["code"], "");

  send(ws, R"({"t":"options","requireAccept":true,"disableP2P":true})");
  // Waits for the effect and not for the next message, since a push may still carry the old
  // settings.
  auto opts = readStateUntil(ws, [](const ojson& s) { return s["requireAccept"] == true; });
  ASSERT_TRUE(opts.has_value()) << opts.error().text();
  EXPECT_EQ((*opts)["disableP2P"], true);
  auto saved = json::parse(readFile(cfg_->Path()), nullptr, false);
  // Compares the whole file, so a member saved in addition to these three would fail the test too.
  EXPECT_EQ(saved, (json{{"requireAccept", true}, {"disableP2P", true}, {"lang", ""}}));

  send(ws, R"({"t":"setlang","lang":"th"})");
  auto th = readStateUntil(ws, [](const ojson& s) { return s["lang"] == "th"; });
  ASSERT_TRUE(th.has_value()) << th.error().text();
  EXPECT_EQ(json::parse(readFile(cfg_->Path()), nullptr, false)["lang"], "th");

  // Commands owned by later features and unknown names keep the socket open and change nothing here;
  // an over-long language is not stored.
  for (const char* cmd : {R"({"t":"chat","sid":"x","text":"hi"})", R"({"t":"alert","id":"a","action":"dismiss"})",
                          R"({"t":"update"})", R"({"t":"kick","sid":"nobody"})", R"({"t":"answer","rid":"zz"})",
                          R"({"t":"no-such-command"})", R"({"t":"setlang","lang":"abcdefghijklm"})"}) {
    // No reply is awaited for any of these. The last one carries a language of 13 letters.
    send(ws, cmd);
  }
  // Doubles as a barrier: commands are handled in the order sent, so a state with "ja" shows that
  // the earlier ones are done and that the socket survived them.
  send(ws, R"({"t":"setlang","lang":"ja"})");
  auto ja = readStateUntil(ws, [](const ojson& s) { return s["lang"] == "ja"; });
  ASSERT_TRUE(ja.has_value()) << ja.error().text();
  EXPECT_EQ(cfg_->Lang(), "ja");
  closeConn(ws);
}

TEST_F(UiServerTest, MalformedMessagesCloseTheMainSocket) {
  // Three degrees of malformed: text that is not JSON, JSON that is not an object, and an object
  // whose allow member is a string where a boolean is needed.
  for (const char* bad : {"not json", R"(["quit"])", R"({"t":"answer","allow":"yes"})"}) {
    auto ws = dial("/ws/main?" + tokenQuery());
    ASSERT_NE(ws, nullptr);
    // The greeting state has to be consumed first; otherwise the read after the bad message would
    // return it and not the close.
    ASSERT_TRUE(readJson(ws).has_value());
    send(ws, bad);
    auto r = readJson(ws);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(ErrCode::kClosed)) << bad << ": " << r.error().text();
    closeConn(ws);
  }
  // The array holding "quit" must close the socket without being taken for the command.
  EXPECT_FALSE(ui_->QuitRequested());
}

TEST_F(UiServerTest, QuitClosesTheSignalOnceAndLogsEachTime) {
  std::string log;
  SetLogCapture(&log);
  auto ws = dial("/ws/main?" + tokenQuery());
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(readJson(ws).has_value());
  EXPECT_FALSE(ui_->QuitRequested());

  // Atomic because the waiters add to it on the executor while the test reads it from outside.
  std::atomic<int> woken{0};
  // Coroutine lambdas take what they use as parameters: a temporary closure dies before they resume.
  auto waiter = [](UI* ui, std::atomic<int>* n) -> Task<void> {
    co_await ui->WaitQuit();
    (*n)++;
  };
  // Both start waiting before the quit is sent, and a third wait follows after it. Together they
  // show that the signal wakes every waiter and then stays set. The raw pointer holds because the
  // fixture keeps ui_ until TearDown.
  for (int i = 0; i < 2; i++) Spawn(ex(), waiter(ui_.get(), &woken));
  send(ws, R"({"t":"quit"})");
  send(ws, R"({"t":"quit"})");
  // A later command still works: the socket stays open after "quit".
  send(ws, R"({"t":"setlang","lang":"de"})");
  // The state with "de" can come only after both quits were handled, which makes the checks below
  // free of timing.
  ASSERT_TRUE(readStateUntil(ws, [](const ojson& s) { return s["lang"] == "de"; }).has_value());
  EXPECT_TRUE(ui_->QuitRequested());
  RunSync(ex(), ui_->WaitQuit());  // completes at once after the quit
  RunSync(ex(), [&]() -> Task<void> {
    // Polls for at most 100 times 10 ms, one second in all, because the waiters may resume
    // slightly after the signal is set.
    for (int i = 0; i < 100 && woken.load() < 2; i++) co_await SleepFor(10ms);
  }());
  EXPECT_EQ(woken.load(), 2) << "every waiter wakes";
  // Detached before the string is searched, so that the server no longer appends to it, and before
  // this local variable goes out of scope.
  SetLogCapture(nullptr);
  size_t count = 0;
  for (size_t p = log.find("quit requested from UI"); p != std::string::npos;
       p = log.find("quit requested from UI", p + 1)) {
    count++;
  }
  // The signal is set once, but two commands give two log lines.
  EXPECT_EQ(count, 2u) << log;
  EXPECT_EQ(log.find(ui_->Token()), std::string::npos) << "the token is never logged";
  closeConn(ws);
}

TEST_F(UiServerTest, OpenURLCallsTheHookWithTheWebSiteOnlyWhenThereIsOne) {
  auto saved = ProcessHooks().openURL;
  std::vector<std::string> opened;
  ProcessHooks().openURL = [&](const std::string& url) { opened.push_back(url); };
  const char* before = std::getenv("HV_SITE_URL");
  const std::string kept = before ? before : "";
  struct Case {
    const char* site;
    const char* lang;
  };
  for (Case c : {Case{"https://help.corvane.test/", "fr"}, Case{"", "de"}}) {
    corvane::testing::SetEnv("HV_SITE_URL", c.site);
    opened.clear();
    auto ws = dial("/ws/main?" + tokenQuery());
    ASSERT_NE(ws, nullptr);
    auto first = readJson(ws);
    ASSERT_TRUE(first.has_value());
    // The page learns whether there is a site to link to.
    EXPECT_EQ(first->contains("site"), *c.site != 0) << first->dump();
    send(ws, R"({"t":"openurl"})");
    send(ws,
         std::string(R"({"t":"setlang","lang":")") + c.lang + R"("})");  // its state push shows the command was done
    const std::string lang = c.lang;
    ASSERT_TRUE(readStateUntil(ws, [&](const ojson& s) { return s["lang"] == lang; }).has_value());
    EXPECT_EQ(opened, *c.site ? std::vector<std::string>{c.site} : std::vector<std::string>{}) << c.site;
    closeConn(ws);
  }
  if (before)
    corvane::testing::SetEnv("HV_SITE_URL", kept);
  else
    corvane::testing::UnsetEnv("HV_SITE_URL");
  ProcessHooks().openURL = saved;
}

TEST_F(UiServerTest, AnswerAndKickReachTheHostService) {
  auto ws = dial("/ws/main?" + tokenQuery());
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(readJson(ws).has_value());

  // An accept request: the state lists it, "answer" decides it.
  std::optional<AskAnswer> decision;
  auto asker = [](HostService* host, std::optional<AskAnswer>* out) -> Task<void> {
    *out = co_await host->askUser("203.0.113.9");
  };
  Spawn(ex(), asker(host_.get(), &decision));
  auto asked = readStateUntil(ws, [](const ojson& s) { return !s["requests"].empty(); });
  ASSERT_TRUE(asked.has_value()) << asked.error().text();
  std::string rid = (*asked)["requests"][0]["rid"];
  EXPECT_EQ((*asked)["requests"][0]["peer"], "203.0.113.9");
  send(ws, json{{"t", "answer"}, {"rid", rid}, {"allow", true}}.dump());
  ASSERT_TRUE(readStateUntil(ws, [](const ojson& s) { return s["requests"].empty(); }).has_value());
  RunSync(ex(), [&]() -> Task<void> {
    for (int i = 0; i < 100 && !decision; i++) co_await SleepFor(10ms);
  }());
  EXPECT_EQ(decision, std::optional<AskAnswer>(AskAnswer::kAllowed));

  // A running session: "kick" ends it through its handle.
  struct Handle : SessionHandle {
    std::atomic<int> kicks{0};
    void Kick() override { kicks++; }
  };
  auto h = std::make_shared<Handle>();
  host_->AddSession("sid-1", "198.51.100.7", "relay", h);
  ASSERT_TRUE(readStateUntil(ws, [](const ojson& s) { return s["sessions"].size() == 1; }).has_value());
  send(ws, R"({"t":"kick","sid":"sid-1"})");
  send(ws, R"({"t":"setlang","lang":"es"})");
  ASSERT_TRUE(readStateUntil(ws, [](const ojson& s) { return s["lang"] == "es"; }).has_value());
  EXPECT_EQ(h->kicks.load(), 1);
  // "codesDiffer" ends the session named, and only that one.
  send(ws, R"({"t":"codesDiffer","sid":"nobody"})");
  send(ws, R"({"t":"codesDiffer","sid":"sid-1"})");
  send(ws, R"({"t":"setlang","lang":"de"})");
  ASSERT_TRUE(readStateUntil(ws, [](const ojson& s) { return s["lang"] == "de"; }).has_value());
  EXPECT_EQ(h->kicks.load(), 2);
  closeConn(ws);
}

// A registration server that hands out a new code for every hello without a code.
struct CodeServer {
  // The handler captures this, so the object must stay at one address for as long as the server
  // runs; the test holds it through a unique_ptr.
  explicit CodeServer(Executor ex) : server(ex) {
    server.HandleWebSocket(
        "/host", [](HttpRequest&) { return std::optional<HttpResponse>(); },
        [this](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
          auto m = co_await c->ReadMessage();
          if (!m.has_value()) co_return;
          auto hello = json::parse(AsText(m->data), nullptr, false);
          std::string id = hello.value("id", std::string());
          // The counter is raised before use, so the first code is 100000000 + 1 = 100000001,
          // which has nine digits. A hello that names an id gets the same id back and uses up no
          // number.
          if (id.empty()) id = std::to_string(100000000 + ++issued);
          json reply;  // built outside the co_await: see core/async.h on g++ 12
          reply["t"] = "registered";
          reply["id"] = id;
          reply["token"] = "tok";
          reply["udp"] = 0;
          reply["privacy"] = json::array();
          reply["ai"] = false;
          co_await c->WriteText(reply.dump());
          // Reads and ignores further messages until the client goes away, which keeps this
          // handler, and with it the registration, alive.
          while ((co_await c->ReadMessage()).has_value()) {
          }
        });
    auto addr = server.Listen("127.0.0.1", 0);
    // EXPECT and not ASSERT, because the fatal macros contain a return statement that a
    // constructor does not allow.
    EXPECT_TRUE(addr.has_value());
    url = "ws://" + addr.value_or("");
    server.Start();
  }
  HttpServer server;
  std::string url;
  int issued = 0;
};

TEST_F(UiServerTest, NewCodePushesAnEmptyCodeUntilTheHostIsRegisteredAgain) {
  auto reg = std::make_unique<CodeServer>(ex());
  // Has to be set before Run starts; the address given in SetUp has no registration server behind
  // it.
  cfg_->SetServer(reg->url);
  auto root = Context::Root(ex());
  // Run keeps going until its context is cancelled, so it is spawned and the test talks to the UI
  // meanwhile.
  Spawn(ex(), host_->Run(root));
  auto ws = dial("/ws/main?" + tokenQuery());
  ASSERT_NE(ws, nullptr);
  auto online = readStateUntil(ws, [](const ojson& s) { return s["status"] == "online"; });
  ASSERT_TRUE(online.has_value()) << online.error().text();
  std::string firstCode = (*online)["code"];
  EXPECT_EQ(firstCode, "100000001");

  send(ws, R"({"t":"newcode"})");
  // Waiting for the empty code first makes sure that the next "online" state belongs to the new
  // registration and is not a leftover of the first.
  auto cleared = readStateUntil(ws, [](const ojson& s) { return s["code"] == ""; });
  ASSERT_TRUE(cleared.has_value()) << cleared.error().text();
  auto again = readStateUntil(ws, [](const ojson& s) { return s["status"] == "online"; });
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The host asked without an id again, which raised the counter to 2.
  EXPECT_EQ((*again)["code"], "100000002");
  closeConn(ws);
  // Cancels the host before stopping the server it is registered with, so that it does not try to
  // register again. Both steps must happen before reg goes out of scope.
  RunSync(ex(), [&]() -> Task<void> {
    root->Cancel();
    reg->server.Stop();
    co_return;
  }());
}

}  // namespace
}  // namespace corvane
