/*
 * Counts failed connects per address key and per code, and decides from those counts whether a new
 * attempt may go ahead. RecordFailure turns an address into one or more keys, counts the failure
 * in each level's table and then charges the server-wide budget; Check reads the same tables and
 * the lockdown time without counting anything. Each table pairs a map with an index ordered by
 * expiry, and the two must change together. Callers pass the time in, and it should not run
 * backwards.
 */
#include "server/guess_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvane::rendezvous {
namespace {

std::string v6Prefix(in6_addr a, int bits) {
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    // Keeps the top keep bits of each byte. For 56 bits, byte 6 has keep 8 and mask 0xff, byte 7
    // has keep 0 and mask 0x00, so 2001:db8:1:2ff::1 becomes 2001:db8:1:200::/56.
    a.s6_addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace

std::vector<AddrKey> AddressKeys(std::string_view ipText) {
  std::string plain(ipText.substr(0, ipText.find('%')));
  in6_addr a6;
  in_addr a4;
  bool v4 = inet_pton(AF_INET, plain.c_str(), &a4) == 1;
  if (!v4 && inet_pton(AF_INET6, plain.c_str(), &a6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, kMapped, 12) != 0) {
      return {{AddrLevel::kV6Net64, v6Prefix(a6, 64)},
              {AddrLevel::kV6Net56, v6Prefix(a6, 56)},
              {AddrLevel::kV6Net48, v6Prefix(a6, 48)}};
    }
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    v4 = true;
  }
  if (v4) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    std::string addr = buf;
    reinterpret_cast<uint8_t*>(&a4)[3] = 0;
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return {{AddrLevel::kV4Addr, addr}, {AddrLevel::kV4Net24, std::string(buf) + "/24"}};
  }
  return {{AddrLevel::kOther, std::string(ipText)}};
}

// front() is valid because AddressKeys returns at least one key for any text.
std::string AddressKey(std::string_view ip) { return AddressKeys(ip).front().key; }

// ---------------------------------------------------------------------------------------------------

GuessLimiter::Entry* GuessLimiter::Table::find(const std::string& key) {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

GuessLimiter::Entry* GuessLimiter::Table::get(const std::string& key, size_t maxKeys) {
  if (auto* e = find(key)) return e;
  if (map_.size() >= maxKeys) return nullptr;
  Entry& e = map_[key];
  // The epoch is a placeholder that gives touch an index entry to replace. The caller must touch
  // the entry before the next expire, which would otherwise drop it as long overdue.
  e.at = byExpiry_.emplace(Clock::time_point{}, key);
  return &e;
}

void GuessLimiter::Table::touch(Entry& e, Clock::time_point expiry) {
  if (e.expiry == expiry && e.at != byExpiry_.end()) return;
  // The key is moved out before its index node is erased, then reused for the new node.
  std::string key = std::move(e.at->second);
  byExpiry_.erase(e.at);
  e.expiry = expiry;
  e.at = byExpiry_.emplace(expiry, std::move(key));
}

void GuessLimiter::Table::expire(Clock::time_point now) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    // The map goes first, since the key it needs lives in the index node erased next.
    map_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

// ---------------------------------------------------------------------------------------------------

GuessLimiter::GuessLimiter(Limits limits) : limits_(limits), budget_(limits.globalBurst) {}

const char* GuessLimiter::VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kAllow: return "allowed";
    case Verdict::kBlocked: return "address blocked";
    case Verdict::kCodeGuarded: return "code guarded";
    case Verdict::kLockdown: return "lockdown";
    case Verdict::kUntracked: return "limiter full";
  }
  return "?";
}

// Strike memory counts too: with the defaults, an address stays dirty for 24 hours after its block
// ends, even without new failures.
bool GuessLimiter::dirty(const Entry& e, Clock::time_point now) const {
  return now < e.blockedUntil || now < e.strikeUntil || (!e.fails.empty() && e.fails.back().at > now - limits_.window);
}

// The latest moment at which any part of the entry still matters. fails is in time order, so its
// last element decides for the window.
GuessLimiter::Clock::time_point GuessLimiter::expiryOf(const Entry& e) const {
  auto t = std::max({e.blockedUntil, e.strikeUntil, e.nextAdmit});
  if (!e.fails.empty()) t = std::max(t, e.fails.back().at + limits_.window);
  return t;
}

void GuessLimiter::Expire(Clock::time_point now) {
  for (auto& t : tables_) t.expire(now);
  codes_.expire(now);
}

GuessLimiter::Verdict GuessLimiter::Check(std::string_view ip, const std::string& code, Clock::time_point now) {
  Expire(now);
  bool isDirty = false;
  bool untracked = false;
  for (const auto& k : AddressKeys(ip)) {
    Table& t = tables_[static_cast<int>(k.level)];
    if (Entry* e = t.find(k.key)) {
      // A block on any level settles the matter at once, while a full table is reported only after
      // all levels have been checked for blocks.
      if (now < e->blockedUntil) return Verdict::kBlocked;
      isDirty = isDirty || dirty(*e, now);
    } else if (t.size() >= limits_.maxKeys) {
      untracked = true;
    }
  }
  if (untracked) return Verdict::kUntracked;
  if (isDirty && now < lockdownUntil_) return Verdict::kLockdown;
  if (!code.empty()) {
    Entry* c = codes_.find(code);
    if (c && now < c->blockedUntil) {
      // An admission is used up here, whatever becomes of the connect. With a 10 second interval,
      // a viewer let in at second 0 makes the next clean one wait until second 10.
      if (isDirty || now < c->nextAdmit) return Verdict::kCodeGuarded;
      c->nextAdmit = now + limits_.guardInterval;
      codes_.touch(*c, expiryOf(*c));
    }
  }
  return Verdict::kAllow;
}

bool GuessLimiter::record(Table& t, const std::string& key, int limit, Clock::time_point now,
                          const std::string& unknownCode) {
  Entry* e = t.get(key, limits_.maxKeys);
  // A full table cannot count this key; Check refuses the address instead.
  if (!e) return true;
  auto windowStart = now - limits_.window;
  // Failures are stored oldest first, so everything before the first one inside the window can go.
  auto stale = std::find_if(e->fails.begin(), e->fails.end(), [&](const Fail& f) { return f.at > windowStart; });
  e->fails.erase(e->fails.begin(), stale);
  if (!unknownCode.empty() &&
      std::any_of(e->fails.begin(), e->fails.end(), [&](const Fail& f) { return f.code == unknownCode; })) {
    // Already counted: keep the entry as long as it would have lived anyway.
    t.touch(*e, expiryOf(*e));
    return false;
  }
  e->fails.push_back({now, unknownCode});
  if (static_cast<int>(e->fails.size()) >= limit) {
    e->strikes = now < e->strikeUntil ? e->strikes + 1 : 1;
    Duration d = limits_.block;
    // With a 30 minute block, the third strike gives 30, 60, then 120 minutes. The seventh would
    // reach 32 hours and is cut to the 24 hour maximum.
    for (int i = 1; i < e->strikes && d < limits_.maxBlock; i++) d *= 2;
    d = std::min(d, limits_.maxBlock);
    e->blockedUntil = now + d;
    e->strikeUntil = e->blockedUntil + limits_.strikeMemory;
    // The failures have been turned into a strike, so counting towards the next block starts from
    // zero.
    e->fails.clear();
    e->fails.shrink_to_fit();
  }
  t.touch(*e, expiryOf(*e));
  return true;
}

void GuessLimiter::spendBudget(Clock::time_point now) {
  // The first call anchors the refill to the caller's clock, so no time before it is credited.
  if (!budgetStarted_) {
    budgetStarted_ = true;
    budgetAt_ = now;
  }
  double elapsed = std::chrono::duration<double>(now - budgetAt_).count();
  budgetAt_ = now;
  budget_ = std::min<double>(limits_.globalBurst, budget_ + std::max(0.0, elapsed) * limits_.globalPerSecond);
  // Bounded below, so lockdowns stop soon after a flood does.
  budget_ = std::max(budget_ - 1, -static_cast<double>(limits_.globalBurst));
  // With a burst of 2000 and no refill, the 2001st failure takes the budget to -1 and starts a
  // lockdown. Failures during a lockdown still spend budget but do not extend it.
  if (budget_ >= 0 || now < lockdownUntil_) return;
  // Out of budget: lock down, twice as long as last time when that ended recently.
  bool recent = lockdownCount_ > 0 && now - lockdownUntil_ < 2 * lastLockdown_;
  lastLockdown_ = recent ? std::min(2 * lastLockdown_, limits_.maxLockdown) : limits_.lockdown;
  lockdownUntil_ = now + lastLockdown_;
  lockdownCount_++;
}

void GuessLimiter::RecordFailure(std::string_view ip, const std::string& code, Clock::time_point now,
                                 CodeKind kind) {
  Expire(now);
  const std::string none;
  const std::string& unknownCode = kind == CodeKind::kUnknown ? code : none;
  bool counted = false;
  for (const auto& k : AddressKeys(ip)) {
    int level = static_cast<int>(k.level);
    // record stands left of the || so that it runs for every level even once counted is true. With
    // a share of 3, a threshold of 10 becomes 4.
    counted = record(tables_[level], k.key, part(limits_.perLevel[level]), now, unknownCode) || counted;
  }
  if (!code.empty() && kind == CodeKind::kRegistered) record(codes_, code, part(limits_.perCode), now, none);
  // A repeated unknown code is free only if every level had it already; one level counting it is
  // enough to spend budget, once per call.
  if (counted || unknownCode.empty()) spendBudget(now);
}

}  // namespace corvane::rendezvous
