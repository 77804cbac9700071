// Accounting of backend calls: a daily allowance per computer ("ai.quota"), a monthly one per client
// address ("ai.orgQuota", the organisation behind one address), and how many calls may run at once
// (server-wide and per computer, "ai.busy"). Periods are UTC days and calendar months.
//
// Pure bookkeeping, owned and used by the server's I/O thread only. Counts live in memory: a restart
// gives everyone a fresh allowance.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace corvane::rendezvous::ai {

using SysTime = std::chrono::system_clock::time_point;

class Quota {
 public:
  struct Limits {
    int perComputerPerDay = 300;
    int perAddressPerMonth = 20000;
  };
  enum class Verdict { kOk, kComputer, kAddress };

  explicit Quota(Limits limits) : limits_(limits) {}

  // Counts one call for both when both have allowance left; otherwise counts nothing and says which
  // one is spent (the computer's first).
  Verdict Take(const std::string& computer, const std::string& address, SysTime now);
  // Gives back a call taken in the same period (the backend failed to answer it).
  void Refund(const std::string& computer, const std::string& address, SysTime now);
  // Whether the computer has calls left today.
  bool HasLeft(const std::string& computer, SysTime now) const;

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

  Limits limits_;
  Table computers_;
  Table addresses_;
};

// Calls running at once. Try returns a ticket that holds one place until it is destroyed, or an
// empty ticket when the server or the computer is at its limit.
class CallGate {
 public:
  CallGate(int total, int perComputer) : total_(total), perComputer_(perComputer) {}

  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), computer_(std::move(o.computer_)) { o.gate_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CallGate;
    Ticket(CallGate* g, std::string c) : gate_(g), computer_(std::move(c)) {}
    CallGate* gate_ = nullptr;
    std::string computer_;
  };

  Ticket Try(const std::string& computer);
  int running() const { return running_; }

 private:
  int total_;
  int perComputer_;
  int running_ = 0;
  std::unordered_map<std::string, int> byComputer_;
};

}  // namespace corvane::rendezvous::ai
