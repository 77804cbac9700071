/*
 * Checks that a probe is answered with its own 12 bytes followed by the given endpoint text, and
 * how that text is formed from an address and a port.
 */
#include "server/udp_probe.h"

#include <gtest/gtest.h>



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
  // The first four bytes match a probe, so the length alone refuses this one.
  uint8_t longer[13] = {0x00, 0x48, 0x56, 0x53};
  EXPECT_FALSE(ProbeReply(longer, 13, "x:1").has_value());
  const uint8_t punch[12] = {0x00, 0x48, 0x56, 0x50};  // a punch packet, not a probe
  EXPECT_FALSE(ProbeReply(punch, 12, "x:1").has_value());
}

TEST(UdpProbeTest, EndpointTextForms) {
  EXPECT_EQ(EndpointText("203.0.113.5", 1), "203.0.113.5:1");
  // An IPv4 address mapped into IPv6 loses its prefix, while real IPv6 gets brackets to set its
  // colons apart from the port's.
  EXPECT_EQ(EndpointText("::ffff:203.0.113.5", 2), "203.0.113.5:2");
  EXPECT_EQ(EndpointText("2001:db8::1", 3), "[2001:db8::1]:3");
}

}  // namespace
}  // namespace corvane::rendezvous
