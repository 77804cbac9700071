// Hub: the rendezvous logic. Registers hosts on /host, matches a viewer's /connect with the host's
// /session, relays the joined pair, counts failed connects, and answers /healthz and /metrics.
//
// Threading: one Hub per server, used on the server's I/O thread only (it is the transport's Router).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/async.h"
#include "server/caps.h"
#include "server/cluster.h"
#include "server/forwarded.h"
#include "server/guess_limiter.h"
#include "server/host_token.h"
#include "server/metrics.h"
#include "server/node_bus.h"
#include "server/privacy.h"
#include "server/registry.h"
#include "server/session_forward.h"
#include "server/session_pairs.h"
#include "server/shared_limits.h"
#include "server/transport.h"

namespace corvane::rendezvous {

// Per-address caps on registrations and on connects waiting for their handshake.
struct HubCaps {
  std::array<size_t, kCapLevels> hostsPerAddress = {256, 512, 2048};  // registrations held at once
  // New registrations: a burst, then a steady rate, per address level (IPv4 address / IPv6 address,
  // /64, /48).
  std::array<double, kCapLevels> registerBurst = {60, 120, 480};
  std::array<double, kCapLevels> registerPerSecond = {1, 2, 8};
  size_t pendingPerCode = 4;
  std::array<size_t, kCapLevels> pendingPerViewer = {8, 16, 64};
  // A relayed session whose handshake has not finished within this is cut (its slot freed).
  Duration handshakeWait = std::chrono::seconds(20);
};

// The AI endpoints served beside the rendezvous (server/ai): POST /api/ai/<kind>. Optional.
class AiEndpoint {
 public:
  virtual ~AiEndpoint() = default;
  // Whether AI features are offered (told to hosts at registration).
  virtual bool Enabled() const = 0;
  // Largest request body accepted.
  virtual size_t BodyLimit() const = 0;
  // Answers one request; client is the address quotas count it under.
  virtual Task<HttpReply> Handle(RequestInfo req, Result<std::string> body, std::string client) = 0;
};

struct HubOptions {
  int udpPort = 0;  // the address-probe port told to hosts and viewers (0: none)
  bool trustProxy = false;
  ProxyRanges proxies = ProxyRanges::Loopback();  // whose X-Forwarded-For counts (with trustProxy)
  Duration helloWait = std::chrono::seconds(20);     // a new /host socket must say hello within this
  Duration hostIdle = std::chrono::seconds(90);      // a registered host silent this long is dropped
  Duration hostWrite = std::chrono::seconds(10);     // an announcement must reach the host within this
  Duration sessionWait = std::chrono::seconds(10);   // the host must dial /session within this
  Duration relayIdle = std::chrono::seconds(300);
  Duration relayWrite = std::chrono::seconds(120);
  size_t hostReadLimit = 64 * 1024;  // hosts send only a hello on /host
  Duration closedCodeMemory = std::chrono::minutes(30);
  size_t closedCodeMax = 100'000;
  // Serves the node link (SessionForwarder::kLinkPath) beside the public paths: a node of a cluster.
  bool nodeLinks = false;
  GuessLimiter::Limits limits;
  HubCaps caps;
  PrivacyConfig privacy;
};

class Hub final : public Router {
 public:
  using Now = std::function<Clock::time_point()>;
  Hub(Executor ex, HubOptions opts, HostTokens tokens, Metrics& metrics, Now now = &Clock::now);
  ~Hub() override;

  HttpReply HandleHttp(const RequestInfo& req) override;
  std::vector<std::string> SocketPaths() const override;
  bool IsSocketPath(std::string_view path) const;
  std::optional<HttpReply> Admit(const RequestInfo& req) override;
  Task<void> HandleSocket(RequestInfo req, ServerConnPtr conn) override;

  // Ends every wait for a host's session socket (the waiting viewers are told conn.hostNoResponse).
  void Stop();
  // The address-probe port told to hosts and viewers, once it is bound.
  void SetUdpPort(int port) { opts_.udpPort = port; }
  // Serves /api/ai/ with ai (which must outlive the hub), or nothing when null.
  void SetAi(AiEndpoint* ai) { ai_ = ai; }
  // Shares codes with other nodes through dir (which must outlive the hub); null: this server alone.
  void SetDirectory(CodeDirectory* dir);
  // Joins connects to hosts on other nodes through bus (which must outlive the hub, or be given null
  // before the hub goes); null: a connect to a code another node holds is answered conn.hostUnreachable.
  void SetNodeBus(NodeBus* bus);
  // Notes waiting sessions for other nodes and forwards session sockets of sessions waiting on other
  // nodes through fw (which must outlive the hub); null: a session socket must reach the viewer's node.
  void SetForwarder(SessionForwarder* fw) { fw_ = fw; }
  // Counts failed connects in limits shared with other nodes too (must outlive the hub); null: none.
  void SetSharedLimits(SharedGuessLimits* shared) { shared_ = shared; }
  // The canonical fingerprint of the machine a viewer reached through code: only a viewer (by its
  // canonical fingerprint) whose handshake with that code's host passed within the last day gets one.
  std::optional<std::string> PairedHost(const std::string& code, const std::string& viewerKey) {
    return pairs_.HostOf(viewerKey, code, now_());
  }
  // Whether token is the one this server issues for code to the machine of canonical fingerprint fpKey.
  bool HostTokenValid(const std::string& code, const std::string& fpKey, const std::string& token) const {
    return tokens_.Valid(code, fpKey, token);
  }
  size_t BodyLimit(const RequestInfo& req) const override;
  Task<HttpReply> HandleBody(RequestInfo req, Result<std::string> body) override;

  // The address a request is counted and announced under: the socket's peer, or with trustProxy and
  // a peer in proxies the client address X-Forwarded-For names (see ClientAddress).
  static std::string ViewerAddress(const RequestInfo& req, bool trustProxy, const ProxyRanges& proxies);

 private:
  struct HostLink;
  struct Pending;
  struct Slot;

  std::string viewerAddress(const RequestInfo& req) const {
    return ViewerAddress(req, opts_.trustProxy, opts_.proxies);
  }
  struct HostPlace;
  Task<void> serveHost(std::string from, ServerConnPtr conn);  // from: the host's address
  // Counts the host under its address and registers it; nullopt when it was turned away.
  Task<std::optional<HostPlace>> admitHost(std::string from, ServerConnPtr conn);
  Task<void> serveConnect(RequestInfo req, ServerConnPtr conn);
  Task<void> serveSession(RequestInfo req, ServerConnPtr conn);
  Task<void> serveNodeLink(RequestInfo req, ServerConnPtr conn);
  // Pings link every so often until timer is cancelled (static: it may outlive the hub).
  static Task<void> keepLinkAlive(std::shared_ptr<asio::steady_timer> timer, std::weak_ptr<ServerConn> link,
                                  Duration every);
  // Relays a host's session socket to the viewer's node (through fw_).
  Task<void> forwardSession(std::string sid, ServerConnPtr host, ServerConnPtr link);
  // Hands a session socket to the viewer waiting for sid; false when no one waits for it.
  bool handOver(const std::string& sid, ServerConnPtr& conn);
  // Reads the hello and registers; returns the connection id, or 0 when the host was turned away.
  Task<uint64_t> registerHost(ServerConnPtr conn);
  Task<Status> announce(HostLink& link, const std::string& text);
  // Answers a connect with the catalogue code what; why, when given, goes to the log.
  Task<void> refuse(ServerConnPtr conn, const std::string& code, const std::string& from, const char* what,
                    const char* why = nullptr);
  void dropHost(uint64_t id, const std::string& why);
  // Tells a host held here of a connect that reached another node; true once the host was told.
  Task<bool> announceRemote(NodeBus::Incoming in);
  void releasePending(const std::string& code, const std::string& from);
  void recordFailure(const std::string& from, const std::string& code, GuessLimiter::CodeKind kind);
  // Sets this node's limiter to its part of the cluster's budget while the directory is away.
  void applyShare();
  // Codes whose host closed its registration on purpose (the program quit): a connect to one is told
  // "conn.hostClosed", so a reconnecting viewer stops at once. Forgotten when the code is registered
  // again, after closedCodeMemory, or (oldest first) past closedCodeMax entries.
  void noteClosed(const std::string& code);
  bool recentlyClosed(const std::string& code);

  Executor ex_;
  HubOptions opts_;
  std::string codeTag(const std::string& code) const;
  HostTokens tokens_;
  Metrics& metrics_;
  Now now_;
  HostRegistry registry_;
  GuessLimiter limiter_;
  KeyCounter hostsByAddr_;
  std::array<RateGate, kCapLevels> registerRate_;
  KeyCounter pendingByViewer_;
  std::unordered_map<std::string, size_t> pendingByCode_;
  std::unordered_map<uint64_t, std::shared_ptr<HostLink>> links_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::unordered_map<std::string, Clock::time_point> closedCodes_;  // code -> when it was closed
  std::deque<std::pair<Clock::time_point, std::string>> closedOrder_;  // oldest first
  uint64_t nextId_ = 1;
  // Tasks that outlive the hub (at shutdown) find it gone through this.
  std::shared_ptr<Hub*> self_ = std::make_shared<Hub*>(this);
  bool stopped_ = false;
  AiEndpoint* ai_ = nullptr;
  CodeDirectory* dir_ = nullptr;
  SharedGuessLimits* shared_ = nullptr;
  NodeBus* bus_ = nullptr;
  SessionForwarder* fw_ = nullptr;
  SessionPairs pairs_{100'000, std::chrono::hours(24)};
};

}  // namespace corvane::rendezvous
