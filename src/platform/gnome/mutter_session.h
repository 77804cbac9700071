// The gnome backend's link to the compositor (internal to the platform layer): one remote-desktop
// session of org.gnome.Mutter.RemoteDesktop with a screen-cast session bound to it, one screen-cast
// stream per monitor (RecordMonitor), and the PipeWire streams that carry their pictures.
//
// One MutterSession serves the whole process: capturers hold it through Acquire, input and the
// clipboard use it through Current while it runs, and it stops (the compositor's session ends, every
// PipeWire stream closes, its input devices go) when the last capturer lets go. D-Bus runs on one connection of its own, guarded by a mutex, with a thread that
// dispatches the compositor's signals; PipeWire runs on one thread loop for all streams. Nothing
// starts a thread per frame or per call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/capture.h"
#include "platform/displays.h"

namespace corvane::gnome {

// One monitor as org.gnome.Mutter.DisplayConfig reports it.
struct Monitor {
  std::string connector;  // "Meta-0", "HDMI-1", ...
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

// The monitors of the compositor on the session bus; empty when it cannot be asked.
std::vector<Monitor> ReadMonitors();

// The Display list from monitors, in the order Displays() gives.
std::vector<Display> DisplaysFromMonitors(const std::vector<Monitor>& mons);

// Whether the session bus has an owner for org.gnome.Mutter.RemoteDesktop (asked with a short deadline).
bool RemoteDesktopOffered();

// The latest picture of one stream, as the capturer takes it.
struct StreamFrame {
  ImageView image;
  bool fresh = false;  // a new picture since the previous Take
};

class MutterSession {
 public:
  // The process's session, started when there is none (or the previous one was closed by the
  // compositor). Blocks for the start: a few D-Bus round trips and the first stream announcements,
  // never longer than a few seconds.
  static Result<std::shared_ptr<MutterSession>> Acquire();
  // The process's session while one runs (held by a capturer or an injector); kUnavailable otherwise.
  // Never starts one.
  static Result<std::shared_ptr<MutterSession>> Current();

  virtual ~MutterSession() = default;

  // Whether the compositor still runs the session.
  virtual bool Alive() const = 0;
  // The monitors captured, as at the session's start.
  virtual const std::vector<Monitor>& Monitors() const = 0;

  // The latest picture of the monitor at the given top-left corner; the view stays valid until the
  // next Take for that monitor. kUnavailable while the stream has no picture yet (after a wait of at
  // most `waitMs` for the first one), kNotFound for no such monitor.
  virtual Result<StreamFrame> Take(int x, int y, int waitMs) = 0;
  // The pointer as the stream's cursor metadata tells it, relative to the monitor at (x, y).
  virtual Cursor PointerOn(int x, int y) = 0;

  // Input, in virtual-desktop pixels for the pointer; buttons are evdev codes (BTN_LEFT ...); wheel
  // steps are discrete notches on axis 0 (vertical, positive down) or 1 (horizontal, positive right).
  virtual Status PointerMotion(int x, int y) = 0;
  virtual Status PointerButton(int evdevButton, bool down) = 0;
  virtual Status PointerAxisDiscrete(int axis, int steps) = 0;
  virtual Status Keysym(uint32_t keysym, bool down) = 0;

  // The clipboard through the session's selection calls, text only. EnableClipboard is idempotent and
  // comes before the others. ClipboardSequence changes whenever another program takes the clipboard
  // and when WriteClipboard replaces it. ReadClipboard: kNotFound when it holds no text,
  // kResourceExhausted past maxBytes, kDeadlineExceeded when the owner stalls (stepTimeout for each
  // part, readTimeout in all), kUnavailable when the session is gone.
  virtual Status EnableClipboard() = 0;
  virtual uint32_t ClipboardSequence() = 0;
  virtual Result<std::string> ReadClipboard(size_t maxBytes, int stepTimeoutMs, int readTimeoutMs) = 0;
  virtual Status WriteClipboard(std::string text) = 0;
};

}  // namespace corvane::gnome
