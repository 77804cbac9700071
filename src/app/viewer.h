// The viewer side of a session: the bridge between the session page's socket and the sealed channel to
// the host, and the connection logic that connects by code, runs the handshake and the setup exchange,
// serves the link and reconnects quietly for up to 120 s after a link that was up is lost.
//
// Threading: everything runs on the page socket's executor. Page writes are serialised by one async
// mutex, each with its own 30 s deadline. The current link is published under secMu_.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/clip_sync.h"
#include "app/config.h"
#include "app/setup.h"
#include "core/async.h"
#include "core/msg_conn.h"
#include "files/transfers.h"
#include "proto/secure.h"

namespace corvane {

struct ViewerOptions {
  DirectTransport direct;
  // The X-HV-FP header value for the connect request.
  std::function<std::string()> fingerprintHeader;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<Task<Status>(Duration, ContextPtr)> sleep = [](Duration d, ContextPtr c) { return SleepFor(d, c); };
  Duration connectReply = std::chrono::seconds(30);
  Duration hostSilence = std::chrono::seconds(15);
  Duration pingEvery = std::chrono::seconds(5);
  Duration pageWrite = std::chrono::seconds(30);
  Duration reconnectWindow = std::chrono::seconds(120);
  SetupLimits setupLimits;
  // The process's clipboard; each bridge runs its own synchroniser on it. Null: no clipboard sync.
  std::shared_ptr<ClipboardThread> clipboard;
};

class ViewerBridge : public std::enable_shared_from_this<ViewerBridge> {
 public:
  ViewerBridge(std::shared_ptr<MsgConn> ui, ContextPtr ctx, ViewerOptions opts);

  // The current link and its context, read together; sec is null between links.
  std::pair<std::shared_ptr<Secure>, ContextPtr> cur();
  // Sends on the current link, or fails with "not connected".
  Task<Status> send(uint8_t kind, std::span<const uint8_t> body);
  // Page writes: one text message (errors, a value that cannot be encoded among them, are logged or
  // ignored), or one sealed message's plaintext (kind byte, then body) as one binary message.
  Task<void> uiText(const nlohmann::ordered_json& v);
  Task<Status> uiBinary(std::span<const uint8_t> plain);
  Task<Status> uiRaw(std::span<const uint8_t> textBytes);

  // The receive loop from the host for one link; returns the error that ended it.
  Task<Status> fromHost(std::shared_ptr<Secure> sec);
  // The receive loop from the page, for the bridge's life.
  Task<void> fromUI();
  // Tells the page the connection status (only logged for errors while reconnecting quietly).
  Task<void> status(std::string stage, std::string msg);

  // Computes a link's security code and gives it to the page as {"t":"securityCode","code":"..."},
  // unless link has ended by then.
  Task<void> showSecurityCode(SecurityCodeSeed seed, ContextPtr link);

  // One complete connection; true when a link was established (and has since ended).
  Task<bool> connectOnce(std::string server, std::string code, std::shared_ptr<Config> cfg);

  // The viewer computer's clipboard synchroniser (null without a clipboard); set before fromUI starts.
  std::shared_ptr<ClipSync> clip;

  // File transfer (viewer_files.cpp): the page's "lls", "upload", "download" and "cancel", and the
  // host's "fx" and file data.
  Task<void> fileFromUI(const std::string& t, const nlohmann::json& m);
  Task<void> fileFromHost(uint8_t kind, Bytes body);
  Task<void> startUpload(std::string job, std::vector<std::string> paths, std::string dest);
  const std::shared_ptr<files::Transfers>& transfers();

  std::atomic<bool> stopRe{false};
  std::atomic<bool> quiet{false};
  // The page asked whether the host still answers ("probe"): the next pong is told to it as "alive".
  std::atomic<bool> probing{false};
  // Why the session ended for good, as a catalogue key ("@end.hostEnded", ...); empty while nothing
  // said. Written and read by the connection task only.
  std::string endWhy;
  const ContextPtr& ctx() const { return ctx_; }
  const ViewerOptions& opts() const { return opts_; }

 private:
  std::shared_ptr<MsgConn> ui_;
  AsyncMutex uiMu_;
  ContextPtr ctx_;
  ViewerOptions opts_;
  std::mutex secMu_;
  std::shared_ptr<Secure> sec_;
  ContextPtr connCtx_;
  std::shared_ptr<files::Transfers> files_;  // made on first use (needs shared_from_this)
  // When the last "ping" went out (steady clock, ns; 0 none): its "pong" gives the round-trip time.
  std::shared_ptr<std::atomic<int64_t>> pingAt_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The key shown for a failed dial (the error itself is logged as "connect: %v").
std::string friendlyDialErr(const Error& e);

// Owns the bridge for the page's lifetime and reconnects after a lost link. Closes the page socket
// when it returns.
Task<void> runViewer(std::shared_ptr<MsgConn> page, std::string server, std::string code, std::shared_ptr<Config> cfg,
                     ViewerOptions opts, ContextPtr parent);

}  // namespace corvane
