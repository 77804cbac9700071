// Caps on what one address (and the server as a whole) may hold at once: sockets, host
// registrations and pending connects, and the rate of new registrations.
//
// All of this is bookkeeping without I/O: the transport asks SocketCaps when it accepts a socket and
// tells it when the socket is gone; the hub asks the others around registrations and connects. Time is
// passed in where it matters. Used from the server's one I/O thread.
//
// Addresses are counted at growing prefixes with growing limits, so that a whole IPv6 /48 is no
// richer than a handful of single addresses: an IPv4 address alone (its /24 is often a carrier's NAT
// pool, many unrelated users); an IPv6 address, its /64 and its /48.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::rendezvous {

enum class CapLevel { kAddr, kV6Net64, kV6Net48 };
inline constexpr int kCapLevels = 3;

struct CapKey {
  CapLevel level;
  std::string key;
};

// "192.0.2.7" -> {kAddr 192.0.2.7}; "2001:db8::1" -> {kAddr 2001:db8::1, kV6Net64 2001:db8::/64,
// kV6Net48 2001:db8::/48}; an IPv4-mapped IPv6 address counts as its IPv4 form.
std::vector<CapKey> CapKeys(std::string_view ip);

// Counts things held per address key, each level with its own limit.
class KeyCounter {
 public:
  explicit KeyCounter(std::array<size_t, kCapLevels> limits) : limits_(limits) {}
  // Counts one more for ip unless a key is at its limit (then nothing changes). extraLimit further
  // caps every level (the caller's share of a global ceiling; 0: none).
  bool TryAdd(std::string_view ip, size_t extraLimit = 0);
  // Whether TryAdd would count ip now.
  bool CanAdd(std::string_view ip, size_t extraLimit = 0) const;
  void Remove(std::string_view ip);
  size_t Count(std::string_view ip) const;  // at the narrowest key
  size_t keys() const { return counts_.size(); }
  void SetLimits(std::array<size_t, kCapLevels> limits) { limits_ = limits; }

 private:
  std::array<size_t, kCapLevels> limits_;
  std::unordered_map<std::string, size_t> counts_;
};

// A token bucket per address key: burst tokens, refilled at perSecond. Entries that have filled up
// again are forgotten (through an index ordered by that time), so the table holds only addresses
// active lately; it never holds more than maxKeys, and an address it cannot track is refused.
class RateGate {
 public:
  using Clock = std::chrono::steady_clock;
  RateGate(double burst, double perSecond, size_t maxKeys = 100'000)
      : burst_(burst), perSecond_(perSecond), maxKeys_(maxKeys) {}
  // Takes one token from key; false when it has none.
  bool Take(const std::string& key, Clock::time_point now);
  size_t keys() const { return map_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
    std::multimap<Clock::time_point, std::string>::iterator full;  // when it will be full again
  };
  double burst_, perSecond_;
  size_t maxKeys_;
  std::unordered_map<std::string, Bucket> map_;
  std::multimap<Clock::time_point, std::string> byFull_;
};

// Socket admission for the transport.
class SocketCaps {
 public:
  struct Limits {
    size_t maxConnections = 10'000;  // sockets served at once; beyond: answered 503
    size_t refuseBand = 32;          // further sockets that get the 503 answer; beyond that, closed at once
    std::array<size_t, kCapLevels> perAddress = {1024, 2048, 8192};
    // No address holds more than this share of maxConnections, so one address cannot fill the server.
    double addressShare = 0.25;
  };
  enum class Verdict { kServe, kTooMany /* 429 */, kBusy /* 503 */, kDrop };

  explicit SocketCaps(Limits limits) : limits_(limits), perAddr_(limits.perAddress) {}
  // Admits a new socket from ip. countAddress false exempts it from the per-address limits (a trusted
  // proxy's sockets carry many users). Every verdict but kDrop is counted and must be released with
  // Release(ip, verdict, countAddress) when the socket is gone.
  Verdict Open(std::string_view ip, bool countAddress);
  void Release(std::string_view ip, Verdict v, bool countAddress);
  size_t open() const { return open_; }
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  KeyCounter perAddr_;
  size_t open_ = 0;  // every counted socket, served or being refused
  size_t served_ = 0;
};

// The descriptor budget: how many sockets to serve given the process's limit on open files, keeping
// `reserve` for the server's own files and for the 503 answers.
size_t ConnectionCeiling(size_t fileLimit, size_t refuseBand);

}  // namespace corvane::rendezvous
