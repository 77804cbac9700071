// Clipboard sync: text copied on one computer of a session arrives in the other's clipboard.
//
// ClipboardThread is the one system thread of the process that owns the platform Clipboard; every
// synchroniser of the process (the host sessions' and the viewer bridges') uses it, so text the
// program placed in the clipboard stays there after a session ends. ClipSync is one synchroniser: run()
// polls the local clipboard every 400 ms and sends new text to the other side; apply() writes text
// from the other side into the local clipboard without sending it back.
//
// Threading: ClipSync belongs to one executor (the I/O thread); run, apply and the send function run
// there. `enabled` may be set from anywhere. ClipboardThread's calls may be awaited from any coroutine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/async.h"
#include "core/owner_thread.h"
#include "core/result.h"
#include "platform/clipboard.h"

namespace corvane {

// The largest text that travels: 4 MiB of UTF-8. Exactly this many bytes pass; one more is refused.
inline constexpr size_t kClipTextLimit = 4194304;

class ClipboardThread {
 public:
  using Factory = std::function<Result<std::unique_ptr<Clipboard>>()>;

  // The clipboard is made by make on the thread, when the first call arrives. When the factory fails,
  // or a call reports kUnavailable (the window system went away), calls made at least reopenDelay
  // later try the factory again; calls in between fail with the last error. Failures to open are
  // logged once per distinct error.
  explicit ClipboardThread(Factory make, Duration reopenDelay = std::chrono::seconds(2));
  ~ClipboardThread();
  ClipboardThread(const ClipboardThread&) = delete;
  ClipboardThread& operator=(const ClipboardThread&) = delete;

  Task<Result<uint32_t>> Sequence();
  Task<Result<std::string>> GetText();
  Task<Status> SetText(std::string text);

  // What one call gives back (internal).
  struct Outcome {
    Status st;
    std::string text;
    uint32_t seq = 0;
  };

 private:
  using Job = std::function<Outcome(Clipboard&)>;
  Task<Outcome> run(Job job);
  Outcome runOne(const Job& job);

  Factory make_;
  Duration reopenDelay_;
  // Used only on the thread.
  std::unique_ptr<Clipboard> clip_;
  Error lastErr_;
  std::optional<Clock::time_point> nextOpen_;
  OwnerThread thread_;  // last: destroyed first, after running what is queued
};

class ClipSync : public std::enable_shared_from_this<ClipSync> {
 public:
  // Sends one {"t":"clip","text":...} message to the other side.
  using SendFn = std::function<Task<Status>(std::string text)>;
  struct Options {
    Duration every = std::chrono::milliseconds(400);
    size_t limit = kClipTextLimit;
    // Names the side in log lines: "host" or "viewer".
    std::string side = "host";
    // Told, on the synchroniser's executor, each time the local clipboard becomes usable or stops
    // being usable (a poll whose first call fails or succeeds again).
    std::function<void(bool)> onAvailable;
  };

  // A synchroniser that starts from the clipboard as it is now: text present when the session begins
  // is not sent. Enabled at creation.
  static Task<std::shared_ptr<ClipSync>> newClipSync(std::shared_ptr<ClipboardThread> clip, SendFn send,
                                                     Options opts);
  static Task<std::shared_ptr<ClipSync>> newClipSync(std::shared_ptr<ClipboardThread> clip, SendFn send) {
    return newClipSync(std::move(clip), std::move(send), Options());
  }

  // Polls until ctx ends or a send fails.
  Task<void> run(ContextPtr ctx);
  // One poll: sends the clipboard's text when it changed. Fails only with the send's error.
  Task<Status> poll();
  // Writes text from the other side into the local clipboard. True when the local clipboard holds it
  // afterwards; false when it was refused (sync off, over the limit) or could not be written.
  Task<bool> apply(std::string text);

  std::atomic<bool> enabled{true};
  // Whether the local clipboard answered the last poll (or, before the first, at creation).
  bool available() const { return available_; }

  ClipSync(std::shared_ptr<ClipboardThread> clip, SendFn send, Options opts, Executor ex);

 private:
  std::shared_ptr<ClipboardThread> clip_;
  SendFn send_;
  Options opts_;
  AsyncMutex mu_;  // guards lastSeq_ and lastText_ across the clipboard calls of a poll or an apply
  uint32_t lastSeq_ = 0;
  std::string lastText_;
  bool available_ = true;
  void setAvailable(bool on);
};

// The body of a "clip" message carrying text.
std::string ClipMessage(const std::string& text);

}  // namespace corvane
