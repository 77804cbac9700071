// The handshake and the sealed channel over a real WebSocket on 127.0.0.1: the host half runs in the
// server's upgrade handler, the viewer half on a dialled connection.
#include <gtest/gtest.h>

#include "net/http_server.h"
#include "net/ws_conn.h"
#include "proto/handshake.h"
#include "proto_test_util.h"

namespace corvane::testing {
namespace {

struct HostSide {
  std::optional<Status> handshake;
  int echoed = 0;
};

// The host: handshake with code, then echo every sealed message back with its kind, until the viewer
// goes away.
Task<void> hostSession(std::shared_ptr<WsConn> ws, std::string code, HostSide* out) {
  auto r = co_await HostHandshake(ws, code, {}, {});
  if (!r.has_value()) {
    out->handshake = r.error();
    co_return;
  }
  out->handshake = Ok();
  auto secure = *r;
  for (;;) {
    auto m = co_await secure->Recv();
    if (!m.has_value()) break;
    if (!(co_await secure->Send(m->kind, m->payload)).has_value()) break;
    out->echoed++;
  }
}

class WsHandshakeTest : public ProtoTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(ex());
    auto addr = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(addr.has_value()) << addr.error().text();
    url_ = "ws://" + *addr + "/session";
    server_->HandleWebSocket(
        "/session", {},
        // Not a coroutine itself: the task gets its arguments now, not when it first runs.
        [this](HttpRequest, std::shared_ptr<WsConn> ws) { return hostSession(ws, hostCode_, &host_); });
    server_->Start();
  }
  void TearDown() override {
    server_->Stop();
    Drain();
  }

  std::unique_ptr<HttpServer> server_;
  std::string url_;
  std::string hostCode_ = "482913570";
  HostSide host_;
};

TEST_F(WsHandshakeTest, HandshakeAndSealedTrafficOverLoopback) {
  auto viewer = [](std::string url) -> Task<Status> {
    DialOptions opts;  // named: see core/async.h on g++ 12
    auto ws = co_await WsConn::Dial(url, opts);
    if (!ws.has_value()) co_return ws.error();
    std::shared_ptr<MsgConn> conn = *ws;
    CO_ASSIGN_OR_RETURN(auto secure, co_await ViewerHandshake(conn, "482913570"));
    Bytes big(3 << 20);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i ^ (i >> 9));
    const Bytes empty;
    struct Out {
      uint8_t kind;
      const Bytes* payload;
    } sent[] = {{kKindJSON, nullptr}, {kKindFileData, &big}, {kKindTile, &empty}};
    const std::string json = R"({"t":"caps"})";
    const Bytes jsonBytes = ToBytes(json);
    sent[0].payload = &jsonBytes;
    for (const auto& s : sent) {
      CO_RETURN_IF_ERROR(co_await secure->Send(s.kind, *s.payload));
      secure->Conn().SetReadDeadline(Clock::now() + 10s);
      CO_ASSIGN_OR_RETURN(auto back, co_await secure->Recv());
      if (back.kind != s.kind || back.payload != *s.payload) co_return Internal("echo differs");
    }
    CO_RETURN_IF_ERROR(secure->Close());
    co_return Ok();
  };
  auto st = Run(viewer(url_));
  EXPECT_TRUE(st.has_value()) << st.error().text();
  ASSERT_TRUE(host_.handshake.has_value());
  EXPECT_TRUE(host_.handshake->has_value()) << host_.handshake->error().text();
  EXPECT_EQ(host_.echoed, 3);
}

TEST_F(WsHandshakeTest, WrongCodeFailsBothEndsOverLoopback) {
  auto viewer = [](std::string url, HostSide* host) -> Task<Status> {
    DialOptions opts;  // named: see core/async.h on g++ 12
    auto ws = co_await WsConn::Dial(url, opts);
    if (!ws.has_value()) co_return ws.error();
    auto r = co_await ViewerHandshake(*ws, "482913571");
    // The host's result is set before its refusal goes out, but wait for it anyway.
    for (int i = 0; i < 200 && !host->handshake.has_value(); i++) co_await SleepFor(10ms);
    if (r.has_value()) co_return Internal("handshake with a wrong code succeeded");
    co_return r.error();
  };
  auto st = Run(viewer(url_, &host_));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "@conn.badCode");
  ASSERT_TRUE(host_.handshake.has_value());
  ASSERT_FALSE(host_.handshake->has_value());
  EXPECT_EQ(host_.handshake->error().text(), "@conn.badCode");
}

}  // namespace
}  // namespace corvane::testing
