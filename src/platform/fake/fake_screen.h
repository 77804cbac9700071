// A scripted screen for tests of everything above the capture interface.
//
// FakeScreen holds one picture per display index, a pointer and a capture name; capturers made by
// NewCapturer read it. Thread-safe: a test changes the screen while a capturer runs on another thread.
// Like the damage-tracking backend, a capturer reports `unchanged` when the picture of the display it
// captures was not set again since its previous capture of that display (switch off with
// SetReportsUnchanged(false) to model a capturer that always reads the screen). It also reports damage
// as that backend does: when a new picture of the display it captured before has the same size, the
// damage is the smallest rectangle holding every pixel that differs from its previous picture (none
// when nothing differs); otherwise, or with SetReportsDamage(false), the damage is unknown.
// WaitForChange returns as soon as any picture is set after the capturer's previous capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"

namespace corvane::fake {

class FakeScreen : public std::enable_shared_from_this<FakeScreen> {
 public:
  static std::shared_ptr<FakeScreen> Create() { return std::shared_ptr<FakeScreen>(new FakeScreen()); }

  void SetPicture(int displayIndex, Image img);
  // The next n captures fail with e; n < 0 means every capture until ClearFailure.
  void FailCaptures(Error e, int n = -1);
  void ClearFailure();
  // The pointer on the virtual desktop (CursorState subtracts the display's corner).
  void SetPointer(int x, int y, std::string shape = "default", bool visible = true);
  void SetName(std::string name);
  void SetReportsUnchanged(bool on);
  void SetReportsDamage(bool on);
  // When on, every capture first changes the top-left pixel of the captured display's picture, as an
  // animation would.
  void SetChangesEveryCapture(bool on);
  // Called at the start of every capture (outside the screen's lock) with the display being captured:
  // lets a test change things while a capture is under way.
  void SetOnCapture(std::function<void(int displayIndex)> fn);

  int Captures() const;
  // When each capture happened, in order.
  std::vector<std::chrono::steady_clock::time_point> CaptureTimes() const;
  int Closes() const;
  int Live() const;  // capturers made and not yet destroyed
  // Blocks until at least n captures happened or the timeout passed; returns whether they happened.
  bool WaitCaptures(int n, std::chrono::milliseconds timeout) const;

  std::unique_ptr<Capturer> NewCapturer();

 private:
  friend class FakeCapturer;
  FakeScreen() = default;

  struct Slot {
    Image img;
    uint64_t gen = 0;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::optional<Slot>> pictures_;
  uint64_t nextGen_ = 1;
  std::function<void(int)> onCapture_;
  std::optional<Error> failure_;
  int failuresLeft_ = 0;
  Cursor pointer_{0, 0, "default", true};
  std::string name_ = "XShm";
  bool reportsUnchanged_ = true;
  bool reportsDamage_ = true;
  bool changesEveryCapture_ = false;
  int captures_ = 0;
  std::vector<std::chrono::steady_clock::time_point> captureTimes_;
  int closes_ = 0;
  int live_ = 0;
};

}  // namespace corvane::fake
