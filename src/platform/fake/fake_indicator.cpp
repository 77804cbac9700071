#include "platform/fake/fake_indicator.h"

#include <algorithm>

namespace corvane::fake {

void FakeIndicator::Show(IndicatorView view) {
  std::lock_guard<std::mutex> lock(mu_);
  shown_.push_back(std::move(view));
}

void FakeIndicator::SetOnDisconnect(IndicatorDisconnect fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onDisconnect_ = std::move(fn);
}

IndicatorView FakeIndicator::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_.empty() ? IndicatorView{} : shown_.back();
}

std::vector<IndicatorView> FakeIndicator::History() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_;
}

bool FakeIndicator::Press(const std::string& id) {
  IndicatorDisconnect fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shown_.empty()) return false;
    const auto& rows = shown_.back().rows;
    if (std::none_of(rows.begin(), rows.end(), [&](const IndicatorRow& r) { return r.id == id; })) return false;
    fn = onDisconnect_;
  }
  if (fn) fn(id);
  return true;
}

}  // namespace corvane::fake
