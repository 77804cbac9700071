// GuessLimiter: slows down anyone guessing host codes.
//
// Failed connects (unknown codes, and handshakes a host refused with a wrong code) are counted per
// viewer address and per code over a sliding window. Once an address or a code reaches its limit, new
// connects from that address or to that code are refused until the block period has passed. Time is
// passed in by the caller, so tests drive it. Used from one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::rendezvous {

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int perAddress = 10;
    int perCode = 20;
    Clock::duration window = std::chrono::minutes(30);
    Clock::duration block = std::chrono::minutes(30);
    // Bound on tracked keys per table; beyond it unblocked entries are dropped first.
    size_t maxKeys = 100'000;
  };

  explicit GuessLimiter(Limits limits) : limits_(limits) {}

  // Whether a connect from addrKey to code must be refused now. code may be empty (malformed codes are
  // judged by the address alone).
  bool Blocked(const std::string& addrKey, const std::string& code, Clock::time_point now);
  // Counts one failure against addrKey and, when not empty, against code.
  void RecordFailure(const std::string& addrKey, const std::string& code, Clock::time_point now);

  size_t trackedAddresses() const { return byAddr_.size(); }
  size_t trackedCodes() const { return byCode_.size(); }

 private:
  struct Track {
    std::vector<Clock::time_point> fails;  // within the window, oldest first; never more than the limit
    Clock::time_point blockedUntil{};
  };
  using Table = std::unordered_map<std::string, Track>;

  bool blocked(Table& t, const std::string& key, Clock::time_point now);
  void record(Table& t, const std::string& key, int limit, Clock::time_point now);
  void makeRoom(Table& t, Clock::time_point now);

  Limits limits_;
  Table byAddr_;
  Table byCode_;
};

// The key an address is counted under: an IPv4 address as is, an IPv6 address by its /64 prefix
// (one subscriber usually holds a whole /64), an IPv4-mapped IPv6 address as its IPv4 form. Text
// that is not an address is used unchanged.
std::string AddressKey(std::string_view ip);

}  // namespace corvane::rendezvous
