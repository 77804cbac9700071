// HostService: the host role. Keeps the registration with the rendezvous server alive (Run/runOnce
// with back-off), holds the host code, starts the acceptance of each incoming session, keeps the tables
// of running sessions and pending accept requests, and publishes HostState snapshots to subscribers.
//
// Threading: Run and every Task-returning member run on the I/O executor given at construction. The
// plain members (State, Subscribe, NewCode, Kick, SetLang, SetOptions, Answer, ...) are thread-safe;
// they take mu_ only for copies and small updates and never block on a subscriber.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/host_state.h"
#include "core/async.h"

namespace corvane {

class WsConn;  // proto/ws_conn.h

// A running session as the host service sees it (the host session registers one per session).
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual void Kick() = 0;  // ends the session ("bye" first)
  virtual void AllowSensitive() {}  // the screen guard stops hiding sensitive windows for the session
};

// What "incoming" gives the acceptance of one session.
struct IncomingSession {
  std::string server;  // the Server value read when the registration connection started
  std::string sid;
  std::string from;
  std::string code;  // the host code when the notice arrived; the handshake must be keyed by this one
  std::optional<std::vector<std::string>> privacy;  // absent: use the host-wide list
};

using StateQueue = ConcurrentChannel<HostState>;

// Source of wall-clock time and waiting, injectable for tests of the back-off and request expiry.
struct HostClock {
  std::function<long long()> unixNow;                        // seconds
  std::function<Clock::time_point()> steadyNow;              // for "lasted more than 30 s"
  std::function<Task<Status>(Duration, ContextPtr)> sleep;   // waits d or until ctx is cancelled
};
HostClock RealHostClock();

class HostService : public std::enable_shared_from_this<HostService> {
 public:
  struct Options {
    std::shared_ptr<Config> cfg;
    Executor ex;
    // Fingerprint JSON for "hello" (computed afresh for each registration).
    std::function<nlohmann::ordered_json()> fingerprint;
    // The acceptance of one incoming session (later: the session module). Default: log and ignore.
    std::function<void(std::shared_ptr<HostService>, IncomingSession)> acceptSession;
    HostClock clock = RealHostClock();
    std::function<std::string()> hostname;  // default: gethostname
    Duration pingInterval = std::chrono::seconds(20);
    Duration firstReplyTimeout = std::chrono::seconds(20);
    Duration silenceTimeout = std::chrono::seconds(60);
    Duration askTimeout = std::chrono::seconds(30);
  };

  static std::shared_ptr<HostService> Create(Options opts);

  // The registration loop; returns only when ctx is cancelled.
  Task<void> Run(ContextPtr ctx);
  // One registration connection from dial to loss.
  Task<Status> runOnce(ContextPtr ctx);

  HostState State() const;
  // A new queue (capacity 8) and an operation that removes it from the listeners (the queue is not
  // closed).
  std::pair<std::shared_ptr<StateQueue>, std::function<void()>> Subscribe();
  void notify();
  void setStatus(const std::string& status, const std::string& msg);
  void forceReconnect();
  void NewCode();
  void Kick(const std::string& sid);
  void SetLang(const std::string& lang);
  void SetOptions(bool requireAccept, bool disableP2P);
  void Answer(const std::string& rid, bool allow);
  Task<bool> askUser(std::string peer);

  // Session table, used by the session acceptance.
  void AddSession(const std::string& sid, const std::string& peer, const std::string& mode,
                  std::shared_ptr<SessionHandle> h);
  void RemoveSession(const std::string& sid);

  // Chat history per session: oldest first, at most kChatHistoryLines lines and, dropping the oldest
  // first, kChatHistoryBytes of text (the newest line is always kept); published in the session's
  // snapshot entry.
  static constexpr size_t kChatHistoryLines = 100;
  static constexpr size_t kChatHistoryBytes = 256 * 1024;
  void AddChat(const std::string& sid, const std::string& from, const std::string& text, const std::string& orig,
               long long time);
  // Protection alerts (the screen guard's "bank", "password", "privacy", "remotetool"; the scam check's
  // "scamchat"). An alert equal in session, kind and detail to a stored one is not added again; past
  // kMaxAlertsPerSession open alerts of a session, or kMaxAlerts in all, new ones are dropped. The
  // detail is cut to kMaxAlertDetail bytes. Pushes the new state and calls the Attention hook.
  void AddAlert(const std::string& sid, const std::string& kind, const std::string& detail);
  static constexpr size_t kMaxAlertsPerSession = 32;
  static constexpr size_t kMaxAlerts = 128;
  static constexpr size_t kMaxAlertDetail = 1024;

  // The home page's answer to an alert: "allow" (show sensitive windows for the rest of that session;
  // drops its other bank/password/privacy alerts), "disconnect" (ends the session; drops all its
  // alerts), anything else dismisses the one alert. Always pushes the new state.
  void AlertAction(const std::string& id, const std::string& action);

  // Seams for later features; the UI server calls them. Until those features exist they do nothing.
  void SendChat(const std::string& sid, const std::string& text);
  void InstallUpdate();

  // Registration values (for sessions and tests).
  std::string Code() const;
  int UdpPort() const;
  std::vector<std::string> Privacy() const;
  std::shared_ptr<Config> cfg() const { return opts_.cfg; }
  const Executor& executor() const { return opts_.ex; }

  explicit HostService(Options opts);

 private:
  struct Pending {
    RequestInfo info;
    std::shared_ptr<ConcurrentChannel<bool>> answer;
  };
  struct Running {
    std::string peer, mode;
    long long since;
    std::shared_ptr<SessionHandle> handle;
  };

  Options opts_;
  mutable std::mutex mu_;
  std::string status_ = "connecting";
  std::string statusMsg_;
  std::string code_, token_;
  int udpPort_ = 0;
  std::vector<std::string> privacy_;
  bool aiOn_ = false;
  std::vector<nlohmann::ordered_json> alerts_;
  std::map<std::string, nlohmann::ordered_json> chats_;
  std::optional<nlohmann::ordered_json> upd_;
  std::map<std::string, Running> sessions_;
  std::map<std::string, Pending> requests_;
  std::shared_ptr<WsConn> conn_;
  std::set<std::shared_ptr<StateQueue>> listeners_;
  Signal reconnect_;
};

}  // namespace corvane
