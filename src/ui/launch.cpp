/*
 * Makes and redeems short-lived codes that stand in for the access token in an address.
 * NewLaunchCode signs an expiry and a nonce with the token; Redeem recomputes that signature,
 * checks the time and records the nonce so that a second use fails.
 */
#include "ui/launch.h"

#include <charconv>

#include "core/encoding.h"
#include "core/rand.h"
#include "core/strings.h"
#include "proto/crypto.h"

namespace corvane {
namespace {

constexpr size_t kNonceHex = 32;
constexpr size_t kMacHex = 32;

std::string macHex(std::string_view token, std::string_view signedPart) {
  auto mac = crypto::HmacSha256(crypto::View(token), crypto::View(signedPart));
  if (!mac.has_value()) return {};
  // Half of kMacHex is 16 bytes, which encode to the 32 digits Redeem expects.
  return HexEncode(mac->data(), kMacHex / 2);
}

// An empty string passes, so callers check the length as well.
bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string NewLaunchCode(std::string_view token, long long nowUnix) {
  // At nowUnix 1000 the signed part starts with "1060.", followed by 32 hex digits.
  std::string signedPart = std::to_string(nowUnix + kLaunchLifetimeSeconds) + "." + RandHex(kNonceHex / 2);
  return signedPart + "." + macHex(token, signedPart);
}

std::string LaunchURL(std::string_view addr, std::string_view token, long long nowUnix) {
  return "http://" + std::string(addr) + "/launch?l=" + NewLaunchCode(token, nowUnix);
}

std::string LaunchFromUIURL(std::string_view uiURL, long long nowUnix) {
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kTokenQuery = "/?t=";
  if (uiURL.substr(0, kScheme.size()) != kScheme) return {};
  std::string_view rest = uiURL.substr(kScheme.size());
  size_t q = rest.find(kTokenQuery);
  if (q == std::string_view::npos || q == 0) return {};
  std::string_view addr = rest.substr(0, q);
  std::string_view token = rest.substr(q + kTokenQuery.size());
  // The excluded characters would end or split the host part once addr is placed in a new address.
  if (token.size() != 32 || !lowerHex(token) || addr.find_first_of("/?#@ ") != std::string_view::npos) return {};
  return LaunchURL(addr, token, nowUnix);
}

bool LaunchCodes::Redeem(std::string_view code, std::string_view token, long long nowUnix) {
  if (token.empty() || code.size() > 96) return false;
  size_t dot1 = code.find('.');
  if (dot1 == std::string_view::npos) return false;
  size_t dot2 = code.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return false;
  std::string_view expiryText = code.substr(0, dot1);
  std::string_view nonce = code.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view mac = code.substr(dot2 + 1);
  long long expiry = 0;
  auto [end, ec] = std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  // from_chars stops at the first character that is no digit, so "1060x" parses as 1060; comparing
  // end with the text's end rejects it.
  if (ec != std::errc() || end != expiryText.data() + expiryText.size() || expiryText.empty()) return false;
  if (nonce.size() != kNonceHex || mac.size() != kMacHex || !lowerHex(nonce) || !lowerHex(mac)) return false;
  std::string want = macHex(token, code.substr(0, dot2));
  if (want.empty() || !ConstantTimeEqual(want, mac)) return false;
  // A code claiming to live longer than any code this program makes is not one of ours.
  if (expiry < nowUnix || expiry > nowUnix + kLaunchLifetimeSeconds) return false;

  std::lock_guard<std::mutex> lock(mu_);
  // Nonces are dropped only once their expiry has passed, when the check above refuses the code
  // anyway. Codes that fail a check never reach this map.
  std::erase_if(used_, [&](const auto& e) { return e.second < nowUnix; });
  return used_.emplace(std::string(nonce), expiry).second;
}

}  // namespace corvane
