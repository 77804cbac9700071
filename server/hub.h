// Hub: the rendezvous logic. Registers hosts on /host, matches a viewer's /connect with the host's
// /session, relays the joined pair, counts failed connects, and answers /healthz and /metrics.
//
// Threading: one Hub per server, used on the server's I/O thread only (it is the transport's Router).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/async.h"
#include "server/guess_limiter.h"
#include "server/host_token.h"
#include "server/metrics.h"
#include "server/privacy.h"
#include "server/registry.h"
#include "server/transport.h"

namespace corvane::rendezvous {

struct HubOptions {
  int udpPort = 0;  // the address-probe port told to hosts and viewers (0: none)
  bool trustProxy = false;
  Duration helloWait = std::chrono::seconds(20);     // a new /host socket must say hello within this
  Duration hostIdle = std::chrono::seconds(90);      // a registered host silent this long is dropped
  Duration hostWrite = std::chrono::seconds(10);     // an announcement must reach the host within this
  Duration sessionWait = std::chrono::seconds(10);   // the host must dial /session within this
  Duration relayIdle = std::chrono::seconds(300);
  Duration relayWrite = std::chrono::seconds(120);
  size_t hostReadLimit = 64 * 1024;  // hosts send only a hello on /host
  GuessLimiter::Limits limits;
  PrivacyConfig privacy;
};

class Hub final : public Router {
 public:
  using Now = std::function<Clock::time_point()>;
  Hub(Executor ex, HubOptions opts, HostTokens tokens, Metrics& metrics, Now now = &Clock::now);
  ~Hub() override;

  HttpReply HandleHttp(const RequestInfo& req) override;
  bool IsSocketPath(std::string_view path) const override;
  Task<void> HandleSocket(RequestInfo req, ServerConnPtr conn) override;

  // Ends every wait for a host's session socket (the waiting viewers are told conn.hostNoResponse).
  void Stop();
  // The address-probe port told to hosts and viewers, once it is bound.
  void SetUdpPort(int port) { opts_.udpPort = port; }

  // The address a connect is counted and announced under: the socket's peer, or with trustProxy the
  // last valid address of X-Forwarded-For.
  static std::string ViewerAddress(const RequestInfo& req, bool trustProxy);

 private:
  struct HostLink;
  struct Pending;

  Task<void> serveHost(ServerConnPtr conn);
  Task<void> serveConnect(RequestInfo req, ServerConnPtr conn);
  Task<void> serveSession(RequestInfo req, ServerConnPtr conn);
  // Reads the hello and registers; returns the connection id, or 0 when the host was turned away.
  Task<uint64_t> registerHost(ServerConnPtr conn);
  Task<Status> announce(HostLink& link, const std::string& text);
  Task<void> refuse(ServerConnPtr conn, const std::string& code, const std::string& from, const char* what);
  void dropHost(uint64_t id, const std::string& why);

  Executor ex_;
  HubOptions opts_;
  HostTokens tokens_;
  Metrics& metrics_;
  Now now_;
  HostRegistry registry_;
  GuessLimiter limiter_;
  std::unordered_map<uint64_t, std::shared_ptr<HostLink>> links_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  uint64_t nextId_ = 1;
  bool stopped_ = false;
};

}  // namespace corvane::rendezvous
