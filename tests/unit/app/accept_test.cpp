// Session acceptance refuses to key a handshake with a code other than the one the viewer asked for.
#include "app/accept.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log.h"
#include "net/http_server.h"
#include "net/ws_conn.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A stand-in for the server's /session socket: records whether the host sent anything before closing.
struct SessionEnd {
  // Port 0 lets the system pick a free port, so url can only be built from the address Listen
  // returns. The handler is in place before Start, so no connection can arrive without it.
  explicit SessionEnd(Executor ex) : server(ex) {
    server.HandleWebSocket(
        "/session", [](HttpRequest&) { return std::optional<HttpResponse>(); },
        [this](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
          // The deadline bounds the wait on a peer that stays connected but silent. A close and a
          // timeout both leave m without a value.
          c->SetReadDeadline(Clock::now() + 5s);
          auto m = co_await c->ReadMessage();
          // gotMessage is stored before ended, so a test that sees ended as true also reads the
          // final gotMessage.
          gotMessage = m.has_value();
          ended = true;
        });
    auto a = server.Listen("127.0.0.1", 0);
    EXPECT_TRUE(a.has_value());
    url = "ws://" + *a;
    server.Start();
  }
  ~SessionEnd() { server.Stop(); }
  HttpServer server;
  std::string url;
  std::atomic<bool> gotMessage{false}, ended{false};
};

TEST(AcceptSession, RefusesWhenTheCodeChangedOrIsEmpty) {
  IoThread io;
  SessionEnd end(io.executor());
  auto cfg = std::make_shared<Config>("/nonexistent/config.json", end.url);
  HostService::Options o;
  o.cfg = cfg;
  o.ex = io.executor();
  o.fingerprint = [] { return nlohmann::json::object(); };
  auto svc = HostService::Create(std::move(o));  // never registered: its code is empty
  auto deps = std::make_shared<AcceptDeps>();
  deps->root = Context::Root(io.executor());

  struct Case {
    const char* name;
    std::string noticeCode;
  };
  // In the second case both codes are empty and therefore equal, so comparing them is not enough
  // to refuse it; an empty code has to be refused in its own right.
  for (const Case& c : {Case{"notice for a code the host no longer holds", "123456789"},
                        Case{"notice while the host held no code", ""}}) {
    end.gotMessage = false;
    end.ended = false;
    std::string log;
    SetLogCapture(&log);
    IncomingSession in;
    in.server = end.url;
    in.sid = "sid-0123456789";
    in.from = "198.51.100.7";
    in.code = c.noticeCode;
    RunSync(io.executor(), acceptSession(svc, in, deps));
    SetLogCapture(nullptr);
    // The log shows only the first eight characters of the sid: sid-0123456789 appears as
    // sid-0123.
    EXPECT_NE(log.find("session sid-0123 from 198.51.100.7 refused: the host code changed"), std::string::npos)
        << c.name << ": " << log;
    // acceptSession may return before the server side has noticed the close, so gotMessage is
    // judged only once the handler has finished.
    auto until = Clock::now() + 5s;
    while (!end.ended && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(end.ended) << c.name;
    EXPECT_FALSE(end.gotMessage) << c.name << ": no handshake message may be sent";
  }
  RunSync(io.executor(), [&]() -> Task<void> {
    deps->root->Cancel();
    svc.reset();
    co_return;
  }());
}

}  // namespace
}  // namespace corvane
