#include "app/session_presence.h"

#include "app/host_service.h"
#include "core/log.h"

namespace corvane {

std::string SessionPresence::text(const std::string& lang, const std::string& key, const std::string& arg) const {
  std::string t = opts_.text ? opts_.text(lang, key) : key;
  if (auto at = t.find("{0}"); at != std::string::npos) t.replace(at, 3, arg);
  return t;
}

void SessionPresence::Update(const HostState& st) {
  std::set<std::string> now;
  std::vector<const SessionInfo*> fresh;
  IndicatorView view;
  view.disconnect = text(st.lang, "sess.disconnect", "");
  for (const auto& s : st.sessions) {
    now.insert(s.sid);
    view.rows.push_back(IndicatorRow{s.sid, text(st.lang, "ind.row", s.peer)});
  }
  SessionIndicator* indicator = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : st.sessions) {
      if (!seen_.contains(s.sid)) fresh.push_back(&s);
    }
    seen_ = now;
    if (view.rows.empty() && !indicator_) return;  // nothing ever ran, nothing to show
    if (view == shown_ && fresh.empty()) return;
    shown_ = view;
    if (!indicator_ && !view.rows.empty() && opts_.newIndicator) {
      indicator_ = opts_.newIndicator([this](const std::string& sid) { Disconnect(sid); });
    }
    indicator = indicator_.get();
    // Show under the lock: updates from two threads reach the indicator in the order they were made.
    if (indicator) indicator->Show(view);
  }
  if (fresh.empty()) return;
  if (opts_.attention) opts_.attention();
  for (const SessionInfo* s : fresh) {
    Logf("session %s from %s shown on the desktop", s->sid.substr(0, 8).c_str(), s->peer.c_str());
    if (opts_.notify) opts_.notify(text(st.lang, "ind.notifyTitle", s->peer), text(st.lang, "ind.notifyBody", s->peer));
  }
}

void SessionPresence::Disconnect(const std::string& sid) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!seen_.contains(sid)) return;
  }
  Logf("session %s: Disconnect in the session indicator", sid.substr(0, 8).c_str());
  if (opts_.kick) opts_.kick(sid);
}

Task<void> FollowSessions(std::shared_ptr<HostService> host, std::shared_ptr<SessionPresence> presence,
                          ContextPtr ctx) {
  auto [queue, unsubscribe] = host->Subscribe();
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsubscribeOnExit{unsubscribe};
  presence->Update(host->State());
  for (;;) {
    auto next = co_await (queue->async_receive(kUseAwaitable) || ctx->Wait());
    if (next.index() != 0) break;
    presence->Update(host->State());
  }
}

}  // namespace corvane
