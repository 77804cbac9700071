// Input injection: replays the viewer's pointer, wheel, keys and text on the local desktop.
//
// Coordinates are virtual-desktop pixels: the space in which every display has its own origin (on X11
// the root window, whose monitors are rectangles inside it). Keys are Windows virtual-key codes with
// the extended-key flag, as the session layer produces them; each backend translates them.
//
// Threading: an InputInjector is not thread-safe and may block (the X11 backend waits for the X
// server's answer after every event). It is created, used and destroyed on one dedicated thread,
// never on the I/O thread; input/input_thread.h provides that thread. The factory may block too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Moves the pointer to (x, y).
  virtual Status MouseMove(int x, int y) = 0;
  // Moves the pointer to (x, y) and presses or releases a button: 0 left, 1 middle, 2 right. Other
  // button numbers inject nothing and succeed.
  virtual Status MouseButton(int button, bool down, int x, int y) = 0;
  // Turns the wheel without moving the pointer. Amounts are in 1/120 of a notch; positive dy turns
  // away from the user (scrolls up), positive dx tilts right. The vertical turn goes first; when it
  // fails its error is returned and the horizontal one is not attempted.
  virtual Status MouseWheel(int dx, int dy) = 0;
  // Presses or releases the key of a Windows virtual-key code; ext selects the extended variant (the
  // navigation keys rather than the keypad ones, the right-hand Ctrl/Alt, the keypad's Enter).
  virtual Status KeyEvent(uint16_t vk, bool ext, bool down) = 0;
  // Types a UTF-8 text character by character, whatever the keyboard layout; stops at the first
  // failure and returns its error.
  virtual Status TypeText(std::string_view text) = 0;
};

// The X11 backend's settings.
struct X11InputOptions {
  // X display name; empty means $DISPLAY.
  std::string display;
  // Characters without a key on the current layout are typed through spare keycodes that are mapped
  // for the purpose. Clients read keysyms when they handle a key event, after the mapping change
  // notices that came before it, so the backend leaves them this long: between a mapping change and
  // the first key on it, and between the last key on a spare keycode and its next change.
  std::chrono::milliseconds settle{50};
};

// The X11/XTest backend. Fails with kUnavailable when the display cannot be opened or lacks XTEST.
// The injector owns its connection and closes it on destruction, after releasing every key and button
// it still holds and restoring every keycode it remapped.
Result<std::unique_ptr<InputInjector>> NewX11InputInjector(const X11InputOptions& opts = {});

// The Windows backend's settings.
struct WindowsInputOptions {
  // The pause after each UTF-16 unit of typed text, so that programs which read their input queue
  // slowly lose no character.
  std::chrono::milliseconds unitPause{2};
};

// The Windows backend: SendInput on the input desktop, absolute pointer positions over the whole
// virtual desktop, virtual keys as they are (they are the system's own), text as Unicode key events.
// The injector releases every key and button it still holds on destruction.
Result<std::unique_ptr<InputInjector>> NewWindowsInputInjector(const WindowsInputOptions& opts = {});

// The backend of this build, on its default display.
Result<std::unique_ptr<InputInjector>> NewInputInjector();

}  // namespace corvane
