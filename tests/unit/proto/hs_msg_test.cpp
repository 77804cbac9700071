// The handshake message's wire form and its decoder's handling of bad input.
#include "proto/internal/hs_msg.h"

#include <gtest/gtest.h>

namespace corvane::proto {
namespace {

// The whole string is compared, so member order, the absence of spaces and the set of written
// members are all fixed here. Each case leaves different members at zero, so between them they
// show which ones drop out.
TEST(HsMsg, EncodesMembersInOrderAndLeavesOutZeroFields) {
  // A zero v would be dropped, so 3 is what makes it appear. In base64 the 32 bytes of pub become
  // 44 characters with one "=", and the 16 of nonce become 24 with two.
  HsMsg hs1{.t = "hs1", .v = 3, .pub = Bytes(32, 1), .nonce = Bytes(16, 2), .proof = {}, .ok = false, .err = ""};
  EXPECT_EQ(EncodeHsMsg(hs1),
            R"({"t":"hs1","v":3,"pub":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","nonce":"AgICAgICAgICAgICAgICAg=="})");

  // With v at 0 the member disappears, and proof takes its place after nonce.
  HsMsg hs2{.t = "hs2", .v = 0, .pub = Bytes(32, 1), .nonce = Bytes(16, 2), .proof = Bytes(32, 3), .ok = false, .err = ""};
  EXPECT_EQ(EncodeHsMsg(hs2),
            R"({"t":"hs2","pub":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","nonce":"AgICAgICAgICAgICAgICAg==",)"
            R"("proof":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM="})");

  HsMsg ok{.t = "hs3", .v = 0, .pub = {}, .nonce = {}, .proof = Bytes(32, 3), .ok = true, .err = ""};
  EXPECT_EQ(EncodeHsMsg(ok), R"({"t":"hs3","proof":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","ok":true})");

  // A false ok is never written, so on the wire this refusal is an hs3 that has err and no ok
  // member.
  HsMsg refused{.t = "hs3", .v = 0, .pub = {}, .nonce = {}, .proof = {}, .ok = false, .err = "@conn.badCode"};
  EXPECT_EQ(EncodeHsMsg(refused), R"({"t":"hs3","err":"@conn.badCode"})");

  // "t" is kept even when empty; everything else that is zero goes.
  EXPECT_EQ(EncodeHsMsg(HsMsg{}), R"({"t":""})");
}

TEST(HsMsg, DecodesWhatItEncodes) {
  // Every member is non-zero, so all of them reach the wire and a lost one shows up in the
  // comparison. The values are awkward on purpose: a negative v, a pub with a zero byte in it, and
  // an err whose quote must be escaped. The 24-byte nonce also shows that the decoder accepts a
  // length other than 16.
  HsMsg full{.t = "hs3", .v = -7, .pub = Bytes{0, 255}, .nonce = Bytes(24, 9), .proof = Bytes(32, 3), .ok = true,
             .err = "quote \" and unicode \xc3\xa9"};
  auto back = DecodeHsMsg(EncodeHsMsg(full));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, full);
}

TEST(HsMsg, DecodesLikeAJsonStructReader) {
  // Members in any order, unknown members ignored, null the same as absent.
  auto m = DecodeHsMsg(R"({"nonce":"AgICAgICAgICAgICAgICAg==","x":{"deep":[1,2]},"v":3,"pub":null,"t":"hs1"})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->t, "hs1");
  EXPECT_EQ(m->v, 3);
  EXPECT_TRUE(m->pub.empty());
  EXPECT_EQ(m->nonce, Bytes(16, 2));

  // The decoder does not hold t to the hs values: "error" passes, and the members that are absent
  // keep their zero values.
  auto relay = DecodeHsMsg(R"({"t":"error","err":"conn.hostUnreachable"})");
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(relay->err, "conn.hostUnreachable");
}

TEST(HsMsg, RefusesBadInput) {
  // 341 groups of "AAAA" give 1023 bytes and "AAA=" gives two more. The text is valid base64, so
  // only its decoded length can get it refused.
  const std::string b64_1025 = std::string(1364, 'A') + "AAA=";  // 1025 bytes
  // The err text is compared in full, so each case also proves which check refused the input.
  // 4294967299 is 2^32 + 3: cut to 32 bits it would pass as version 3, hence the range error. The
  // 70000 characters sit in an unknown member, so the message limit has to count the whole text
  // and not just the known fields.
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"empty text", "", "handshake: bad message: invalid JSON"},
      {"truncated JSON", R"({"t":"hs1","v":3)", "handshake: bad message: invalid JSON"},
      {"trailing garbage", R"({"t":"hs1"} x)", "handshake: bad message: invalid JSON"},
      {"invalid UTF-8", "{\"t\":\"h\xff\"}", "handshake: bad message: invalid JSON"},
      {"array", R"(["hs1"])", "handshake: bad message: not a JSON object"},
      {"bare string", R"("hs1")", "handshake: bad message: not a JSON object"},
      {"t is a number", R"({"t":1})", "handshake: bad message: \"t\" is not a string"},
      {"v is a string", R"({"t":"hs1","v":"3"})", "handshake: bad message: \"v\" is not an integer"},
      {"v is fractional", R"({"t":"hs1","v":3.5})", "handshake: bad message: \"v\" is not an integer"},
      {"v overflows", R"({"t":"hs1","v":4294967299})", "handshake: bad message: \"v\" is out of range"},
      {"ok is a number", R"({"t":"hs3","ok":1})", "handshake: bad message: \"ok\" is not a boolean"},
      {"pub is a number", R"({"t":"hs1","pub":5})", "handshake: bad message: \"pub\" is not a string"},
      {"base64 without padding", R"({"t":"hs1","nonce":"AgICAgICAgICAgICAgICAg"})",
       "handshake: bad message: \"nonce\" is not base64"},
      {"URL-safe base64", R"({"t":"hs2","proof":"-_-_"})", "handshake: bad message: \"proof\" is not base64"},
      {"not base64 at all", R"({"t":"hs2","pub":"#!?*"})", "handshake: bad message: \"pub\" is not base64"},
      {"field over the limit", R"({"t":"hs2","nonce":")" + b64_1025 + R"("})",
       "handshake: bad message: \"nonce\" is too long"},
      {"huge field", R"({"t":"hs2","pub":")" + std::string(40000, 'A') + R"("})",
       "handshake: bad message: \"pub\" is too long"},
      {"err over the limit", R"({"t":"error","err":")" + std::string(5000, 'e') + R"("})",
       "handshake: bad message: \"err\" is too long"},
      {"message over the limit", R"({"t":"hs1","x":")" + std::string(70000, 'x') + R"("})",
       "handshake: bad message: message too large"},
  };
  for (const auto& c : cases) {
    auto r = DecodeHsMsg(c.text);
    // ASSERT ends the test at the first input that is accepted, because the next lines read an
    // error that would not exist.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
    EXPECT_EQ(r.error().code(), ErrCode::kInvalidArgument) << c.name;
  }
}

TEST(HsMsg, DeepNestingIsHandledWithoutCrashing) {
  // Unknown members may nest; a pathological depth still parses (or fails) without exhausting the stack.
  std::string deep = R"({"t":"hs1","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  auto r = DecodeHsMsg(deep);
  // Success is required, so a decoder that refused deep nesting would fail here. The text is 40016
  // characters long, which the message size limit has to let through.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->t, "hs1");
}

}  // namespace
}  // namespace corvane::proto
