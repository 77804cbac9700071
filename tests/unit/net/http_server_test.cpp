/*
 * Runs a real HttpServer on a loopback port and talks to it with raw request bytes, so that
 * malformed, pipelined and half-sent requests can be tried as well as good ones. The fixture
 * registers its routes, listens on a port the system picks and starts the server; http() then
 * sends the bytes and reports what came back, how long it took and whether the server closed the
 * connection. The /echo handler answers with what it received and keeps a copy in last_ for the
 * tests. Later tests cover timeouts, stopping, body limits per request, admission of connections
 * and WebSocket upgrades.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <any>
#include "core/encoding.h"

#include "net_test_util.h"

namespace corvane {
namespace {

using namespace nettest;

// A server on 127.0.0.1:0 with a few routes that report what they received.
class HttpServerTest : public IoFixture {
 protected:
  // Virtual, so that HttpTimeoutTest can start the same server with other options.
  void SetUp() override { startServer({}); }

  // Routes go in before Listen and Start, so the first connection already finds them. A test that
  // needs other options can drop server_ and call this again.
  void startServer(HttpServer::Options opts) {
    server_ = std::make_unique<HttpServer>(ex(), opts);
    server_->Handle("/echo", [this](HttpRequest& req) -> Task<HttpResponse> {
      // Kept as a copy, so a test can inspect the request after the exchange is over.
      last_ = req;
      nlohmann::json j;
      j["method"] = req.method;
      j["path"] = req.path;
      j["body"] = req.body;
      j["tooLarge"] = req.bodyTooLarge;
      co_return HttpResponse::Json(200, j);
    }, RouteOptions{16});
    // Routes are registered in decoded form; a client reaches this one as /a%20b.
    server_->Handle("/a b", [](HttpRequest& req) -> Task<HttpResponse> {
      co_return HttpResponse::Text(200, "spaced");
    });
    auto addr = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(addr.has_value()) << addr.error().text();
    addr_ = *addr;
    port_ = PortOf(addr_);
    server_->Start();
  }

  // Sends the bytes exactly as given, with no headers added, so each test decides for itself
  // whether to ask for Connection: close.
  RawExchange http(std::string raw, Duration limit = 5s) { return run(RawHttp(port_, std::move(raw), limit)); }

  std::unique_ptr<HttpServer> server_;
  std::string addr_;
  uint16_t port_ = 0;
  HttpRequest last_;
};

TEST_F(HttpServerTest, ListenReportsBoundAddress) {
  EXPECT_EQ(addr_.rfind("127.0.0.1:", 0), 0u) << addr_;
  EXPECT_NE(port_, 0);
  EXPECT_EQ(server_->Addr(), addr_);

  HttpServer second(ex());
  // The fixture's server already holds this port, so the second bind has to fail and name the
  // address in its error.
  auto busy = second.Listen("127.0.0.1", port_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().text().find("listen tcp 127.0.0.1:"), std::string::npos) << busy.error().text();
  // The same object is asked again after its failed Listen. A host it cannot use is reported as an
  // invalid argument.
  auto bad = second.Listen("localhost.invalid", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrCode::kInvalidArgument);
}

TEST_F(HttpServerTest, ExactRoutesAndFallback) {
  // Four requests in one write over one connection: the answers must come back in the same order,
  // and only the last request asks for the close. The 404s in between must not end the connection.
  auto x = http(
      "GET /echo?t=abc&k=x%20y&t=2 HTTP/1.1\r\nHost: " + addr_ + "\r\nX-Custom: Yes\r\n\r\n"
      "GET /echo/ HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /a%20b HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto rs = ParseResponses(x.data);
  ASSERT_EQ(rs.size(), 4u) << x.data;
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_EQ(rs[0].headers["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(rs[0].body)["path"], "/echo");
  EXPECT_EQ(rs[1].status, 404);  // exact match only: "/echo/" is not "/echo"
  EXPECT_EQ(rs[1].body, "404 page not found\n");
  EXPECT_EQ(rs[2].status, 200);
  EXPECT_EQ(rs[2].body, "spaced");
  EXPECT_EQ(rs[3].status, 404);
  EXPECT_TRUE(x.closedByPeer);

  // What the handler saw of the first request.
  EXPECT_EQ(last_.method, "GET");
}

TEST_F(HttpServerTest, RequestFieldsAreDecoded) {
  http("GET /echo?t=abc&k=x%20y&t=2&p=a+b HTTP/1.1\r\nHost: " + addr_ +
       "\r\nX-HV-Token: tok\r\nX-Forwarded-For: 203.0.113.1\r\nx-forwarded-for: 10.0.0.1, 10.0.0.2\r\n"
       "Connection: close\r\n\r\n");
  // The target stays as sent, escapes included, while path and the query values are decoded.
  EXPECT_EQ(last_.target, "/echo?t=abc&k=x%20y&t=2&p=a+b");
  EXPECT_EQ(last_.path, "/echo");
  EXPECT_EQ(last_.Query("t"), "abc");  // first value wins
  EXPECT_EQ(last_.Query("k"), "x y");
  // In a query both '+' and %20 stand for a space.
  EXPECT_EQ(last_.Query("p"), "a b");
  EXPECT_EQ(last_.Query("missing"), std::nullopt);
  EXPECT_EQ(last_.Header("x-hv-token"), "tok");  // case-insensitive
  EXPECT_EQ(last_.Header("HOST"), addr_);
  EXPECT_EQ(last_.Header("Origin"), std::nullopt);
  EXPECT_EQ(last_.HeaderOr("Origin", "none"), "none");
  EXPECT_EQ(last_.remoteIp, "127.0.0.1");
  EXPECT_NE(last_.remotePort, 0);
  EXPECT_FALSE(last_.upgrade);
  // A field sent more than once: every value, in order.
  EXPECT_EQ(last_.Header("X-Forwarded-For"), "203.0.113.1");
  // The two fields are joined with the given separator, and the second keeps its own ", ", which
  // is why the spacing is uneven.
  EXPECT_EQ(last_.JoinedHeader("X-Forwarded-For", ","), "203.0.113.1,10.0.0.1, 10.0.0.2");
  EXPECT_EQ(last_.JoinedHeader("X-Missing", ","), std::nullopt);
}

TEST_F(HttpServerTest, CustomFallbackAndResponseHeaders) {
  // Set while the server is already running; it takes the place of the built-in 404 answer.
  server_->HandleFallback([](HttpRequest& req) -> Task<HttpResponse> {
    auto r = HttpResponse::Text(200, "fallback " + req.path);
    r.SetHeader("Cache-Control", "no-store").SetHeader("X-Frame-Options", "DENY").SetHeader("cache-control", "x");
    co_return r;
  });
  auto rs = ParseResponses(http("GET /index.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").data);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].body, "fallback /index.html");
  EXPECT_EQ(rs[0].headers["cache-control"], "x");  // SetHeader replaces case-insensitively
  EXPECT_EQ(rs[0].headers["x-frame-options"], "DENY");
  EXPECT_EQ(rs[0].headers["content-type"], "text/plain; charset=utf-8");
}

TEST_F(HttpServerTest, HeadGetsHeadersWithoutBody) {
  server_->HandleFallback([](HttpRequest&) -> Task<HttpResponse> { co_return HttpResponse::Text(200, "0123456789"); });
  // The pipelined GET exposes a stray body: its bytes would sit between the HEAD headers and the
  // next status line. The raw text is searched because a parser that trusts Content-Length would
  // take the first 10 bytes of the GET answer for the HEAD body.
  auto x = http("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The HEAD answer announces 10 bytes but carries none, so the GET answer follows directly.
  auto headEnd = x.data.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_NE(x.data.find("Content-Length: 10"), std::string::npos);
  // Skips the 4 bytes of the blank line and compares the 8 characters of "HTTP/1.1".
  EXPECT_EQ(x.data.compare(headEnd + 4, 8, "HTTP/1.1"), 0) << x.data;
  EXPECT_NE(x.data.find("0123456789"), std::string::npos);
}

TEST_F(HttpServerTest, BodyLimitIsReportedToTheHandler) {
  struct Case {
    const char* name;
    std::string request;
    bool tooLarge;
    std::string body;
  };
  const std::string h = "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  // The /echo route allows 16 bytes. Chunk sizes are hexadecimal, so the chunk marked 10 fills the
  // limit exactly and the one-byte chunk after it makes 17. A body over the limit still reaches
  // the handler, but flagged and empty rather than cut short.
  const Case cases[] = {
      {"at the limit", h + "Content-Length: 16\r\n\r\n0123456789abcdef", false, "0123456789abcdef"},
      {"one over", h + "Content-Length: 17\r\n\r\n0123456789abcdefg", true, ""},
      {"far over", h + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'x'), true, ""},
      {"chunked within", h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, "hello"},
      {"chunked over", h + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n", true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = http(c.request);
    auto rs = ParseResponses(x.data);
    ASSERT_EQ(rs.size(), 1u) << x.data;
    auto j = nlohmann::json::parse(rs[0].body);
    EXPECT_EQ(j["tooLarge"], c.tooLarge);
    EXPECT_EQ(j["body"], c.body);
    EXPECT_TRUE(x.closedByPeer);
  }
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  auto x = http("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
                "Connection: close\r\n\r\nhello");
  auto rs = ParseResponses(x.data);
  // The interim 100 and the final answer both count as responses, in that order.
  ASSERT_EQ(rs.size(), 2u) << x.data;
  EXPECT_EQ(rs[0].status, 100);
  EXPECT_EQ(rs[1].status, 200);
  EXPECT_EQ(nlohmann::json::parse(rs[1].body)["body"], "hello");
}

TEST_F(HttpServerTest, OversizedBodyClosesConnectionAfterAnswer) {
  // Keep-alive was asked for, but the unread rest of the body makes the connection unusable.
  auto x = http("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n0123456789abcdefg"
                "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  auto rs = ParseResponses(x.data);
  // The GET behind the oversized body must stay unanswered; a second response would mean the
  // server had gone on reading from this connection.
  ASSERT_EQ(rs.size(), 1u) << x.data;
  EXPECT_EQ(rs[0].headers["connection"], "close");
  EXPECT_TRUE(x.closedByPeer);
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndClose) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // None of these asks for a close, so the server has to hang up by itself. The binary case passes
  // its length of 15 because it contains zero bytes, which would otherwise end the string early.
  // The last header is 70 * 1024 = 71,680 characters long and gets 431 instead of 400.
  const Case cases[] = {
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
      {"binary junk", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad escape in the query", "GET /echo?t=1&k=%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = http(c.raw);
    auto rs = ParseResponses(x.data);
    ASSERT_EQ(rs.size(), 1u) << x.data;
    EXPECT_EQ(rs[0].status, c.status);
    EXPECT_TRUE(x.closedByPeer);
  }
  // The server still serves after all that.
  auto rs = ParseResponses(http("GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").data);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 200);
}

TEST_F(HttpServerTest, HandlerExceptionBecomes500) {
  server_->Handle("/boom", [](HttpRequest&) -> Task<HttpResponse> {
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
    // would leave the call itself instead of surfacing when the task is awaited.
    co_return HttpResponse::Text(200, "unreachable");
  });
  auto rs = ParseResponses(http("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n").data);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 500);
}

class HttpTimeoutTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServer::Options o;
    // Both limits are short so that the tests can wait for them to expire.
    o.readHeaderTimeout = 300ms;
    o.bodyTimeout = 300ms;
    startServer(o);
  }
};

TEST_F(HttpTimeoutTest, SilentOrSlowClientsAreClosed) {
  struct Case {
    const char* name;
    std::string sent;
  };
  // The first two cases run into the header limit, the third into the body limit, with 3 of its 10
  // announced bytes sent.
  const Case cases[] = {
      {"sends nothing", ""},
      {"half a header", "GET /echo HTTP/1.1\r\nHost: h\r\n"},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = http(c.sent, 5s);
    EXPECT_TRUE(x.closedByPeer);
    // 50 ms below the configured 300 ms, to allow for differences in when the two sides start
    // timing.
    EXPECT_GE(x.elapsed, 250ms);
    // Well under the client's own 5 s, so it was the server that ended the exchange.
    EXPECT_LT(x.elapsed, 3s);
  }
}

TEST_F(HttpTimeoutTest, IdleKeepAliveConnectionIsClosed) {
  // Does not ask for a close, so after the answer the server waits for another request and must
  // give up on its own.
  auto x = http("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", 5s);
  EXPECT_EQ(ParseResponses(x.data).size(), 1u);
  EXPECT_TRUE(x.closedByPeer);
  EXPECT_LT(x.elapsed, 3s);
}

TEST_F(HttpServerTest, StopClosesListenerAndIdleConnections) {
  // The server and port are parameters, not captures: parameters are copied into the coroutine's
  // frame, while captures stay in the lambda object.
  auto result = run([](HttpServer* s, uint16_t port) -> Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    // An idle keep-alive connection, then Stop.
    tcp::socket idle(ex);
    co_await idle.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
    // Gives the server time to accept the connection, so that Stop has an idle one to close.
    co_await SleepMs(50);
    s->Stop();
    char b[16];
    // If Stop left the connection open, the read below would never end. After 3 s this timer
    // closes the socket, and the read fails with an error that does not count as closed by the
    // server.
    asio::steady_timer guard(ex, 3s);
    guard.async_wait([&idle](boost::system::error_code ec) {
      // Cancelling the timer calls this with an error, and then the socket is left alone.
      if (!ec) idle.close();
    });
    auto [rec, n] = co_await idle.async_read_some(asio::buffer(b), kUseAwaitable);
    guard.cancel();
    // An orderly end and a reset both show that the server let go.
    bool idleClosed = rec == asio::error::eof || rec == asio::error::connection_reset;
    tcp::socket late(ex);
    auto [cec] = co_await late.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
    // Connecting after Stop has to fail, so here an error is the wanted result.
    co_return std::make_pair(idleClosed, static_cast<bool>(cec));
  }(server_.get(), port_));
  EXPECT_TRUE(result.first) << "idle connection left open";
  EXPECT_TRUE(result.second) << "listener still accepting";
}

// A per-request body limit: the route decides from the request; a body where none is wanted (limit 0)
// is a bad request that never reaches the handler.
TEST_F(HttpServerTest, BodyLimitPerRequest) {
  int handled = 0;
  RouteOptions ro;
  // Depends on the request and not on a fixed route limit: 8 bytes for /upload, 0 for every other
  // path.
  ro.bodyLimitFor = [](const HttpRequest& req) -> size_t { return req.path == "/upload" ? 8 : 0; };
  server_->HandleFallback([&handled](HttpRequest& req) -> Task<HttpResponse> {
    handled++;
    co_return HttpResponse::Text(200, req.bodyTooLarge ? "too large" : "got " + req.body);
  }, ro);
  // Going over a limit above zero still calls the handler, as 9 bytes against 8 do. With limit 0
  // the announced body is enough for a 400: the request with length 2,000,000 sends only 3 bytes
  // and is answered without waiting for the rest. A request with no body passes even at limit 0.
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
    int handled;
  } cases[] = {
      {"within", "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", 200,
       "got abc", 1},
      {"over", "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789", 200, "too large", 1},
      {"no body wanted", "POST /healthz HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\nabc", 400,
       "bad request\n", 0},
      {"chunked, none wanted", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       400, "bad request\n", 0},
      {"no body at all", "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200, "got ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback is registered once and counts across cases, so the count starts again for each.
    handled = 0;
    auto x = http(c.request);
    auto rs = ParseResponses(x.data);
    ASSERT_EQ(rs.size(), 1u) << x.data;
    EXPECT_EQ(rs[0].status, c.status);
    EXPECT_EQ(rs[0].body, c.body);
    EXPECT_EQ(handled, c.handled);
    EXPECT_TRUE(x.closedByPeer);
  }
}

// Admission: each accepted connection is served, answered once and closed, or dropped, by the peer's
// address; the ticket lives exactly as long as the connection. Server-wide headers go on every
// answer, refusals and built-in errors included.
TEST_F(HttpServerTest, AdmissionAndServerWideHeaders) {
  // Shared with the admission callback and the ticket deleters, which may still run after a client
  // has seen its connection close.
  auto released = std::make_shared<int>(0);
  auto next = std::make_shared<int>(0);
  HttpServer::Options o;
  o.responseHeaders = {{"Server", "test-server"}, {"Cache-Control", "no-store"}};
  o.admit = [released, next](const std::string& ip) {
    Admission a;
    EXPECT_EQ(ip, "127.0.0.1");
    // Numbers the connections from 0: number 1 is refused, number 2 is dropped, and the others are
    // served.
    const int n = (*next)++;
    if (n == 1) a.refusal = HttpResponse::Text(503, "busy\n");
    if (n == 2) a.drop = true;
    // A shared_ptr made with a deleter runs it even for a null pointer, once the last copy goes.
    // That counts the end of each connection without needing an object. The dropped one gets no
    // ticket.
    if (n != 2) a.ticket = std::shared_ptr<void>(nullptr, [released](void*) { ++*released; });
    return a;
  };
  // SetUp has already started a server with default options; it goes first, so that only the new
  // one is in use.
  server_.reset();
  startServer(o);

  auto served = http("GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto rs = ParseResponses(served.data);
  ASSERT_EQ(rs.size(), 1u) << served.data;
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_EQ(rs[0].headers["server"], "test-server");
  EXPECT_EQ(rs[0].headers["cache-control"], "no-store");

  // Asks for no close, yet the refusal must be the last thing sent on this connection.
  auto refused = http("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  rs = ParseResponses(refused.data);
  ASSERT_EQ(rs.size(), 1u) << refused.data;
  EXPECT_EQ(rs[0].status, 503);
  EXPECT_EQ(rs[0].body, "busy\n");
  EXPECT_EQ(rs[0].headers["server"], "test-server");
  EXPECT_TRUE(refused.closedByPeer);

  auto dropped = http("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(dropped.data, "");
  EXPECT_TRUE(dropped.closedByPeer);

  // The fourth connection is admitted, so the 400 comes from reading the request and not from
  // admission.
  auto bad = http("NOT HTTP\r\n\r\n");
  rs = ParseResponses(bad.data);
  ASSERT_EQ(rs.size(), 1u) << bad.data;
  EXPECT_EQ(rs[0].status, 400);
  EXPECT_EQ(rs[0].headers["server"], "test-server");
  // The client may see the close before the server has dropped its last reference, so the ticket
  // count is read a little later.
  drain(50ms);
  EXPECT_EQ(*released, 3);  // the served, the refused and the malformed connection
}

// The upgrade check hands the socket handler what it found, and a handler that hands the connection
// on keeps it open after returning.
TEST_F(HttpServerTest, UpgradeStateAndHandOff) {
  // Holding the connection here is what keeps it usable once the handler has returned.
  std::vector<std::shared_ptr<WsConn>> kept;
  std::string seenState;
  UpgradeOptions keepOpen;
  // Otherwise the server would close the connection when the handler returns, as /closing shows
  // below.
  keepOpen.closeOnReturn = false;
  server_->HandleWebSocket(
      "/handoff",
      [](HttpRequest& req) -> std::optional<HttpResponse> {
        EXPECT_TRUE(req.upgrade);
        // Travels with the request to the socket handler; for k=42 it reads "redeemed 42".
        req.state = "redeemed " + req.Query("k").value_or("");
        return std::nullopt;
      },
      [&](HttpRequest req, std::shared_ptr<WsConn> ws) -> Task<void> {
        // The pointer form of any_cast gives null on a type mismatch instead of throwing;
        // seenState then stays empty and the comparison below fails.
        if (auto* s = std::any_cast<std::string>(&req.state)) seenState = *s;
        kept.push_back(std::move(ws));
        co_return;
      },
      keepOpen);
  // A null check lets every upgrade on this path through.
  server_->HandleWebSocket("/closing", nullptr, [](HttpRequest, std::shared_ptr<WsConn>) -> Task<void> { co_return; });

  run([&]() -> Task<void> {
    DialOptions d;
    d.proxy = "";
    const std::string handoffUrl = "ws://" + addr_ + "/handoff?k=42";
    auto c = co_await WsConn::Dial(handoffUrl, d);
    EXPECT_TRUE(c.has_value());
    // The ASSERT macros use a plain return, which a coroutine does not allow, so each essential
    // check is an EXPECT followed by co_return.
    if (!c.has_value()) co_return;
    // Dial can finish before the server has run its handler, so this polls for up to 200 * 5 ms =
    // 1 s.
    for (int i = 0; i < 200 && kept.empty(); i++) co_await SleepMs(5);
    EXPECT_EQ(kept.size(), 1u);
    if (kept.empty()) co_return;
    EXPECT_EQ(seenState, "redeemed 42");
    // The handler has returned; the connection still carries messages both ways.
    EXPECT_TRUE((co_await (*c)->WriteText("ping")).has_value());
    auto got = co_await kept[0]->ReadMessage();
    EXPECT_TRUE(got.has_value());
    if (got.has_value()) {
      EXPECT_EQ(AsText(got->data), "ping");
    }
    EXPECT_TRUE((co_await kept[0]->WriteText("pong")).has_value());
    auto back = co_await (*c)->ReadMessage();
    EXPECT_TRUE(back.has_value());

    // The default: the server closes the connection when the handler returns.
    const std::string closingUrl = "ws://" + addr_ + "/closing";
    auto closing = co_await WsConn::Dial(closingUrl, d);
    EXPECT_TRUE(closing.has_value());
    if (!closing.has_value()) co_return;
    auto end = co_await (*closing)->ReadMessage();
    // The read ends because the empty handler has returned and the server has closed its side.
    EXPECT_TRUE(FailedWith(end, ErrCode::kClosed));
    (*c)->Close();
    (*closing)->Close();
    // The server leaves this connection to whoever took it, so the test has to close it.
    kept[0]->Close();
  }());
}

}  // namespace
}  // namespace corvane
