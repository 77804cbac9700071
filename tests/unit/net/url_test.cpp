#include "net/internal/url.h"

#include <gtest/gtest.h>

#include <map>

#include "net/ws_conn.h"

namespace corvane {
namespace {

using netinternal::ParseProxyUrl;
using netinternal::ParseWsUrl;

struct WsUrlCase {
  const char* url;
  bool tls;
  const char* host;
  uint16_t port;
  const char* hostHeader;
  const char* target;
};

TEST(WsUrlTest, ParsesSchemeHostPortAndTarget) {
  const WsUrlCase cases[] = {
      {"ws://127.0.0.1:21118/host", false, "127.0.0.1", 21118, "127.0.0.1:21118", "/host"},
      {"wss://Rv.Example.com/connect?code=123%20456", true, "rv.example.com", 443, "Rv.Example.com",
       "/connect?code=123%20456"},
      {"ws://example.com", false, "example.com", 80, "example.com", "/"},
      {"ws://example.com?x=1", false, "example.com", 80, "example.com", "/?x=1"},
      {"ws://[::1]:8080/a#frag", false, "::1", 8080, "[::1]:8080", "/a"},
      {"WSS://h:1/", true, "h", 1, "h:1", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseWsUrl(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(WsUrlTest, RefusesMalformedUrls) {
  const char* bad[] = {
      "http://example.com/",   // not a WebSocket scheme
      "example.com:80/x",      // no scheme
      "ws://",                 // no host
      "ws://:80/",             // no host
      "ws://h:0/",             // port out of range
      "ws://h:65536/",         // port out of range
      "ws://h:8x/",            // port not a number
      "ws://::1/",             // IPv6 without brackets
      "ws://[::1/",            // unclosed bracket
      "ws://[zz::1]/",         // not an IPv6 address
      "ws://user:pw@h/",       // credentials in the URL
      "ws://h/a b",            // space in the target
  };
  for (const char* url : bad) {
    auto u = ParseWsUrl(url);
    EXPECT_FALSE(u.has_value()) << url;
    if (!u.has_value()) {
      EXPECT_EQ(u.error().code(), ErrCode::kInvalidArgument) << url;
    }
  }
}

TEST(ProxyUrlTest, ParsesFormsAndCredentials) {
  auto p = ParseProxyUrl("http://user:p%40ss@proxy.local:3128/");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->host, "proxy.local");
  EXPECT_EQ(p->port, 3128);
  EXPECT_EQ(p->authorization, "Basic dXNlcjpwQHNz");  // base64("user:p@ss")

  auto bare = ParseProxyUrl("10.0.0.1:8080");
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_EQ(bare->host, "10.0.0.1");
  EXPECT_EQ(bare->port, 8080);
  EXPECT_EQ(bare->authorization, "");

  auto noPort = ParseProxyUrl("http://proxy");
  ASSERT_TRUE(noPort.has_value());
  EXPECT_EQ(noPort->port, 80);

  for (const char* url : {"socks5://h:1080", "https://h:443", "http://h:1/path", "http://"}) {
    auto r = ParseProxyUrl(url);
    EXPECT_FALSE(r.has_value()) << url;
  }
  // The error never repeats the URL, which may hold a password.
  auto r = ParseProxyUrl("socks5://user:secret@h:1080");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
}

TEST(PercentTest, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(netinternal::PercentDecode("a%20b%2Fc", false), "a b/c");
  EXPECT_EQ(netinternal::PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(netinternal::PercentDecode("a+b", true), "a b");
  EXPECT_EQ(netinternal::PercentDecode("%e2%82%AC", false), "\xe2\x82\xac");
  EXPECT_FALSE(netinternal::PercentDecode("%", false).has_value());
  EXPECT_FALSE(netinternal::PercentDecode("%4", false).has_value());
  EXPECT_FALSE(netinternal::PercentDecode("%g1", false).has_value());
  EXPECT_FALSE(netinternal::PercentDecode("ab%", false).has_value());
}

// ---------------------------------------------------------------------------------------------------
struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* want;  // "" = direct
};

TEST(ProxyEnvTest, ChoosesProxyByScheme) {
  const EnvCase cases[] = {
      {"ws uses HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}}, "ws", "example.com", 80,
       "http://p:1"},
      {"wss uses HTTPS_PROXY", {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}}, "wss", "example.com",
       443, "http://s:2"},
      {"lower-case names", {{"https_proxy", "http://s:2"}}, "wss", "example.com", 443, "http://s:2"},
      {"upper case first", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "ws", "example.com", 80,
       "http://up:1"},
      {"wss ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "wss", "example.com", 443, ""},
      {"nothing set", {}, "ws", "example.com", 80, ""},
      {"loopback name", {{"HTTP_PROXY", "http://p:1"}}, "ws", "localhost", 80, ""},
      {"loopback IPv4", {{"HTTP_PROXY", "http://p:1"}}, "ws", "127.0.0.2", 80, ""},
      {"loopback IPv6", {{"HTTP_PROXY", "http://p:1"}}, "ws", "::1", 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto getenv = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProxyFromEnvironment(c.scheme, c.host, c.port, getenv), c.want);
  }
}

TEST(ProxyEnvTest, NoProxyEntries) {
  struct Case {
    const char* noProxy;
    const char* host;
    uint16_t port;
    bool direct;
  };
  const Case cases[] = {
      {"example.com", "example.com", 80, true},
      {"example.com", "rv.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {".example.com", "rv.example.com", 80, true},
      {".example.com", "example.com", 80, false},
      {"EXAMPLE.com", "example.com", 80, true},
      {"*", "anything.net", 80, true},
      {"other.org, example.com ", "example.com", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.0.0.0/8", "10.200.1.1", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"fd00::/8", "fd12::1", 80, true},
      {"[fd00::1]:80", "fd00::1", 80, true},
      {"", "example.com", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " vs " + c.host);
    auto getenv = [&](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "HTTP_PROXY") return "http://p:1";
      if (std::string(n) == "no_proxy") return c.noProxy;
      return std::nullopt;
    };
    EXPECT_EQ(ProxyFromEnvironment("ws", c.host, c.port, getenv).empty(), c.direct);
  }
}

}  // namespace
}  // namespace corvane
