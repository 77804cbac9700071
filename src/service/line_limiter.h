// A budget for log lines that outsiders can cause: at most `perWindow` lines in each window of time;
// the lines held back are counted and reported with the next line that is written.
//
// Thread-safety: none; one owner (the control socket's thread).
#pragma once

#include <chrono>

namespace corvane {

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  LineLimiter(int perWindow, std::chrono::milliseconds window) : perWindow_(perWindow), window_(window) {}

  // Whether a line may be written at now. When it may, *heldBack is the number of lines refused since
  // the last line that was written (0 when none), for the caller to mention.
  bool Allow(Clock::time_point now, long* heldBack) {
    if (used_ == 0 || now - windowStart_ >= window_) {
      windowStart_ = now;
      used_ = 0;
    }
    if (used_ >= perWindow_) {
      ++refused_;
      return false;
    }
    ++used_;
    *heldBack = refused_;
    refused_ = 0;
    return true;
  }

 private:
  int perWindow_;
  std::chrono::milliseconds window_;
  Clock::time_point windowStart_{};
  int used_ = 0;
  long refused_ = 0;
};

}  // namespace corvane
