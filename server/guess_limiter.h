// GuessLimiter: keeps guessing host codes expensive, even for someone holding many addresses.
//
// Failed connects (unknown codes, and handshakes a host refused with a wrong code) are counted under
// several keys of the viewer's address at once: an IPv4 address and its /24, an IPv6 address's /64,
// /56 and /48. Each level has its own threshold, rising with the size of the network, so that a /48
// full of fresh /64s is no richer than a few single addresses. A key that reaches its threshold is
// blocked; each further block of the same key within a day lasts twice as long as the one before.
//
// A code that is not registered counts once per address key inside the window, however often that
// address asks for it: a viewer retrying the code of a host that went away (a reconnect loop, a user
// pressing Retry) spends one guess, while someone trying many codes spends one per code. Failures
// against a registered code (a refused handshake, a viewer dropping mid-handshake) count every time,
// since each one made the host work.
//
// Failures against registered codes are also counted per code. A code that many addresses failed
// against does not lock its real helper out: it is "guarded", which admits only viewers whose
// address has no failure on record, one every guardInterval.
//
// On top of that a server-wide budget of failures (a token bucket) bounds what all guessers together
// get: when it runs dry the server goes into lockdown, in which any address with a failure on record
// is refused outright. Each lockdown that follows soon after the last one lasts twice as long.
//
// Memory is bounded: each table holds at most maxKeys entries. An entry is dropped only once it no
// longer matters (no failure inside the window, no block in force, no strike to remember); expiry runs
// from an index ordered by that time, so no request ever scans a table. When a table is full of live
// entries, an address it cannot track is refused (the limiter fails closed, it never forgets a guesser
// to make room).
//
// Time is passed in by the caller, so tests drive it. Used from one thread; no I/O.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::rendezvous {

// The levels an address is counted at.
enum class AddrLevel { kV4Addr, kV4Net24, kV6Net64, kV6Net56, kV6Net48, kOther };
inline constexpr int kAddrLevels = 6;

struct AddrKey {
  AddrLevel level;
  std::string key;  // "192.0.2.7", "192.0.2.0/24", "2001:db8:1:2::/64", ...
  bool operator==(const AddrKey&) const = default;
};

// The keys ip is counted under, narrowest first: IPv4 (also IPv4-mapped IPv6) gives the address and
// its /24; IPv6 gives its /64, /56 and /48 (one subscriber usually holds a whole /64 or more). A zone
// ("%eth0") is ignored. Text that is not an address gives itself at level kOther.
std::vector<AddrKey> AddressKeys(std::string_view ip);
// The narrowest of them, as text (what logs and per-address counts use).
std::string AddressKey(std::string_view ip);

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  struct Limits {
    // Failures inside the window that block a key, per level (indexed by AddrLevel).
    std::array<int, kAddrLevels> perLevel = {10, 30, 10, 20, 40, 10};
    int perCode = 20;
    Duration window = std::chrono::minutes(30);
    Duration block = std::chrono::minutes(30);   // the first block of a key
    Duration maxBlock = std::chrono::hours(24);  // repeated blocks double up to this
    Duration strikeMemory = std::chrono::hours(24);  // a key's past blocks are remembered this long
    Duration guardInterval = std::chrono::seconds(10);  // a guarded code admits one clean viewer per this
    // The server-wide failure budget: a bucket of globalBurst failures refilled at globalPerSecond.
    int globalBurst = 2000;
    double globalPerSecond = 5;
    Duration lockdown = std::chrono::minutes(1);
    Duration maxLockdown = std::chrono::hours(1);
    // Entries per table (one table per level, one for codes).
    size_t maxKeys = 100'000;
  };

  enum class Verdict {
    kAllow,
    kBlocked,      // one of the address's keys is blocked
    kCodeGuarded,  // the code is guarded and this viewer may not try it now
    kLockdown,     // server-wide lockdown and the address has failures on record
    kUntracked,    // a table is full and the address is not in it
  };

  explicit GuessLimiter(Limits limits);

  // Whether a connect from ip to code may go ahead now. code may be empty (malformed codes are judged
  // by the address alone). A kAllow on a guarded code uses up that code's next admission.
  Verdict Check(std::string_view ip, const std::string& code, Clock::time_point now);
  bool Blocked(std::string_view ip, const std::string& code, Clock::time_point now) {
    return Check(ip, code, now) != Verdict::kAllow;
  }
  // Whether the code a failure was recorded for is held by a registered host.
  enum class CodeKind { kRegistered, kUnknown };
  // Counts one failure against every key of ip and, for a registered code, against code. A failure
  // for an unknown code that a key already has inside the window is not counted again for that key
  // (nor against the server-wide budget when no key counted it). An empty code (malformed) counts
  // every time.
  void RecordFailure(std::string_view ip, const std::string& code, Clock::time_point now,
                     CodeKind kind = CodeKind::kRegistered);

  // Forgets entries that no longer matter; called by every operation, cheap when nothing is due.
  void Expire(Clock::time_point now);

  // Counts this limiter as one of share equal parts of a larger budget: every threshold (per address
  // level and per code) becomes its share-th part, rounded up. 1 (the default): the whole budget. A
  // node of a cluster that lost the shared limits holds its part of the cluster's budget this way.
  void SetShare(int share) { share_ = share < 1 ? 1 : share; }
  int share() const { return share_; }

  size_t tracked(AddrLevel level) const { return tables_[static_cast<int>(level)].size(); }
  size_t trackedCodes() const { return codes_.size(); }
  bool inLockdown(Clock::time_point now) const { return now < lockdownUntil_; }
  // The number of lockdowns so far (for metrics).
  uint64_t lockdowns() const { return lockdownCount_; }

  static const char* VerdictName(Verdict v);

 private:
  struct Fail {
    Clock::time_point at;
    std::string code;  // the unknown code this failure was for; empty for any other failure
  };
  struct Entry {
    std::vector<Fail> fails;  // inside the window, oldest first; at most the threshold
    Clock::time_point blockedUntil{};
    Clock::time_point strikeUntil{};  // past blocks count towards the next one until then
    int strikes = 0;
    Clock::time_point nextAdmit{};    // codes: a guarded code's next admission
    Clock::time_point expiry{};
    std::multimap<Clock::time_point, std::string>::iterator at;
  };

  class Table {
   public:
    Entry* find(const std::string& key);
    // The entry for key, made when absent; nullptr when the table is full.
    Entry* get(const std::string& key, size_t maxKeys);
    void touch(Entry& e, Clock::time_point expiry);
    void expire(Clock::time_point now);
    size_t size() const { return map_.size(); }

   private:
    std::unordered_map<std::string, Entry> map_;
    std::multimap<Clock::time_point, std::string> byExpiry_;
  };

  // Whether e has a failure inside the window or a block in force.
  bool dirty(const Entry& e, Clock::time_point now) const;
  // Counts a failure for key; a non-empty unknownCode already counted inside the window is not
  // counted again. Returns false only for such a repeat.
  bool record(Table& t, const std::string& key, int limit, Clock::time_point now, const std::string& unknownCode);
  Clock::time_point expiryOf(const Entry& e) const;
  void spendBudget(Clock::time_point now);

  // A threshold under the current share.
  int part(int limit) const { return limit <= 0 ? limit : (limit + share_ - 1) / share_; }

  Limits limits_;
  int share_ = 1;
  std::array<Table, kAddrLevels> tables_;
  Table codes_;
  double budget_;
  Clock::time_point budgetAt_{};
  bool budgetStarted_ = false;
  Clock::time_point lockdownUntil_{};
  Duration lastLockdown_{};
  uint64_t lockdownCount_ = 0;
};

}  // namespace corvane::rendezvous
