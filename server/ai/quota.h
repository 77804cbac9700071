// Accounting of backend calls: a daily allowance per computer ("ai.quota") and a monthly one per client
// address ("ai.orgQuota", the organisation behind one address). Periods are UTC days and calendar
// months. How many calls run at once is the call gate's business (call_gate.h).
//
// An address is counted under each key of AddressKeys (server/guess_limiter.h): an IPv4 address (its
// /24 is often a carrier's NAT pool of unrelated users, so it is not charged), an IPv6 /64, /56 and
// /48, each level with its own allowance, so that a /48 spread over many /64s is no richer than a few
// of them.
//
// Pure bookkeeping, owned and used by the server's I/O thread only. Counts live in memory: a restart
// gives everyone a fresh allowance.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/guess_limiter.h"

namespace corvane::rendezvous::ai {

using SysTime = std::chrono::system_clock::time_point;

class Quota {
 public:
  struct Limits {
    int perComputerPerDay = 300;
    int perAddressPerMonth = 20000;  // an IPv4 address, an IPv6 /64 (and anything else)
    int perNet56PerMonth = 40000;
    int perNet48PerMonth = 80000;
  };
  enum class Verdict { kOk, kComputer, kAddress };

  explicit Quota(Limits limits) : limits_(limits) {}
  // The usual allowances of the wider IPv6 networks for a per-address allowance: twice and four
  // times as much.
  static Limits ForAddress(int perComputerPerDay, int perAddressPerMonth);

  // Counts one call for the computer and every key of the client address ip when all have allowance
  // left; otherwise counts nothing and says which one is spent (the computer's first).
  Verdict Take(const std::string& computer, const std::string& ip, SysTime now);
  // Gives back a call taken in the same period (the backend failed to answer it).
  void Refund(const std::string& computer, const std::string& ip, SysTime now);
  // Whether the computer has calls left today.
  bool HasLeft(const std::string& computer, SysTime now) const;

  // The address keys of ip that are charged, each with its allowance.
  std::vector<std::pair<std::string, int>> Charged(const std::string& ip) const { return charged(ip); }

  // UTC day number and month number (year * 12 + month) of a time.
  static int64_t DayOf(SysTime t);
  static int64_t MonthOf(SysTime t);

 private:
  struct Count {
    int64_t period = -1;
    int used = 0;
  };
  using Table = std::unordered_map<std::string, Count>;
  static int usedIn(const Table& t, const std::string& key, int64_t period);
  static void prune(Table& t, int64_t period);
  // The address keys of ip that are charged, each with its allowance.
  std::vector<std::pair<std::string, int>> charged(const std::string& ip) const;

  Limits limits_;
  Table computers_;
  Table addresses_;
};

}  // namespace corvane::rendezvous::ai
