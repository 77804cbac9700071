// wss:// against a local TLS server with a certificate made by the test, and dials through a CONNECT
// proxy written in the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/http_server.h"
#include "net/ws_conn.h"
#include "net_test_util.h"

#include "os_test_util.h"

namespace corvane {
namespace {

using namespace nettest;

// Ends at the first failed read or write, which is how a closed connection stops it.
Task<void> echoLoop(std::shared_ptr<WsConn> c) {
  for (;;) {
    auto m = co_await c->ReadMessage();
    if (!m.has_value()) co_return;
    if (!(co_await c->WriteMessage(m->type, m->data)).has_value()) co_return;
  }
}

// Writes one text message and expects it back.
Task<Status> roundTrip(std::shared_ptr<WsConn> c, std::string text) {
  CO_RETURN_IF_ERROR(co_await c->WriteText(text));
  CO_ASSIGN_OR_RETURN(Message m, co_await c->ReadMessage());
  if (m.type != MsgType::kText || AsText(m.data) != text) co_return Internal("echo mismatch");
  co_return Ok();
}

// Clients, both servers and any proxy share the fixture's io_context and the test thread, so
// nothing here needs a lock, but a blocking call inside a coroutine would stall every peer.
class TlsProxyTest : public IoFixture {
 protected:
  void SetUp() override {
    cert_ = std::make_unique<TestCert>(std::vector<std::string>{"echo.test"}, std::vector<std::string>{"127.0.0.1"});
    tlsServer_ = startServer(true);
    plainServer_ = startServer(false);
  }
  // Connections are closed and servers destroyed first; the drain then lets their pending handlers
  // run while conns_ still holds the client objects.
  void TearDown() override {
    for (auto& c : conns_) c->Close();
    tlsServer_.reset();
    plainServer_.reset();
    drain(100ms);
    conns_.clear();
  }

  // Listens on port 0, so the two servers never compete for a fixed port; tests read the chosen
  // one from Addr().
  std::unique_ptr<HttpServer> startServer(bool tls) {
    auto s = std::make_unique<HttpServer>(ex());
    if (tls) {
      auto st = s->UseTls(cert_->certFile(), cert_->keyFile());
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
    s->HandleWebSocket("/echo", nullptr, [](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
      co_await echoLoop(c);
    });
    auto addr = s->Listen("127.0.0.1", 0);
    EXPECT_TRUE(addr.has_value());
    s->Start();
    return s;
  }
  uint16_t tlsPort() { return PortOf(tlsServer_->Addr()); }
  uint16_t plainPort() { return PortOf(plainServer_->Addr()); }

  // Keeps a second reference to each opened connection, so TearDown can close it even when the
  // test body left early.
  Task<Result<std::shared_ptr<WsConn>>> dial(std::string url, DialOptions o) {
    auto r = co_await WsConn::Dial(std::move(url), std::move(o));
    if (r.has_value()) conns_.push_back(*r);
    co_return r;
  }

  std::unique_ptr<TestCert> cert_;
  std::unique_ptr<HttpServer> tlsServer_, plainServer_;
  std::vector<std::shared_ptr<WsConn>> conns_;
};

TEST_F(TlsProxyTest, WssWithTrustedCertificate) {
  // run blocks until the coroutine finishes, so the temporary lambda and the locals it captures by
  // reference stay alive throughout.
  run([&]() -> Task<void> {
    DialOptions o;
    o.proxy = "";
    o.caFile = cert_->certFile();
    auto c = co_await dial("wss://127.0.0.1:" + std::to_string(tlsPort()) + "/echo", o);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    // gtest's ASSERT macros use a plain return, which a coroutine may not contain. Checks inside
    // therefore use EXPECT and leave through co_return.
    if (!c.has_value()) co_return;
    auto st = co_await roundTrip(*c, "over tls");
    EXPECT_TRUE(st.has_value()) << st.error().text();
    // Large messages cross TLS records intact.
    Bytes big(3 << 20);
    // The value wraps at 256, so index 37 gives 259, stored as 3. Neighbouring bytes differ, which
    // makes a lost or shifted byte show up in the comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_TRUE((co_await (*c)->WriteMessage(MsgType::kBinary, big)).has_value());
    auto m = co_await (*c)->ReadMessage();
    EXPECT_TRUE(m.has_value() && m->data == big);
  }());
}

TEST_F(TlsProxyTest, WssRefusesUntrustedOrMismatchedCertificates) {
  // Carries the same names as the server's certificate but has its own key, so only the missing
  // trust can fail that case.
  TestCert other({"echo.test"}, {"127.0.0.1"});
  struct Case {
    const char* name;
    std::string host;
    std::string caFile;
  };
  // The first two rows have a matching address but no trust in the server's certificate. The last
  // has the trust but dials a name the certificate lacks.
  const std::vector<Case> cases = {
      {"system store only", "127.0.0.1", ""},
      {"another certificate trusted", "127.0.0.1", other.certFile()},
      {"name not in the certificate", "localhost", cert_->certFile()},
  };
  run([&]() -> Task<void> {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      DialOptions o;
      o.proxy = "";
      o.caFile = tc.caFile;
      // Three dials of up to 5 s each come to 15 s, which still fits within run's 20 s default.
      o.handshakeTimeout = 5s;
      auto r = co_await dial("wss://" + tc.host + ":" + std::to_string(tlsPort()) + "/echo", o);
      EXPECT_FALSE(r.has_value());
      if (r.has_value()) continue;
      EXPECT_EQ(r.error().code(), ErrCode::kUnavailable);
      EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
    }
  }());
}

TEST_F(TlsProxyTest, MissingCaFileIsReported) {
  run([&]() -> Task<void> {
    DialOptions o;
    o.proxy = "";
    o.caFile = "/nonexistent/ca.pem";
    auto r = co_await dial("wss://127.0.0.1:" + std::to_string(tlsPort()) + "/echo", o);
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      // The message has to name the path, so that a wrong setting can be found from the error
      // alone.
      EXPECT_NE(r.error().text().find("/nonexistent/ca.pem"), std::string::npos) << r.error().text();
    }
  }());
}

TEST_F(TlsProxyTest, WsThroughProxyWithCredentials) {
  // Destroyed before TearDown closes the connections. That works because a running tunnel does not
  // need the ConnectProxy object.
  ConnectProxy proxy(ex(), plainPort());
  run([&]() -> Task<void> {
    DialOptions o;
    o.proxy = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
    // The name is resolved by the proxy only (it sends every tunnel to our server).
    auto c = co_await dial("ws://echo.test:" + std::to_string(plainPort()) + "/echo", o);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (!c.has_value()) co_return;
    auto st = co_await roundTrip(*c, "through the proxy");
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }());
  // An ASSERT is possible here, outside the coroutine, and it stops the test before heads()[0]
  // would read an empty vector.
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string& head = proxy.heads()[0];
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(head.rfind("CONNECT echo.test:" + std::to_string(plainPort()) + " HTTP/1.1\r\n", 0), 0u) << head;
  // Basic credentials are the proxy URL's user and password, joined by a colon and Base64 encoded.
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << head;
}

TEST_F(TlsProxyTest, WssThroughProxyVerifiesTheTargetName) {
  ConnectProxy proxy(ex(), tlsPort());
  run([&]() -> Task<void> {
    DialOptions o;
    o.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    o.caFile = cert_->certFile();
    auto c = co_await dial("wss://echo.test:" + std::to_string(tlsPort()) + "/echo", o);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (c.has_value()) {
      EXPECT_TRUE((co_await roundTrip(*c, "tls in a tunnel")).has_value());
    }

    // Through the same tunnel, a name the certificate does not carry is refused.
    auto bad = co_await dial("wss://other.test:" + std::to_string(tlsPort()) + "/echo", o);
    EXPECT_FALSE(bad.has_value());
  }());
  // The refused dial counts as well: TLS starts only after the tunnel is open, so its CONNECT had
  // already been recorded.
  EXPECT_EQ(proxy.heads().size(), 2u);
}

TEST_F(TlsProxyTest, ProxyRefusalSaysTheStatus) {
  // With a status other than 200 the proxy answers and hangs up without contacting the target, so
  // the error can come only from the CONNECT reply.
  ConnectProxy proxy(ex(), plainPort(), 407);
  run([&]() -> Task<void> {
    DialOptions o;
    o.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto r = co_await dial("ws://echo.test:" + std::to_string(plainPort()) + "/echo", o);
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) co_return;
    EXPECT_EQ(r.error().code(), ErrCode::kUnavailable);
    EXPECT_NE(r.error().text().find("proxy CONNECT: HTTP 407"), std::string::npos) << r.error().text();
  }());
}

// Saves and restores environment variables around a test.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      testing::UnsetEnv(n);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); i++) {
      if (saved_[i]) testing::SetEnv(names_[i], *saved_[i]);
      else testing::UnsetEnv(names_[i]);
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(TlsProxyTest, ProxyFromTheEnvironment) {
  EnvGuard env({"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"});
  ConnectProxy proxy(ex(), plainPort());
  testing::SetEnv("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  run([&]() -> Task<void> {
    DialOptions o;  // proxy left to the environment
    auto c = co_await dial("ws://echo.test:" + std::to_string(plainPort()) + "/echo", o);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (c.has_value()) {
      EXPECT_TRUE((co_await roundTrip(*c, "env proxy")).has_value());
    }
    // Loopback targets go direct even with a proxy set.
    auto direct = co_await dial("ws://127.0.0.1:" + std::to_string(plainPort()) + "/echo", o);
    EXPECT_TRUE(direct.has_value()) << direct.error().text();
  }());
  EXPECT_EQ(proxy.heads().size(), 1u);
}

}  // namespace
}  // namespace corvane
