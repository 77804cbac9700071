// The system clipboard, as text: read it, replace it, and tell whether it changed.
//
// Only text travels. Texts are UTF-8 in and out: GetText replaces invalid sequences with U+FFFD and
// stops at the first zero character; SetText refuses text that is not valid UTF-8 or holds a zero
// character.
//
// Threading: a Clipboard may be used from any one thread at a time; its calls block (the X11 backend
// waits for the other program that owns the clipboard, never longer than its deadlines), so callers
// keep them off the I/O thread. The X11 backend serves other programs' requests for text it owns on a
// thread of its own, whatever its user does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

// The largest text a clipboard reads by default: 4 MiB of UTF-8.
inline constexpr size_t kClipboardTextLimit = 4194304;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // A number that changes whenever the clipboard's content may have changed (another program copied,
  // the owner went away, or SetText replaced it). Never blocks for long.
  virtual uint32_t SequenceNumber() = 0;
  // The clipboard's text. Errors: kNotFound when the clipboard is empty or holds no text,
  // kResourceExhausted when the text is larger than the backend's limit, kDeadlineExceeded when the
  // owner does not answer in time, kDataLoss when it answers with malformed data or goes away during
  // the transfer, kUnavailable when the window system cannot be reached.
  virtual Result<std::string> GetText() = 0;
  // Replaces the clipboard's content with text. Once it returns, SequenceNumber already counts the
  // change (another program may have changed it again since).
  virtual Status SetText(std::string_view text) = 0;
};

// The X11 backend's settings.
struct X11ClipboardOptions {
  // X display name; empty means $DISPLAY.
  std::string display;
  // The longest wait for any one answer of another program (the converted selection, each part of an
  // incremental transfer in either direction).
  std::chrono::milliseconds stepTimeout{2000};
  // The longest a whole read may take, however steadily the owner answers.
  std::chrono::milliseconds readTimeout{10000};
  // Texts larger than this are refused by GetText.
  size_t maxBytes = kClipboardTextLimit;
  // Texts larger than this are handed to other programs in parts of this size (incremental transfer);
  // 0 picks the largest request the X server takes, at most 256 KiB.
  size_t chunkBytes = 0;
};

// The X11 backend: the CLIPBOARD selection, owned and read through a hidden window of its own
// connection and thread. Fails with kUnavailable when the display cannot be opened or lacks XFIXES.
Result<std::unique_ptr<Clipboard>> NewX11Clipboard(const X11ClipboardOptions& opts = {});

// The Windows backend's settings.
struct WindowsClipboardOptions {
  // The longest wait for another program that has the clipboard open.
  std::chrono::milliseconds openTimeout{2000};
  // Texts larger than this are refused by GetText.
  size_t maxBytes = kClipboardTextLimit;
};

// The Windows backend: CF_UNICODETEXT, the system's clipboard sequence number, and a hidden window of
// a thread of its own that owns what SetText puts there. Texts travel unchanged (line ends included).
Result<std::unique_ptr<Clipboard>> NewWindowsClipboard(const WindowsClipboardOptions& opts = {});

// The backend of this build, on its default display.
Result<std::unique_ptr<Clipboard>> NewClipboard();

// UTF-8 helpers shared by the backends: whether s is valid UTF-8 (no overlong forms, no surrogates),
// and s with every invalid sequence replaced by U+FFFD.
bool IsValidUtf8(std::string_view s);
std::string RepairUtf8(std::string_view s);

}  // namespace corvane
