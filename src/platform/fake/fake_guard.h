// A scripted desktop for tests of the screen guard: the window in front and the process list are
// whatever the test last set. Thread-safe: the test changes them while a guard reads them from a
// worker thread. Platforms made by NewPlatform read this desktop and count their calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/guard_platform.h"

namespace corvane::fake {

class FakeDesktop : public std::enable_shared_from_this<FakeDesktop> {
 public:
  static std::shared_ptr<FakeDesktop> Create() { return std::shared_ptr<FakeDesktop>(new FakeDesktop()); }

  void SetForeground(std::string title, std::string process = "");
  // A top-level window is mapped: CheckForeground of every platform reports it once (on its next call).
  void MapWindow(std::string title, std::string process = "");
  void SetProcesses(std::vector<std::string> names);
  void AddProcess(std::string name);
  // Whether the desktop can tell the window in front (ForegroundKnown); true unless set.
  void SetForegroundKnown(bool known) {
    std::lock_guard<std::mutex> lock(mu_);
    fgKnown_ = known;
  }

  int ForegroundCalls() const;
  int CheckCalls() const;
  int ProcessCalls() const;
  int Live() const;  // platforms made and not yet destroyed

  std::unique_ptr<GuardPlatform> NewPlatform();

 private:
  friend class FakeGuardPlatform;
  FakeDesktop() = default;

  mutable std::mutex mu_;
  ForegroundInfo fg_;
  std::vector<ForegroundInfo> mapped_;  // every window mapped so far, in order
  std::vector<std::string> procs_;
  int fgCalls_ = 0, checkCalls_ = 0, procCalls_ = 0, live_ = 0;
  bool fgKnown_ = true;
};

}  // namespace corvane::fake
