// Makes every running session visible on the host: when a session starts, the program's window is
// brought forward and a desktop notification names the viewer; while any session runs, the session
// indicator shows one row per session (the viewer's address and a Disconnect button that ends it).
//
// Threading: Update and Disconnect are thread-safe; the hooks run on the caller's thread (notify and
// attention are expected to hand blocking work to a thread of their own).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/host_state.h"
#include "core/async.h"
#include "platform/session_indicator.h"

namespace corvane {

class HostService;

struct PresenceOptions {
  // Makes the indicator on the first session (kept afterwards); may be empty (no indicator).
  std::function<std::unique_ptr<SessionIndicator>(IndicatorDisconnect)> newIndicator;
  std::function<void()> attention;                                                  // may be empty
  std::function<void(const std::string& summary, const std::string& body)> notify;  // may be empty
  std::function<void(const std::string& sid)> kick;                                 // ends a session
  // The catalogue text of key in lang (English when lang or key is unknown), "{0}" not yet filled.
  std::function<std::string(const std::string& lang, const std::string& key)> text;
};

class SessionPresence {
 public:
  explicit SessionPresence(PresenceOptions opts) : opts_(std::move(opts)) {}
  // Follows st's sessions: attention and a notification for each session not seen before, and the
  // indicator's rows for all of them (no window when there are none).
  void Update(const HostState& st);
  // The indicator's Disconnect: ends session sid if it still runs.
  void Disconnect(const std::string& sid);

 private:
  std::string text(const std::string& lang, const std::string& key, const std::string& arg) const;

  PresenceOptions opts_;
  std::mutex mu_;
  std::set<std::string> seen_;  // sessions running at the last update
  IndicatorView shown_;         // what the indicator was last given
  std::unique_ptr<SessionIndicator> indicator_;
};

// Feeds presence with the host's state until ctx is cancelled (each change notice reads the state
// afresh, so a notice dropped by a full queue loses nothing).
Task<void> FollowSessions(std::shared_ptr<HostService> host, std::shared_ptr<SessionPresence> presence, ContextPtr ctx);

}  // namespace corvane
