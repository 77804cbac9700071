#include "server/udp_probe.h"

#include <gtest/gtest.h>

#include <map>

#include "server/transport.h"

namespace corvane::rendezvous {
namespace {

TEST(UdpProbeTest, AnswersOnlyTwelveByteProbes) {
  const uint8_t probe[12] = {0x00, 0x48, 0x56, 0x53, 1, 2, 3, 4, 5, 6, 7, 8};
  auto reply = ProbeReply(probe, sizeof probe, "203.0.113.5:40000");
  ASSERT_TRUE(reply.has_value());
  Bytes want(probe, probe + 12);
  for (char c : std::string("203.0.113.5:40000")) want.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(*reply, want);

  EXPECT_FALSE(ProbeReply(probe, 11, "x:1").has_value());
  uint8_t longer[13] = {0x00, 0x48, 0x56, 0x53};
  EXPECT_FALSE(ProbeReply(longer, 13, "x:1").has_value());
  const uint8_t punch[12] = {0x00, 0x48, 0x56, 0x50};  // a punch packet, not a probe
  EXPECT_FALSE(ProbeReply(punch, 12, "x:1").has_value());
}

TEST(UdpProbeTest, EndpointTextForms) {
  EXPECT_EQ(EndpointText("203.0.113.5", 1), "203.0.113.5:1");
  EXPECT_EQ(EndpointText("::ffff:203.0.113.5", 2), "203.0.113.5:2");
  EXPECT_EQ(EndpointText("2001:db8::1", 3), "[2001:db8::1]:3");
}

TEST(RequestTargetTest, DecodesPathAndQuery) {
  std::string path;
  std::map<std::string, std::string> q;
  ASSERT_TRUE(ParseTarget("/connect?code=123%20456&x=a+b&code=999", path, q));
  EXPECT_EQ(path, "/connect");
  EXPECT_EQ(q["code"], "123 456");  // the first value wins
  EXPECT_EQ(q["x"], "a b");
  ASSERT_TRUE(ParseTarget("/session?sid=", path, q));
  EXPECT_EQ(q["sid"], "");
  for (const char* bad : {"", "connect", "/x?code=%4", "/x?code=%zz", "/%"}) {
    EXPECT_FALSE(ParseTarget(bad, path, q)) << bad;
  }
}

}  // namespace
}  // namespace corvane::rendezvous
