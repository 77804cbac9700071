// What the host accepts from the rendezvous server on its registration connection.
#include "app/registration_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DecodeRegistrationReply, AcceptsTheRepliesAndRefusesWrongTypes) {
  auto ok = DecodeRegistrationReply(
      bytes(R"({"t":"registered","id":"123456789","token":"tk","udp":21118,"privacy":["bank"],"ai":true})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->first, "registered");
  EXPECT_EQ(ok->second.id, "123456789");
  EXPECT_EQ(ok->second.udp, 21118);
  EXPECT_EQ(ok->second.privacy, std::vector<std::string>{"bank"});
  EXPECT_TRUE(ok->second.ai);
  // Null counts as absent, so udp falls back to 0 and the reply is still accepted.
  auto nulls = DecodeRegistrationReply(bytes(R"({"t":"registered","id":null,"udp":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->second.udp, 0);

  struct Case {
    const char* name;
    std::string text;
  };
  // A bad member refuses the whole reply rather than being dropped. 65536 is one past the largest
  // port; 21118.5 and 1e300 show that a number is not rounded or clamped to fit; the deep nesting
  // sits in the unknown member x, which is checked all the same.
  const std::vector<Case> bad = {
      {"not JSON", "registered"},
      {"array", R"(["registered"])"},
      {"id a number", R"({"t":"registered","id":5})"},
      {"udp a float", R"({"t":"registered","udp":1e300})"},
      {"udp fractional", R"({"t":"registered","udp":21118.5})"},
      {"udp negative", R"({"t":"registered","udp":-1})"},
      {"udp over 65535", R"({"t":"registered","udp":65536})"},
      {"udp huge", R"({"t":"registered","udp":18446744073709551615})"},
      {"privacy not a list of texts", R"({"t":"registered","privacy":[1]})"},
      {"too deep", R"({"t":"registered","x":)" + std::string(40, '[') + std::string(40, ']') + "}"},
      {"too large", R"({"t":"registered","id":")" + std::string(70000, '1') + "\"}"},
  };
  for (const auto& c : bad) {
    auto r = DecodeRegistrationReply(bytes(c.text));
    EXPECT_FALSE(r.has_value()) << c.name;
    // error() may be read only when there is no value, hence the condition; rfind at 0 makes this
    // a check of the prefix, leaving the detail after it free.
    if (!r.has_value()) EXPECT_EQ(r.error().text().rfind("invalid reply from server", 0), 0u) << c.name;
  }
}

TEST(DecodeIncoming, ReadsTheNoticeAndIgnoresEverythingElse) {
  // The notice is more lenient than the reply: the 3 is skipped and the texts around it stay,
  // where a number in the reply's privacy list refuses everything.
  auto in = DecodeIncoming(bytes(R"({"t":"incoming","sid":"s1","from":"203.0.113.9","privacy":["-all",3,"bank"]})"));
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->sid, "s1");
  EXPECT_EQ(in->from, "203.0.113.9");
  ASSERT_TRUE(in->privacy.has_value());
  EXPECT_EQ(*in->privacy, (std::vector<std::string>{"-all", "bank"}));
  EXPECT_FALSE(DecodeIncoming(bytes(R"({"t":"incoming","sid":"s2"})"))->privacy.has_value());
  // The last one opens 64 lists and closes none, so it is broken as well as deep.
  for (const std::string& other : {std::string(R"({"t":"pong"})"), std::string("not json"), std::string("[]"),
                                   std::string(R"({"t":"incoming","x":)") + std::string(64, '[')}) {
    EXPECT_FALSE(DecodeIncoming(bytes(other)).has_value()) << other;
  }
}

}  // namespace
}  // namespace corvane
