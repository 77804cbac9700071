// When a capturer may try its preferred path again after failures: the first two failures in a row
// are retried at once, from the third on at most every kBackoff, and only the third is worth a log line.
#pragma once

#include <chrono>

namespace corvane {

using SteadyTime = std::chrono::steady_clock::time_point;

class RetryGate {
 public:
  static constexpr std::chrono::seconds kBackoff{30};
  // Whether the preferred path may be tried at `now`.
  bool MayTry(SteadyTime now) const { return now >= retryAt_; }
  // Records one failure; returns true for the failure that should be logged (the third in a row).
  bool Failed(SteadyTime now);
  void Succeeded() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
  SteadyTime retryAt_{};
};

}  // namespace corvane
