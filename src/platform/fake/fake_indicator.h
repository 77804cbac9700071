// A session indicator for tests: remembers every view it was asked to show; Press plays a click on a
// row's Disconnect button. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "platform/session_indicator.h"

namespace corvane::fake {

class FakeIndicator final : public SessionIndicator {
 public:
  explicit FakeIndicator(IndicatorDisconnect onDisconnect = nullptr) : onDisconnect_(std::move(onDisconnect)) {}
  void Show(IndicatorView view) override;
  void SetOnDisconnect(IndicatorDisconnect fn);
  // The view shown now (empty rows: no window).
  IndicatorView Current() const;
  std::vector<IndicatorView> History() const;
  // Clicks Disconnect on the row with this id; false when no such row is shown.
  bool Press(const std::string& id);

 private:
  mutable std::mutex mu_;
  IndicatorDisconnect onDisconnect_;
  std::vector<IndicatorView> shown_;
};

}  // namespace corvane::fake
