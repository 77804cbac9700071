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
#include "app/update_flow.h"
#include "core/async.h"
#include "update/update.h"

namespace corvane {

class WsConn;  // proto/ws_conn.h

// A running session as the host service sees it (the host session registers one per session).
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual void Kick() = 0;  // ends the session ("bye" first)
  virtual void AllowSensitive() {}  // the screen guard stops hiding sensitive windows for the session
  // Sends the host user's chat line to the viewer (with the session's language); returns at once,
  // a failed send is ignored.
  virtual void SendChat(const std::string& text) { (void)text; }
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
    // The catalogue key of a note about this desktop for the home page ("host.desktopUnsupported",
    // "host.guardUnavailable"), empty for none. Default: none.
    std::function<std::string()> desktopNote;
    Duration pingInterval = std::chrono::seconds(20);
    Duration firstReplyTimeout = std::chrono::seconds(20);
    Duration silenceTimeout = std::chrono::seconds(60);
    Duration askTimeout = std::chrono::seconds(30);
    UpdateOptions update;  // the update flow (app/update_flow.h)
    // The AI relay (app/host_ai.cpp): the whole exchange with the server's AI service must end within
    // aiTimeout; at most aiAnswerLimit bytes of an answer are read.
    Duration aiTimeout = std::chrono::seconds(240);
    size_t aiAnswerLimit = 16777216;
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
  Task<AskAnswer> askUser(std::string peer);

  // Session table, used by the session acceptance.
  // why: for a relayed session, the catalogue key of the reason (empty otherwise).
  void AddSession(const std::string& sid, const std::string& peer, const std::string& mode,
                  std::shared_ptr<SessionHandle> h, const std::string& why = "", std::string securityCode = "");
  void RemoveSession(const std::string& sid);
  // The session's security code (12 digits) once computed; ignored when sid does not run. Pushes the
  // new state.
  void SetSecurityCode(const std::string& sid, const std::string& code);
  // The host user found that the two security codes differ: logs it (never the code) and ends the
  // session as Kick does.
  void CodesDiffer(const std::string& sid);

  // File transfers per session, for the host's page: the record of t.job is replaced (or added,
  // dropping the oldest finished one past kMaxTransfersShown). Ignored for a session not in the table.
  void UpdateTransfer(const std::string& sid, const TransferInfo& t);
  static constexpr size_t kMaxTransfersShown = 8;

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

  // The host user's chat line: sent to that session's viewer and recorded as "me". Dropped without a
  // word when the session does not run or the text is empty or longer than kMaxChatLine bytes.
  void SendChat(const std::string& sid, const std::string& text);
  static constexpr size_t kMaxChatLine = 4000;

  // The AI relay (app/host_ai.cpp). POSTs body (an empty object when absent or not an object) with
  // "fp" set to this machine's fingerprint to the server's AI service at "/api/ai/" + kind, with
  // "?op=" + op when op is not empty, and the host code and token of the last registration (headers
  // X-HV-Code, X-HV-Host-Token; none before the first), by which the service knows the computer; no
  // redirect is followed. status 0 and {"code":"net.offline"} when no complete answer came
  // (unreachable, time-out); otherwise the service's status and body, unexamined. When answer is not
  // null and the body is a JSON object, *answer receives it. Runs on the I/O executor; thread-safe.
  struct AIReply {
    int status = 0;
    std::string body;
  };
  Task<AIReply> RelayAI(std::string kind, std::string op, std::optional<nlohmann::json> body,
                        nlohmann::json* answer);
  // Asks the AI service to rate the viewer's recent lines of session sid; a "high" risk raises a
  // "scamchat" alert with the service's reason while the session runs. Every failure is silent.
  static Task<void> scamCheck(std::shared_ptr<HostService> self, std::string sid, std::vector<std::string> texts);
  // Scam checks of one session that may wait for an answer at the same time; a viewer line that comes
  // while that many are out is checked, with the lines then current, once one of them ends.
  static constexpr int kMaxScamChecksPerSession = 3;

  // Update flow (app/update_flow.cpp). InstallUpdate is the page's "update" command: download the
  // offered update and run its installer, unless a session runs or an installation is under way.
  void InstallUpdate();
  // Checks after UpdateOptions::firstCheck, then every interval, until ctx is cancelled. Without an
  // update address it logs "update checks off: no update address configured" and returns at once.
  Task<void> RunUpdateChecks(ContextPtr ctx);
  // One check; a newer version becomes the offered update (stage "available").
  Task<void> checkUpdate(ContextPtr ctx);
  // Updates the stored update state (when there is one) and pushes the host state.
  void setUpdate(const std::string& stage, int pct, const std::string& err);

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
    std::string why;
    std::string securityCode;
  };

  static Task<void> downloadAndInstall(std::shared_ptr<HostService> self, update::Info info);
  // AddAlert; with onlyRunning, only while session sid is in the session table.
  void addAlert(const std::string& sid, const std::string& kind, const std::string& detail, bool onlyRunning);
  // The orig texts of the last 6 "admin" lines of sid's history, oldest first; call with mu_ held.
  std::vector<std::string> recentViewerLinesLocked(const std::string& sid) const;
  // Starts a scam check for sid unless kMaxScamChecksPerSession are out (then one follows later).
  void startScamCheck(const std::string& sid, std::vector<std::string> texts);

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
  std::map<std::string, std::vector<TransferInfo>> transfers_;
  struct ScamChecks {
    int running = 0;
    bool again = false;  // a viewer line came while kMaxScamChecksPerSession were out
  };
  std::map<std::string, ScamChecks> scam_;
  std::optional<UpdateState> upd_;
  std::optional<update::Info> updInfo_;  // the accepted manifest of the offered update
  std::map<std::string, Running> sessions_;
  std::map<std::string, Pending> requests_;
  std::shared_ptr<WsConn> conn_;
  std::set<std::shared_ptr<StateQueue>> listeners_;
  Signal reconnect_;
};

}  // namespace corvane
