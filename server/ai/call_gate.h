// CallGate: how many backend calls run at once, and which waiting call gets a place that frees up.
//
// A call runs when the server, its computer and every key of its client address (AddressKeys in
// server/guess_limiter.h: an IPv4 address and its /24, an IPv6 /64, /56 and /48) are all below their
// limits. Otherwise it may wait in line. Waiting calls are kept per group (an IPv4 address, an IPv6
// /48), and a freed place goes to the groups in turn, each group's oldest call that fits: one address,
// or one network of many addresses, holds its share of the places and its share of the line, and
// however many calls it sends, the others still get places. The line is bounded per group and in all;
// a call that finds no room in it is refused at once.
//
// Pure bookkeeping, used on the server's I/O thread only. Waking a waiting call is the caller's
// callback, called from the release of a place; it must not re-enter the gate (posting is fine).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/guess_limiter.h"

namespace corvane::rendezvous::ai {

class CallGate {
 public:
  struct Limits {
    int total = 16;
    int perComputer = 3;
    // Calls at once per key of the address, by AddrLevel; 0: no limit at that level.
    std::array<int, kAddrLevels> perLevel = {4, 0, 4, 6, 8, 4};
    int waitingPerGroup = 4;
    int waitingTotal = 64;
  };
  // The limits for a server-wide total: an address (IPv4, IPv6 /64) a quarter of it, a /56 three
  // eighths, a /48 a half (each at least 1); the line holds a quarter of the total per group and four
  // times the total in all.
  static Limits ForTotal(int total, int perComputer);

  explicit CallGate(Limits limits) : limits_(limits) {}
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

 private:
  struct Holder {
    std::string computer;
    std::vector<std::pair<std::string, int>> keys;  // address keys and their limits
    std::string group;
  };

 public:
  // One place; given back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), h_(std::move(o.h_)) { o.gate_ = nullptr; }
    // Gives back the place held before, if any.
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CallGate;
    Ticket(CallGate* g, Holder h) : gate_(g), h_(std::move(h)) {}
    void giveBack();
    CallGate* gate_ = nullptr;
    Holder h_;
  };

  // A place now, or an empty ticket when a limit is reached.
  Ticket Try(const std::string& computer, const std::string& ip);
  // Puts a call in line. wake is called once, when a place is held for it (then Claim takes it).
  // Returns the waiter's number, or 0 when the line has no room for it.
  uint64_t Wait(const std::string& computer, const std::string& ip, std::function<void()> wake);
  // The place held for waiter id, which leaves the line; an empty ticket when none is held for it
  // (not woken yet, or unknown).
  Ticket Claim(uint64_t id);
  // The waiter gives up: it leaves the line, and a place already held for it goes to the next.
  // Unknown (or claimed) numbers are ignored.
  void Cancel(uint64_t id);

  int running() const { return running_; }
  size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    Holder h;
    std::function<void()> wake;
    bool granted = false;
  };

  Holder holderOf(const std::string& computer, const std::string& ip) const;
  bool fits(const Holder& h) const;
  void take(const Holder& h);
  void release(const Holder& h);
  // Hands free places to waiting calls, the groups in turn.
  void grant();
  void dropFromLine(uint64_t id, const std::string& group);

  Limits limits_;
  int running_ = 0;
  std::unordered_map<std::string, int> byComputer_;
  std::unordered_map<std::string, int> byKey_;
  std::unordered_map<uint64_t, Waiter> waiters_;
  std::unordered_map<std::string, std::deque<uint64_t>> lines_;  // per group, oldest first, ungranted
  std::deque<std::string> turn_;                                 // groups with calls in line
  uint64_t nextId_ = 1;
};

}  // namespace corvane::rendezvous::ai
