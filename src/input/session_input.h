// SessionInput: the input half of one host session. It maps the viewer's pointer positions onto the
// streamed display, turns browser key names into virtual keys, remembers what the viewer holds down
// and lets it all go again, and hands every event to the InputThread, in message order.
//
// How the host session uses it, per control message (after its own checks: the hidden-screen rule and
// the type's length):
//   "m"       co_await in.handleMouse({a, x, y, b, dx, dy}, StreamedDisplay(displays, display));
//   "k"       co_await in.handleKey(code, kc, down);
//   "combo"   co_await in.sendCombo(keys);
//   "text"    co_await in.typeText(text);
//   "release" co_await in.releaseInputs(StreamedDisplay(displays, display));
// and releaseInputs again when the session ends and when the screen guard hides the screen.
//
// Each call completes once its events have been injected, so awaiting it keeps later messages behind
// the earlier ones (a key combination holds the caller for about 30 ms per key). Injection errors are
// dropped: the next event simply tries again.
//
// Threading: the methods are coroutines for any executor and any thread. The held-key and held-button
// tables are guarded by a mutex under which events are queued but never injected, so a releaseInputs
// from another task (the screen guard) falls wholly before or after each key or button event: nothing
// pressed after it escapes the next release.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/result.h"
#include "core/streamed_display.h"
#include "input/input_thread.h"
#include "input/keymap.h"

namespace corvane {

// The streamed display in virtual-desktop pixels.
struct DisplayArea {
  int x = 0, y = 0, w = 0, h = 0;
};

// The area of the streamed display (core/streamed_display.h picks it); nothing when the list is empty.
// D is any record with x, y, w and h (such as the platform's display record).
template <typename D>
std::optional<DisplayArea> StreamedDisplay(const std::vector<D>& displays, int64_t index) {
  const D* d = StreamedDisplayOf(displays, index);
  if (!d) return std::nullopt;
  return DisplayArea{static_cast<int>(d->x), static_cast<int>(d->y), static_cast<int>(d->w), static_cast<int>(d->h)};
}

// The fields of an "m" message.
struct MouseInput {
  std::string a;  // "move", "down", "up" or "wheel"
  int64_t x = 0, y = 0;
  int64_t b = 0;  // 0 left, 1 middle, 2 right
  int64_t dx = 0, dy = 0;
};

class SessionInput {
 public:
  // Longest "text" that is typed, in bytes of UTF-8; longer texts are ignored.
  static constexpr size_t kMaxTextBytes = 5000;
  // Longest key combination; longer ones are ignored (a real shortcut has a handful of keys).
  static constexpr size_t kMaxComboKeys = 8;
  static constexpr auto kComboPressWait = std::chrono::milliseconds(20);
  static constexpr auto kComboReleaseWait = std::chrono::milliseconds(10);

  struct Options {
    // Asks for the secure attention sequence (Ctrl+Alt+Del), which ordinary injection cannot produce.
    // Set it only where that is possible (the service agent); empty means the three keys are injected
    // like any combination. Called on the input thread; an error makes the keys go out as usual.
    std::function<Status()> requestSAS;
  };

  explicit SessionInput(std::shared_ptr<InputThread> thread, Options opts = {});
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;

  // "move": pointer to (x, y) on display d; "down"/"up": button b there (b outside 0..2 is ignored);
  // "wheel": turns dx, dy (120 per notch, positive dy away from the user). Positions outside the
  // display are clamped to its edge; without a display they are taken as virtual-desktop pixels.
  Task<void> handleMouse(MouseInput m, std::optional<DisplayArea> d);
  // A key press or release; names and codes without a mapping are ignored. Releasing a key lets go of
  // every variant of its virtual key the viewer holds (Enter and the keypad's Enter share one code).
  Task<void> handleKey(std::string code, int64_t kc, bool down);
  // Presses the named keys in order, waiting kComboPressWait after each, then releases them in
  // reverse order, waiting kComboReleaseWait after each. Unknown names are skipped. Exactly Ctrl, Alt
  // and Delete with requestSAS set asks for the secure attention sequence instead. Combination keys
  // are not remembered as held.
  Task<void> sendCombo(std::vector<std::string> names);
  // Types text of at most kMaxTextBytes bytes; longer texts are ignored.
  Task<void> typeText(std::string text);
  // Releases every key and button the viewer holds; buttons are released at the centre of d (or at the
  // origin of the virtual desktop when there is no display). A second call finds nothing to release.
  Task<void> releaseInputs(std::optional<DisplayArea> d);

 private:
  Task<void> inject(InputThread::Job job);

  std::shared_ptr<InputThread> thread_;
  Options opts_;
  std::mutex inMu_;
  // Held keys: virtual key -> the variants held (bit 0 plain, bit 1 extended).
  std::map<uint16_t, uint8_t> keysDown_;
  // Last state the viewer sent for each button, true = down.
  std::map<int, bool> btnDown_;
};

}  // namespace corvane
