// Where the supervisor learns which graphical session is in front of the user.
//
// On Linux the session that owns seat0's screen and keyboard comes from systemd-logind (sd-login); on
// Windows the session attached to the physical console (WTS). Tests use FakeSessionSource. A source
// only answers questions; the supervisor decides what to do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane {

// The active graphical session of the seat, with what an agent needs to run in it.
struct GraphicalSession {
  std::string id;       // logind session identifier ("2", "c1", ...); on Windows the session number
  std::uint32_t uid = 0;  // the signed-in user (uid_t; 0 on Windows, where the agent keeps the service's account)
  std::uint32_t gid = 0;  // that user's primary group (gid_t)
  std::string user;     // user name
  std::string home;     // home folder
  std::string shell;    // login shell
  std::string display;  // X display (":0"); empty for a Wayland session
  // Variables of the session passed to the agent: DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR and, when the
  // session has it, DBUS_SESSION_BUS_ADDRESS; for a Wayland session XDG_RUNTIME_DIR,
  // XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS.
  std::map<std::string, std::string> env;

  // Same session for the supervisor: an agent keeps running while this holds.
  bool SameAs(const GraphicalSession& o) const { return id == o.id && uid == o.uid && display == o.display; }
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The active graphical session, or nothing when nobody is signed in to a graphical session.
  virtual std::optional<GraphicalSession> Active() = 0;
  // Starts calling onChange (from a thread of the source) whenever the seat's sessions change; a source
  // that cannot watch returns false and the supervisor relies on its periodic checks.
  virtual bool Watch(std::function<void()> onChange) { return false; }
  // Stops the watching started by Watch; onChange is not called after this returns.
  virtual void StopWatching() {}
};

// The logind-backed source for the seat "seat0" (sd-login). Linux only.
std::unique_ptr<SessionSource> NewLogindSessionSource();

// Windows: the console session as WTSGetActiveConsoleSessionId reports it (kNoConsoleSession when
// nobody is at the console). ConsoleSession is the mapping, shared so that it can be tested anywhere.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFFu;
std::optional<GraphicalSession> ConsoleSession(std::uint32_t consoleId);
std::unique_ptr<SessionSource> NewConsoleSessionSource(std::function<std::uint32_t()> activeConsoleId);

// A scripted source for tests: Active() answers whatever was last set.
class FakeSessionSource : public SessionSource {
 public:
  std::optional<GraphicalSession> Active() override {
    std::lock_guard<std::mutex> lk(mu_);
    return session_;
  }
  void Set(std::optional<GraphicalSession> s) {
    std::lock_guard<std::mutex> lk(mu_);
    session_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::optional<GraphicalSession> session_;
};

}  // namespace corvane
