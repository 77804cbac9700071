/*
 * Tests the two halves of the connection hand-off without a server: reducing a posted JSON body to
 * nine digits, and holding those digits under a one-time key until it is redeemed. The table tests
 * share a hand-driven clock, so entries age by adding to now_ and nothing sleeps. Expiry is
 * exercised through Prepare, because that call drops old entries.
 */
#include "ui/prepared.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The code is stripped to its ASCII digits before they are counted, so " a1b2c3d4e5f6g7h8i9 "
// gives 123456789; the result stays a string, which keeps leading zeros.
TEST(PrepareBody, AcceptsNineDigitsWhateverSurroundsThem) {
  struct Case {
    const char* body;
    const char* digits;
  } cases[] = {
      {R"({"code":"123456789"})", "123456789"},
      {R"({"code":"123-456-789"})", "123456789"},
      {R"({"code":"123 456 789"})", "123456789"},
      {R"({"code":" a1b2c3d4e5f6g7h8i9 "})", "123456789"},
      {R"({"code":"000000000","other":[1,2]})", "000000000"},
      // Non-ASCII digits (Arabic-Indic, full-width) are not "0" to "9" and are dropped.
      {R"({"code":"١٢٣123456789"})", "123456789"},
  };
  for (const auto& c : cases) {
    auto r = ParsePrepareBody(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    EXPECT_EQ(*r, c.digits) << c.body;
  }
}

// A string code with the wrong number of digits gets @code.must9, while a body of the wrong shape,
// even a bare number with nine digits, is a bad request.
TEST(PrepareBody, RefusalsCarryTheAnswerText) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"code":"12345678"})", "@code.must9"},    // 8 digits
      {R"({"code":"1234567890"})", "@code.must9"},  // 10 digits
      {R"({"code":""})", "@code.must9"},
      {R"({"code":"１２３４５６７８９"})", "@code.must9"},  // full-width digits only
      {R"({"code":123456789})", "bad request"},             // a number, not a string
      {R"({"code":null})", "bad request"},
      {R"({})", "bad request"},
      {R"(["123456789"])", "bad request"},
      {R"("123456789")", "bad request"},
      {R"({"code":"123456789")", "bad request"},  // cut short
      {"", "bad request"},
  };
  for (const auto& c : cases) {
    auto r = ParsePrepareBody(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().text(), c.text) << c.body;
  }
}

class PreparedTableTest : public ::testing::Test {
 protected:
  // table_ reads this field through its lambda at each clock call, so adding to it ages the stored
  // entries at once.
  Clock::time_point now_ = Clock::time_point() + 1000s;
  PreparedTable table_{[this] { return now_; }};
};

TEST_F(PreparedTableTest, KeysAreFreshTwentyFourHexDigitsAndRedeemOnce) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; i++) {
    std::string k = table_.Prepare("123456789");
    EXPECT_TRUE(std::regex_match(k, std::regex("[0-9a-f]{24}"))) << k;
    keys.insert(k);
  }
  // A set drops duplicates, so 50 entries mean that no key came out twice.
  EXPECT_EQ(keys.size(), 50u);

  std::string k = table_.Prepare("987654321");
  EXPECT_EQ(table_.Redeem(k), std::optional<std::string>("987654321"));
  EXPECT_EQ(table_.Redeem(k), std::nullopt) << "a key is good for one redemption";
  EXPECT_EQ(table_.Redeem("000000000000000000000000"), std::nullopt);
  EXPECT_EQ(table_.Redeem(""), std::nullopt);
}

TEST_F(PreparedTableTest, OldEntriesGoOnlyWhenTheNextKeyIsPrepared) {
  std::string old = table_.Prepare("111111111");
  now_ += 30s;
  std::string middle = table_.Prepare("222222222");
  now_ += 31s;  // old is 61 s old, middle 31 s
  // Nothing is purged by the passing of time alone: the old key is still redeemable...
  std::string stillThere = table_.Prepare("333333333");  // ...until this prepare purges it
  EXPECT_EQ(table_.Redeem(old), std::nullopt);
  EXPECT_EQ(table_.Redeem(middle), std::optional<std::string>("222222222"));
  EXPECT_EQ(table_.Redeem(stillThere), std::optional<std::string>("333333333"));
}

TEST_F(PreparedTableTest, AnOldEntryStaysRedeemableWhileNobodyPrepares) {
  std::string k = table_.Prepare("444444444");
  now_ += 10min;
  EXPECT_EQ(table_.Redeem(k), std::optional<std::string>("444444444"));
}

TEST_F(PreparedTableTest, ExactlySixtySecondsIsNotTooOld) {
  std::string k = table_.Prepare("555555555");
  now_ += 60s;
  // Runs the purge with the first entry exactly 60 s old. It survives here while 61 s was too old
  // above, so the limit itself still counts as fresh.
  table_.Prepare("666666666");
  EXPECT_EQ(table_.Redeem(k), std::optional<std::string>("555555555"));
}

}  // namespace
}  // namespace corvane
