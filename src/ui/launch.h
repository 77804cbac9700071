// Launch addresses: single-use links that open the interface without putting the access token on a
// command line (a browser's argv is readable by every local user through /proc).
//
// A launch address is "http://ADDR/launch?l=CODE", CODE = EXPIRY "." NONCE "." MAC: EXPIRY in Unix
// seconds, NONCE 16 random bytes and MAC the first 16 bytes of HMAC-SHA256 keyed by the access token
// over "EXPIRY.NONCE" (all lower-case hex or decimal). Whoever knows the token can make one (the running
// program, or a second start that read ui.url from the private data folder); the UI server redeems each
// at most once before it expires and answers with a redirect to the tokenised address.
//
// The address itself is no secret: it sits on the browser's command line, where every local user can
// read it. What makes it safe is who may redeem it: the UI server answers /launch only to a client
// socket owned by its own user (ui/peer_owner.h), and a refused request does not spend the code, so
// another user polling /proc can neither use the code nor take it from the real browser.
//
// Thread-safety: LaunchCodes is guarded by its own mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

// How long a launch address stays valid.
constexpr long long kLaunchLifetimeSeconds = 60;

// A fresh launch code for token, valid until now + kLaunchLifetimeSeconds.
std::string NewLaunchCode(std::string_view token, long long nowUnix);

// The launch address for the UI at addr ("127.0.0.1:PORT").
std::string LaunchURL(std::string_view addr, std::string_view token, long long nowUnix);

// The launch address for a running UI whose tokenised address ("http://ADDR/?t=TOKEN", as in ui.url)
// is uiURL; "" when uiURL is not of that form.
std::string LaunchFromUIURL(std::string_view uiURL, long long nowUnix);

class LaunchCodes {
 public:
  // True once per valid, unexpired code made with token; false for anything else (forged, expired,
  // malformed, already redeemed).
  bool Redeem(std::string_view code, std::string_view token, long long nowUnix);

 private:
  std::mutex mu_;
  std::map<std::string, long long> used_;  // nonce -> expiry, kept until the code would expire anyway
};

}  // namespace corvane
