/*
 * Checks the text codecs and string helpers against fixed inputs and exact outputs. Decoders and
 * the query parser report refused input through an empty result, so the tables cover both what is
 * accepted and what must be turned away. The random helper is checked by its shape, since its
 * value differs on each call.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/rand.h"
#include "core/strings.h"

namespace corvane {
namespace {

// RFC 4648 section 10 vectors.
TEST(Base64, StandardVectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(c.in)), c.out) << c.in;
    auto d = Base64Decode(c.out);
    ASSERT_TRUE(d.has_value()) << c.out;
    EXPECT_EQ(std::string(AsText(*d)), c.in);
  }
}

TEST(Base64, UrlSafeHasNoPaddingAndOtherAlphabet) {
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, exactly the two symbols on
  // which the alphabets differ. The fourth leaves a partial group, which shows the padding
  // difference.
  const uint8_t bytes[] = {0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(Base64Encode(bytes, 4), "+/+/AQ==");
  EXPECT_EQ(Base64UrlEncode(bytes, 4), "-_-_AQ");
  auto d = Base64UrlDecode("-_-_AQ");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, Bytes(bytes, bytes + 4));
}

TEST(Base64, RejectsMalformed) {
  // Padding must be complete, and unused trailing bits must be zero: "Zh==" carries the same byte
  // as "Zg==" but has a leftover bit set. Whitespace and the URL alphabet are refused too.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!", "Zm9 v", "-_-_"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  // The URL form refuses padding, the standard alphabet, a lone character (6 bits cannot make a
  // byte) and nonzero leftover bits.
  for (const char* bad : {"Zg==", "+/", "A", "Zh"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(Hex, RoundTripAndErrors) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(bytes, 4), "000fa0ff");
  // Decoding takes either letter case, while encoding gives lower case; an odd length or a non-hex
  // digit fails.
  EXPECT_EQ(*HexDecode("000FA0ff"), Bytes(bytes, bytes + 4));
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

// One parser serves the UI server and the rendezvous server: a malformed escape anywhere refuses the
// whole query (a request then gets 400) instead of dropping the member and going ahead without it.
TEST(QueryParse, Cases) {
  using Q = std::map<std::string, std::string>;
  // The first of two equal keys wins, empty pieces between "&" are skipped, and a key without "="
  // gets an empty value. Splitting comes before unescaping, so "n%3Dx=v%26w" gives the key "n=x"
  // and the value "v&w".
  const struct {
    const char* query;
    std::optional<Q> want;
  } cases[] = {
      {"", Q{}},
      {"code=123456789", Q{{"code", "123456789"}}},
      {"code=123%20456&x=a+b", Q{{"code", "123 456"}, {"x", "a b"}}},
      {"t=first&t=second", Q{{"t", "first"}}},
      {"flag&&sid=", Q{{"flag", ""}, {"sid", ""}}},
      {"=empty", Q{{"", "empty"}}},
      {"n%3Dx=v%26w", Q{{"n=x", "v&w"}}},
      {"k=%E2%82%AC", Q{{"k", "\xE2\x82\xAC"}}},
      {"code=%zz", std::nullopt},
      {"code=%4", std::nullopt},
      {"ok=1&bad=%", std::nullopt},
      {"%g1=v", std::nullopt},
      {"a=1&b=%2", std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty map and no map are different results: the empty query succeeds with no members.
    EXPECT_EQ(ParseQuery(c.query), c.want) << c.query;
  }
}

TEST(RandHex, LengthAlphabetAndVariety) {
  std::string a = RandHex(16), b = RandHex(16);
  // The argument counts bytes, and each byte becomes two digits.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(RandHex(0), "");
}

TEST(Strings, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

TEST(Strings, QueryEscape) {
  EXPECT_EQ(QueryEscape("123456789"), "123456789");
  // A space becomes "+", and a non-ASCII character is escaped byte by byte in UTF-8, so "é" gives
  // two escapes.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

TEST(Strings, TrimAndFormat) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // The output is 1002 characters long, so the formatter must size its result to the text.
  std::string longText(1000, 'x');
  EXPECT_EQ(StrFormat("%s-%d", longText.c_str(), 7), longText + "-7");
}

}  // namespace
}  // namespace corvane
