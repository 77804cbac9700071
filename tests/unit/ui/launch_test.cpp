// Launch addresses: single use, bound to the token, expiring, and refused in every malformed form.
#include "ui/launch.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace corvane {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
// Time is passed in as seconds, so expiry is tested without waiting.
constexpr long long kNow = 1'800'000'000;

TEST(LaunchCodes, ValidCodeRedeemsExactlyOnce) {
  LaunchCodes codes;
  std::string code = NewLaunchCode(kToken, kNow);
  // Three dot-separated parts: the expiry in decimal, a nonce of 32 lower-case hex digits and a
  // MAC of the same length.
  EXPECT_TRUE(std::regex_match(code, std::regex(R"(\d+\.[0-9a-f]{32}\.[0-9a-f]{32})"))) << code;
  EXPECT_NE(code.find(std::to_string(kNow + kLaunchLifetimeSeconds)), std::string::npos);
  EXPECT_EQ(code.find(kToken), std::string::npos) << "the token itself never travels in a launch code";
  EXPECT_TRUE(codes.Redeem(code, kToken, kNow + 5));
  EXPECT_FALSE(codes.Redeem(code, kToken, kNow + 6)) << "second use";
  // Another fresh code still works.
  EXPECT_TRUE(codes.Redeem(NewLaunchCode(kToken, kNow), kToken, kNow));
}

TEST(LaunchCodes, RefusesForgedExpiredAndMalformedCodes) {
  const std::string good = NewLaunchCode(kToken, kNow);
  const size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  std::string flippedMac = good;
  // Swapping the last digit for another valid hex digit keeps the shape intact, so only the MAC
  // comparison can refuse it.
  flippedMac.back() = flippedMac.back() == '0' ? '1' : '0';
  std::string longerLife = std::to_string(kNow + 3600) + good.substr(dot1);  // MAC no longer matches
  struct Case {
    const char* name;
    std::string code, token;
    long long now;
  };
  // Each entry alters one thing about a valid code or its use. "From the future" puts the clock so
  // far back that the expiry lies two lifetimes and a second ahead, more than a fresh code can
  // have. "No dots" joins expiry and nonce and drops the MAC; "upper-case hex" replaces six MAC
  // digits, so the length stays 32.
  const std::vector<Case> cases = {
      {"other token", good, "ffffffffffffffffffffffffffffffff", kNow},
      {"empty token", good, "", kNow},
      {"flipped MAC", flippedMac, kToken, kNow},
      {"expiry edited", longerLife, kToken, kNow},
      {"expired", good, kToken, kNow + kLaunchLifetimeSeconds + 1},
      {"from the future", good, kToken, kNow - kLaunchLifetimeSeconds - 1},
      {"empty", "", kToken, kNow},
      {"no dots", good.substr(0, dot1) + good.substr(dot1 + 1, dot2 - dot1 - 1), kToken, kNow},
      {"upper-case hex", good.substr(0, dot2 + 1) + "ABCDEF" + good.substr(dot2 + 7), kToken, kNow},
      {"short nonce", good.substr(0, dot1 + 1) + good.substr(dot1 + 2), kToken, kNow},
      {"negative expiry", "-" + good, kToken, kNow},
      {"trailing junk", good + ".x", kToken, kNow},
      {"the token itself", kToken, kToken, kNow},
  };
  for (const auto& c : cases) {
    // A new LaunchCodes per case, so no refusal can come from a code redeemed earlier.
    LaunchCodes codes;
    EXPECT_FALSE(codes.Redeem(c.code, c.token, c.now)) << c.name;
  }
  LaunchCodes codes;
  EXPECT_TRUE(codes.Redeem(good, kToken, kNow)) << "the unaltered code is valid";
}

TEST(LaunchCodes, AddressFromTheRunningProgramsUIURL) {
  std::string url = LaunchFromUIURL("http://127.0.0.1:4242/?t=" + kToken, kNow);
  std::smatch m;
  // The group captures the code after "l=", which must then redeem with the token taken from the
  // UI address.
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:4242/launch\?l=(.+))"))) << url;
  LaunchCodes codes;
  EXPECT_TRUE(codes.Redeem(m[1].str(), kToken, kNow));
  // Refused with an empty string: no address, https, a short token, no host, user info before the
  // host, and a parameter other than "t".
  for (const std::string& bad : std::vector<std::string>{"", "https://127.0.0.1:1/?t=" + kToken, "http://127.0.0.1:1/?t=abc",
                                "http:///?t=" + kToken, "http://a@b:1/?t=" + kToken, "http://127.0.0.1:1/?x=" + kToken}) {
    EXPECT_EQ(LaunchFromUIURL(bad, kNow), "") << bad;
  }
}

}  // namespace
}  // namespace corvane
