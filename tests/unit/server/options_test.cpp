/*
 * Checks ParseOptions and HelpText purely through their results, with no server started. Arguments
 * go in as a list of strings, and out comes either a filled options object or an error whose text
 * is searched for a telling piece, usually the flag at fault. The tests move from defaults and
 * single flags to rules between flags: a certificate needs its key, proxy ranges imply trust, and
 * the cluster flags depend on Redis.
 */
#include "server/options.h"

#include <gtest/gtest.h>

namespace corvane::rendezvous {
namespace {

TEST(OptionsTest, DefaultsMatchTheDocumentedOnes) {
  auto o = ParseOptions({});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->listenHost, "0.0.0.0");
  EXPECT_EQ(o->listenPort, 21118);
  EXPECT_EQ(o->udpPort, -1);  // same number as the TCP port
  EXPECT_EQ(o->sessionWait, std::chrono::seconds(10));
  EXPECT_EQ(o->hostIdle, std::chrono::seconds(90));
  EXPECT_EQ(o->guessWindow, std::chrono::minutes(30));
  EXPECT_EQ(o->guessBlock, std::chrono::minutes(30));
  EXPECT_FALSE(o->trustProxy);
}

TEST(OptionsTest, ParsesEveryFlagInBothForms) {
  // Mixes "--flag value" and "--flag=value" in one call, with a flag that takes no value in
  // between, so a parser that consumed one argument too many or too few would put later values in
  // the wrong place.
  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--udp=4000", "--data", "/tmp/d", "--cert", "c.pem", "--key=k.pem",
                         "--privacy", "p.json", "--trust-proxy", "--session-wait-ms", "250", "--guess-window-s=5",
                         "--guess-block-s", "7", "--host-idle-s", "3"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->listenHost, "127.0.0.1");
  EXPECT_EQ(o->listenPort, 0);
  // An explicit UDP port stands by itself and no longer follows the TCP port, which is 0 here.
  EXPECT_EQ(o->udpPort, 4000);
  EXPECT_EQ(o->dataDir, "/tmp/d");
  EXPECT_EQ(o->certFile, "c.pem");
  EXPECT_EQ(o->keyFile, "k.pem");
  EXPECT_EQ(o->privacyFile, "p.json");
  EXPECT_TRUE(o->trustProxy);
  // The unit is part of the flag's name: 250 for a flag ending in -ms is a quarter of a second,
  // while 5 for one ending in -s is five seconds.
  EXPECT_EQ(o->sessionWait, std::chrono::milliseconds(250));
  EXPECT_EQ(o->guessWindow, std::chrono::seconds(5));
  EXPECT_EQ(o->guessBlock, std::chrono::seconds(7));
  EXPECT_EQ(o->hostIdle, std::chrono::seconds(3));
}

// Brackets mark where an IPv6 address ends and are removed from the stored host, so "[::1]:80"
// gives "::1" and 80. An empty host, as in ":9000", means all IPv4 addresses.
TEST(OptionsTest, ListenAddressForms) {
  struct Case {
    const char* arg;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:21118", "127.0.0.1", 21118},
      {"[::1]:80", "::1", 80},
      {"[::]:0", "::", 0},
      {":9000", "0.0.0.0", 9000},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions({"--listen", c.arg});
    ASSERT_TRUE(o.has_value()) << c.arg << ": " << o.error().text();
    EXPECT_EQ(o->listenHost, c.host) << c.arg;
    EXPECT_EQ(o->listenPort, c.port) << c.arg;
  }
}

// Covers values just outside the allowed range and forms that could be misread. 65536 is one above
// the highest port, and "::1:80" without brackets could be an address with a port or an address
// alone. "-1" is refused for --udp although the field holds -1 by default, so that value cannot be
// given by hand.
TEST(OptionsTest, RejectsBadInputNamingTheFlag) {
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"--listen", "127.0.0.1"}, "--listen"},
      {{"--listen", "127.0.0.1:65536"}, "--listen"},
      {{"--listen", "::1:80"}, "brackets"},
      {{"--udp", "x"}, "--udp"},
      {{"--udp", "-1"}, "--udp"},
      {{"--udp"}, "missing value"},
      {{"--session-wait-ms", "0"}, "--session-wait-ms"},
      {{"--cert", "c.pem"}, "--cert and --key"},
      {{"--bogus"}, "--bogus"},
      {{"stray"}, "stray"},
      {{"--trust-proxy=yes"}, "takes no value"},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions(c.args);
    ASSERT_FALSE(o.has_value()) << c.args[0];
    // The message must contain the expected piece, not equal it, so the rest of the wording can
    // change freely.
    EXPECT_NE(o.error().text().find(c.mentions), std::string::npos) << o.error().text();
  }
}

TEST(OptionsTest, HelpDocumentsFlagsAndLimits) {
  std::string help = HelpText();
  // These are literal pieces of the help, limits included, so changing a number or its phrasing
  // there means changing it here as well.
  for (const char* s : {"--listen", "--udp", "--data", "--cert", "--key", "--privacy", "--trust-proxy", "--help",
                        "--trusted-proxies", "--max-connections", "listening on", "conn.tooManyTries",
                        "per IPv4 address (10) and its /24 (30)", "/56 (20)", "/48 (40)",
                        "20 connects failed against", "30 minutes", "33554432", "503", "429"}) {
    EXPECT_NE(help.find(s), std::string::npos) << s;
  }
  // Developer settings stay out of the operator's help.
  for (const char* s : {"--session-wait-ms", "--address-cap-scale", "--handshake-wait-s"}) {
    EXPECT_EQ(help.find(s), std::string::npos) << s;
  }
}

TEST(OptionsTest, TrustedProxiesNameRangesAndImplyTrust) {
  auto o = ParseOptions({"--trust-proxy"});
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->trustedProxies.Contains("127.0.0.1"));  // a proxy on this machine by default
  EXPECT_FALSE(o->trustedProxies.Contains("10.0.0.1"));
  o = ParseOptions({"--trusted-proxies", "10.0.0.0/8,2001:db8::/32"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_TRUE(o->trustProxy);
  EXPECT_TRUE(o->trustedProxies.Contains("10.1.1.1"));
  EXPECT_TRUE(o->trustedProxies.Contains("2001:db8:5::1"));
  EXPECT_FALSE(o->trustedProxies.Contains("127.0.0.1"));
  // An IPv4 address has 32 bits, so a prefix of 40 is impossible.
  auto bad = ParseOptions({"--trusted-proxies=10.0.0.0/40"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("--trusted-proxies"), std::string::npos) << bad.error().text();
  // The settings missing from the help are still accepted on the command line.
  o = ParseOptions({"--max-connections", "500", "--address-cap-scale", "100", "--handshake-wait-s", "3"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->maxConnections, 500u);
  EXPECT_EQ(o->addressCapScale, 100);
  EXPECT_EQ(o->handshakeWait, std::chrono::seconds(3));
}

// With --redis, both a node id and a shared secret file are required; without it, node flags are
// errors instead of being silently ignored.
TEST(OptionsTest, ClusterFlagsGoTogether) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // a piece of the error text, or nullptr when accepted
  };
  // Each refused row has one thing wrong. The empty --node-ca shows that a flag given with an
  // empty value differs from one left out, since the node without an authority is not refused for
  // that reason.
  const Case cases[] = {
      {"a full node", {"--redis", "redis://127.0.0.1:6379", "--node-id", "n-1.a_b", "--node-addr", "10.0.0.5:21118",
                       "--cluster-secret-file", "/etc/s", "--node-ca", "/etc/ca.pem"}, nullptr},
      {"no node id", {"--redis", "redis://127.0.0.1:6379", "--cluster-secret-file", "/etc/s"}, "--node-id"},
      {"no shared secret", {"--redis", "redis://127.0.0.1:6379", "--node-id", "n1"}, "--cluster-secret-file"},
      {"node flags without redis", {"--node-id", "n1"}, "need --redis"},
      {"a node authority without redis", {"--node-ca", "/etc/ca.pem"}, "need --redis"},
      {"an empty node authority", {"--redis", "unix:///r.sock", "--node-id", "n1", "--cluster-secret-file", "/s",
                                   "--node-ca", ""}, "--node-ca"},
      {"a node id with a colon", {"--redis", "unix:///r.sock", "--node-id", "n:1", "--cluster-secret-file", "/s"},
       "--node-id"},
      {"a node address without a port", {"--redis", "unix:///r.sock", "--node-id", "n1", "--cluster-secret-file", "/s",
                                         "--node-addr", "10.0.0.5"}, "--node-addr"},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions(c.args);
    // Has to come first, because searching for a null pointer in the error text would be
    // undefined. The values below belong to the single accepted row, so another accepted row would
    // need its own expectations.
    if (c.error == nullptr) {
      ASSERT_TRUE(o.has_value()) << c.name << ": " << o.error().text();
      EXPECT_EQ(o->redisUrl, "redis://127.0.0.1:6379");
      EXPECT_EQ(o->nodeId, "n-1.a_b");
      EXPECT_EQ(o->nodeAddr, "10.0.0.5:21118");
      EXPECT_EQ(o->clusterSecretFile, "/etc/s");
      EXPECT_EQ(o->nodeCaFile, "/etc/ca.pem");
    } else {
      ASSERT_FALSE(o.has_value()) << c.name;
      EXPECT_NE(o.error().text().find(c.error), std::string::npos) << c.name << ": " << o.error().text();
    }
  }
  // Alone, the server needs none of them.
  auto alone = ParseOptions({});
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->redisUrl.empty());
}

}  // namespace
}  // namespace corvane::rendezvous
