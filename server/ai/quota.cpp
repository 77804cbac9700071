/*
 * Counts backend calls per period and limits how many run at once. Quota keeps one counter per
 * key, tagged with its day or month, so a new period needs no reset job: an old tag simply reads
 * as zero. CallGate hands out tickets whose destruction frees the place.
 */
#include "server/ai/quota.h"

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

// Both limits are tested before either counter changes, so a refusal charges nothing.
Quota::Verdict Quota::Take(const std::string& computer, const std::string& address, SysTime now) {
  const int64_t day = DayOf(now), month = MonthOf(now);
  if (usedIn(computers_, computer, day) >= limits_.perComputerPerDay) return Verdict::kComputer;
  if (usedIn(addresses_, address, month) >= limits_.perAddressPerMonth) return Verdict::kAddress;
  prune(computers_, day);
  prune(addresses_, month);
  for (auto [table, key, period] : {std::tuple{&computers_, &computer, day}, std::tuple{&addresses_, &address, month}}) {
    Count& c = (*table)[*key];
    if (c.period != period) c = Count{period, 0};
    c.used++;
  }
  return Verdict::kOk;
}

// Pass the same time as to Take. If the entry has since moved to a newer period, the refund is
// dropped instead of lowering the new count.
void Quota::Refund(const std::string& computer, const std::string& address, SysTime now) {
  const int64_t day = DayOf(now), month = MonthOf(now);
  for (auto [table, key, period] : {std::tuple{&computers_, &computer, day}, std::tuple{&addresses_, &address, month}}) {
    auto it = table->find(*key);
    if (it != table->end() && it->second.period == period && it->second.used > 0) it->second.used--;
  }
}

bool Quota::HasLeft(const std::string& computer, SysTime now) const {
  return usedIn(computers_, computer, DayOf(now)) < limits_.perComputerPerDay;
}

CallGate::Ticket CallGate::Try(const std::string& computer) {
  if (running_ >= total_) return Ticket();
  // operator[] may create a zero entry, which is erased again below if the limit leaves no room
  // for even one call.
  int& mine = byComputer_[computer];
  if (mine >= perComputer_) {
    if (mine == 0) byComputer_.erase(computer);
    return Ticket();
  }
  mine++;
  running_++;
  return Ticket(this, computer);
}

CallGate::Ticket::~Ticket() {
  if (!gate_) return;
  gate_->running_--;
  auto it = gate_->byComputer_.find(computer_);
  if (it != gate_->byComputer_.end() && --it->second <= 0) gate_->byComputer_.erase(it);
}

}  // namespace corvane::rendezvous::ai
