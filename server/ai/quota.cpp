#include "server/ai/quota.h"

#include <algorithm>
#include <limits>

namespace corvane::rendezvous::ai {

namespace {
constexpr size_t kPruneAbove = 100'000;
}

int64_t Quota::DayOf(SysTime t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Months are numbered without gaps across years: December 2024 is 24299 and January 2025 is 24300.
int64_t Quota::MonthOf(SysTime t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return static_cast<int64_t>(static_cast<int>(ymd.year())) * 12 + static_cast<unsigned>(ymd.month()) - 1;
}

int Quota::usedIn(const Table& t, const std::string& key, int64_t period) {
  auto it = t.find(key);
  return it == t.end() || it->second.period != period ? 0 : it->second.used;
}

void Quota::prune(Table& t, int64_t period) {
  if (t.size() < kPruneAbove) return;
  std::erase_if(t, [period](const auto& e) { return e.second.period != period; });
}

Quota::Limits Quota::ForAddress(int perComputerPerDay, int perAddressPerMonth) {
  const int64_t a = perAddressPerMonth;
  auto cap = [](int64_t v) { return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max())); };
  return Limits{perComputerPerDay, perAddressPerMonth, cap(2 * a), cap(4 * a)};
}

std::vector<std::pair<std::string, int>> Quota::charged(const std::string& ip) const {
  std::vector<std::pair<std::string, int>> out;
  for (auto& k : AddressKeys(ip)) {
    switch (k.level) {
      case AddrLevel::kV4Net24:
        break;
      case AddrLevel::kV6Net56:
        out.emplace_back(std::move(k.key), limits_.perNet56PerMonth);
        break;
      case AddrLevel::kV6Net48:
        out.emplace_back(std::move(k.key), limits_.perNet48PerMonth);
        break;
      default:
        out.emplace_back(std::move(k.key), limits_.perAddressPerMonth);
        break;
    }
  }
  return out;
}

Quota::Verdict Quota::Take(const std::string& computer, const std::string& ip, SysTime now) {
  const int64_t day = DayOf(now), month = MonthOf(now);
  if (usedIn(computers_, computer, day) >= limits_.perComputerPerDay) return Verdict::kComputer;
  const auto keys = charged(ip);
  for (const auto& [key, limit] : keys) {
    if (usedIn(addresses_, key, month) >= limit) return Verdict::kAddress;
  }
  prune(computers_, day);
  prune(addresses_, month);
  auto count = [](Table& t, const std::string& key, int64_t period) {
    Count& c = t[key];
    if (c.period != period) c = Count{period, 0};
    c.used++;
  };
  count(computers_, computer, day);
  for (const auto& [key, limit] : keys) count(addresses_, key, month);
  return Verdict::kOk;
}

void Quota::Refund(const std::string& computer, const std::string& ip, SysTime now) {
  const int64_t day = DayOf(now), month = MonthOf(now);
  auto give = [](Table& t, const std::string& key, int64_t period) {
    auto it = t.find(key);
    if (it != t.end() && it->second.period == period && it->second.used > 0) it->second.used--;
  };
  give(computers_, computer, day);
  for (const auto& [key, limit] : charged(ip)) give(addresses_, key, month);
}

bool Quota::HasLeft(const std::string& computer, SysTime now) const {
  return usedIn(computers_, computer, DayOf(now)) < limits_.perComputerPerDay;
}

}  // namespace corvane::rendezvous::ai
