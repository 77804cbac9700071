// hostSession: the host's side of one controlled session. run() sends "info", starts the session's
// tasks (stream loop, guard, clipboard: supplied through HostSessionHooks), then runs the receive loop,
// dispatching each JSON control message through handleJSON until the channel fails. close() and kick()
// may be called from any task on the session's executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/clip_sync.h"
#include "app/host_service.h"
#include "app/host_state.h"
#include "app/session_msg.h"
#include "core/async.h"
#include "core/sys.h"
#include "files/transfers.h"
#include "input/session_input.h"
#include "platform/capture.h"
#include "platform/displays.h"
#include "proto/secure.h"
#include "video/picture_check.h"
#include "video/stream_settings.h"

namespace corvane {

class HostSession;

// What a session uses from the rest of the program. Every member may be left empty; the session then
// skips that part (no displays listed, no stream, no input injection...).
struct HostSessionHooks {
  // The display list, primary first; taken at the session's start and again after each change that
  // watchDisplays reports.
  std::function<std::vector<Display>()> displays;
  // Starts watching the monitors for one session (WatchDisplays); changed() may be called from any
  // thread. Empty, or a null watch: the list stays as it was at the start.
  std::function<std::unique_ptr<DisplayWatch>(std::function<void()> changed)> watchDisplays;
  std::function<std::string()> hostname;
  std::string os = SystemName();
  // Makes the screen capturer of a session's stream loop (called on the loop's capture thread). Empty:
  // no stream loop.
  std::function<std::unique_ptr<Capturer>()> newCapturer;
  // Whether the H.264 encoder can be used.
  std::function<bool()> h264Available;
  // With a viewer that decodes H.264: switch between JPEG tiles and H.264 by how much of the screen
  // changes (video/adaptive_codec.h); false streams H.264 all the time.
  bool adaptiveCodec = false;
  // The screen guard's task beside the receive loop; it ends when the session's context is cancelled.
  std::function<Task<void>(std::shared_ptr<HostSession>)> guardLoop;
  // For a session, the maker of the check its stream puts every picture through before it goes out
  // (MakePictureCheck in app/guard.h). Empty, or an empty maker: the guard's tick alone hides.
  std::function<NewPictureCheck(std::shared_ptr<HostSession>)> pictureCheck;
  // The process's input thread; a session makes its own SessionInput on it. Null: input is ignored.
  std::shared_ptr<InputThread> input;
  SessionInput::Options inputOptions;
  // The process's clipboard; a session runs its own synchroniser on it. Null: no clipboard sync.
  std::shared_ptr<ClipboardThread> clipboard;
};

// The longest chat line, in bytes, either side may send.
constexpr size_t kChatLineLimit = 4000;

struct ChatMsgIn {
  std::string from, text, orig;
  long long time = 0;
};

class HostSession : public std::enable_shared_from_this<HostSession>, public SessionHandle {
 public:
  static std::shared_ptr<HostSession> newHostSession(std::string sid, std::string peer, std::string mode,
                                                     std::shared_ptr<Secure> sec, HostSessionHooks hooks,
                                                     ContextPtr parent);

  // Runs the session to its end.
  Task<void> run();
  // Cancels the context and closes the connection beneath the channel. Idempotent.
  void close();
  // Sends {"t":"bye"} (errors ignored), then close(). Starts a task; returns at once.
  void Kick() override;
  Task<void> kick();
  // The local user allowed sensitive windows for the rest of this session.
  void AllowSensitive() override { allowSensitive.store(true); }
  // Sends {"t":"chat","text":text,"lang":lang} in a task of its own (errors ignored).
  void SendChat(const std::string& text) override;
  // Sends the guard's notice {"t":"guard","hidden":...,"reason":...} (errors ignored).
  Task<void> sendGuard(bool hidden, std::string reason);
  Task<void> sendClipState(bool ok);
  // Decodes and dispatches one kind-1 body.
  Task<void> handleJSON(std::span<const uint8_t> body);

  // Settings shared with the stream loop and the guard (display, quality, maxFPS, acked, forceKey,
  // qualGen, hidden, wake, caps).
  std::shared_ptr<StreamSettings> stream;
  std::atomic<bool> allowSensitive{false};

  std::vector<std::string> privacy;
  std::string lang;
  std::function<void(const std::string& kind, const std::string& detail)> onAlert;
  std::function<void(const ChatMsgIn&)> onChat;
  // Told of each file transfer's start, progress (about every 200 ms) and end, on the session's
  // executor; set before run().
  void OnTransfer(std::function<void(const TransferInfo&)> fn) { transfers_->sink = std::move(fn); }
  // The session's clipboard synchroniser, made by run() when the hooks supply a clipboard.
  std::shared_ptr<ClipSync> clip;

  const std::string& sid() const { return sid_; }
  const std::string& peer() const { return peer_; }
  const std::string& mode() const { return mode_; }
  const std::shared_ptr<Secure>& sec() const { return sec_; }
  const ContextPtr& ctx() const { return ctx_; }
  const std::vector<Display>& displays() const { return displays_; }
  // Releases every key and button the viewer holds (also used by the guard when it hides the screen).
  Task<void> releaseInputs();
  // The receive deadline: 40 s without any message ends the session.
  Duration recvTimeout = std::chrono::seconds(40);

  HostSession(std::string sid, std::string peer, std::string mode, std::shared_ptr<Secure> sec, HostSessionHooks hooks,
              ContextPtr ctx);

 private:
  // Sends one control message; an error (link or encoding) is returned, and an encoding error logged.
  Task<Status> sendJSON(const nlohmann::ordered_json& j);
  // "info" with the current display list.
  Task<void> sendInfo();
  // After each reported monitor change: a new list goes to the stream and, in a new "info", to the
  // viewer; a report that leaves the list as it was sends nothing. Ends with the session.
  Task<void> followDisplays(std::shared_ptr<Signal> changed, std::shared_ptr<DisplayWatch> watch);
  // File transfer (host_files.cpp): "ls", "upload", "download" and "fx" from the viewer.
  Task<void> handleFiles(sess::FromViewer msg);
  std::shared_ptr<files::Transfers> makeTransfers();

  // The transfers as reported, by job (the session's executor only).
  struct TransferReport {
    std::function<void(const TransferInfo&)> sink;
    std::map<std::string, TransferInfo> jobs;
    void Update(const std::string& sid, TransferInfo t);
  };
  std::shared_ptr<TransferReport> transfers_ = std::make_shared<TransferReport>();

  std::string sid_, peer_, mode_;
  long long since_;
  std::shared_ptr<Secure> sec_;
  HostSessionHooks hooks_;
  ContextPtr ctx_;
  std::vector<Display> displays_;
  std::unique_ptr<SessionInput> input_;
  // The session's receiver and running downloads; file I/O runs on its worker thread.
  std::shared_ptr<files::Transfers> files_;
};

// Shortens a session id for log lines (first 8 characters).
inline std::string ShortSid(const std::string& sid) { return sid.substr(0, 8); }

}  // namespace corvane
