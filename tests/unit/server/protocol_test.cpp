/*
 * Checks the JSON that the server reads and writes, and the privacy file format. Incoming text
 * goes through ParseHello, FingerprintKey and IsBadCodeReply; malformed input must give an error
 * or false. Outgoing messages are parsed again before comparison, so member order and spacing do
 * not matter but an extra or missing member does. The privacy tests tell a host's own list, even
 * an empty one, from having none.
 */
#include "server/protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/privacy.h"

namespace corvane::rendezvous {
namespace {

using nlohmann::json;

TEST(ProtocolTest, HelloFieldsAndFingerprintKey) {
  auto h = ParseHello(R"({"t":"hello","id":"123456789","token":"v1.abc","fp":{"g":"G","v":"V","m":["a","b"],"h":"box"}})");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->id, "123456789");
  EXPECT_EQ(h->token, "v1.abc");
  // The same fingerprint written in another member order and spacing gives the same key.
  auto same = FingerprintKey(R"({ "h":"box", "m":["a","b"], "v":"V", "g":"G", "extra": 1 })");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(h->fpKey, *same);
  // Each variant changes one member, a shorter "m", another "h" or an empty "g", and each must
  // change the key.
  for (const char* other : {R"({"g":"G","v":"V","m":["a"],"h":"box"})", R"({"g":"G","v":"V","m":["a","b"],"h":"box2"})",
                            R"({"g":"","v":"V","m":["a","b"],"h":"box"})"}) {
    auto k = FingerprintKey(other);
    ASSERT_TRUE(k.has_value());
    EXPECT_NE(*k, h->fpKey) << other;
  }
}

TEST(ProtocolTest, FirstContactHelloHasEmptyIdAndToken) {
  // "m" is null when a machine has no qualifying adapter.
  auto h = ParseHello(R"({"t":"hello","id":"","token":"","fp":{"g":"G","v":"","m":null,"h":"box"}})");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->id, "");
  EXPECT_EQ(h->token, "");
  // A null "m" and an absent "m" must give the same key, or a host sending one form would not
  // match the other.
  EXPECT_EQ(h->fpKey, *FingerprintKey(R"({"g":"G","v":"","h":"box"})"));
}

TEST(ProtocolTest, BadHellosAreErrors) {
  // Covers text that is not JSON, JSON that is not an object, a wrong or absent "t", and members
  // of the wrong type, including a number inside "m".
  for (const char* bad : {"", "null", "[]", "{", R"({"t":"hs1"})", R"({"id":"1"})", R"({"t":"hello","id":5})",
                          R"({"t":"hello","fp":"x"})", R"({"t":"hello","fp":{"m":[1]}})",
                          R"({"t":"hello","fp":{"g":{}}})"}) {
    EXPECT_FALSE(ParseHello(bad).has_value()) << bad;
  }
}

// Length alone is not enough: "-12345678" has nine characters but starts with a sign. The case
// with a full-width 1 looks like nine digits, yet that character takes three bytes in UTF-8,
// making eleven in all.
TEST(ProtocolTest, HostCodeIsExactlyNineDigits) {
  struct Case {
    const char* s;
    bool ok;
  } cases[] = {{"123456789", true}, {"000000000", true}, {"12345678", false}, {"1234567890", false},
               {"12345678a", false}, {"", false},         {"１23456789", false}, {"-12345678", false}};
  for (const auto& c : cases) EXPECT_EQ(IsHostCode(c.s), c.ok) << c.s;
}

TEST(ProtocolTest, ServerMessagesHaveTheFieldsClientsRead) {
  auto reg = json::parse(RegisteredMessage("123456789", "tok", 21118, {}, false));
  EXPECT_EQ(reg, json::parse(R"({"t":"registered","id":"123456789","token":"tok","udp":21118,"privacy":[],"ai":false})"));

  auto withList = json::parse(IncomingMessage("s1", "10.0.0.1", std::vector<std::string>{}));
  EXPECT_TRUE(withList.contains("privacy"));
  EXPECT_TRUE(withList["privacy"].is_array());  // an empty list stays a list, never null
  // With nullopt the "privacy" member is left out altogether, unlike the empty list above.
  auto without = json::parse(IncomingMessage("s1", "10.0.0.1", std::nullopt));
  EXPECT_EQ(without, json::parse(R"({"t":"incoming","sid":"s1","from":"10.0.0.1"})"));

  EXPECT_EQ(json::parse(ReadyMessage(7)), json::parse(R"({"t":"ready","udp":7})"));
  EXPECT_EQ(json::parse(ConnectErrorMessage("conn.notFound")),
            json::parse(R"({"t":"error","code":"conn.notFound","err":"@conn.notFound"})"));
}

// Both "t" and "err" must match at the top level of a valid object. The chat case carries the same
// reply inside a string, which a plain substring search would wrongly count, and the last case
// lacks its closing brace.
TEST(ProtocolTest, SpotsOnlyTheHostsWrongCodeReply) {
  struct Case {
    const char* text;
    bool bad;
  } cases[] = {
      {R"({"t":"hs3","err":"@conn.badCode"})", true},
      {R"({ "err" : "@conn.badCode", "t" : "hs3" })", true},
      {R"({"t":"hs3","proof":"AAAA","ok":true})", false},
      {R"({"t":"hs3","err":"@conn.denied"})", false},
      {R"({"t":"error","err":"@conn.badCode"})", false},
      {R"({"t":"chat","text":"{\"t\":\"hs3\",\"err\":\"@conn.badCode\"}"})", false},
      {R"(@conn.badCode)", false},
      {R"({"t":"hs3","err":"@conn.badCode")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBadCodeReply(c.text), c.bad) << c.text;
}

TEST(PrivacyTest, ListAndPerHostForms) {
  auto plain = ParsePrivacy(R"(["-bank", "Payroll"])");
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->all, (std::vector<std::string>{"-bank", "Payroll"}));
  // A plain list fills only "all", so no host has a list of its own.
  EXPECT_FALSE(plain->ForHost("123456789").has_value());

  auto perHost = ParsePrivacy(R"({"all":["x"],"hosts":{"123456789":[],"987654321":["HR"]}})");
  ASSERT_TRUE(perHost.has_value()) << perHost.error().text();
  EXPECT_EQ(perHost->all, (std::vector<std::string>{"x"}));
  ASSERT_TRUE(perHost->ForHost("123456789").has_value());
  EXPECT_TRUE(perHost->ForHost("123456789")->empty());  // an empty own list is still a list
  // The host's own list comes back alone, without the "x" from "all".
  EXPECT_EQ(*perHost->ForHost("987654321"), (std::vector<std::string>{"HR"}));
  EXPECT_FALSE(perHost->ForHost("111111111").has_value());
}

TEST(PrivacyTest, RejectsMalformedFiles) {
  // Includes a host key that is not nine digits ("12"), an unknown member ("other") and lists that
  // are a bare string or hold a number.
  for (const char* bad : {"", "\"x\"", "[1]", R"({"all":"x"})", R"({"hosts":{"12":["a"]}})",
                          R"({"hosts":{"123456789":"a"}})", R"({"other":[]})"}) {
    EXPECT_FALSE(ParsePrivacy(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvane::rendezvous
