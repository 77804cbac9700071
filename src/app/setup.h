// The setup exchange right after the handshake on the relay: the host may ask its user first, both
// sides swap direct-link candidates, the host hands over a one-time secret, and the viewer decides the
// transport ("p2p" over a direct link keyed by the secret, or "relay").
//
// The direct link plugs in through DirectTransport (app/direct_link.h makes the real one). Without one,
// opening an endpoint fails, the host sends no candidates, the viewer answers with none and the
// session uses the relay. The setup runs the second handshake, keyed by the one-time secret, over the
// link the endpoint made; the link's own time limits cover only accepting and dialling.
#pragma once

// Coroutine code here builds messages and options in named locals before awaiting
// (g++ 12 coroutine temporaries: see core/async.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host_state.h"
#include "core/async.h"
#include "proto/handshake.h"
#include "proto/secure.h"

namespace corvane {

struct SetupMsg {
  std::string t;                                 // "waiting", "denied", "accepted", "p2p", "transport", "ping"
  std::optional<std::vector<std::string>> cands;  // null when there are none
  std::string secret;
  bool p2p = false;
  std::string err;

  // All five keys, always: {"t","cands","secret","p2p","err"}.
  std::string ToJson() const;
  static Result<SetupMsg> Parse(const Bytes& body);
};

// A UDP endpoint and the direct link over it. Implemented by the direct-transport module.
class DirectEndpoint {
 public:
  virtual ~DirectEndpoint() = default;
  virtual std::vector<std::string> Candidates() = 0;
  // Host: accepts the viewer's link within ctx. The link owns the endpoint from then on.
  virtual Task<Result<std::shared_ptr<MsgConn>>> HostAccept(std::vector<std::string> viewerCands, ContextPtr ctx) = 0;
  // Viewer: dials the host's link within ctx. The link owns the endpoint from then on.
  virtual Task<Result<std::shared_ptr<MsgConn>>> ViewerDial(std::vector<std::string> hostCands, ContextPtr ctx) = 0;
  // Closes the endpoint unless a link owns it.
  virtual void Close() = 0;
  // The session's punch token, given before HostAccept / ViewerDial (endpoints without learning ignore it).
  virtual void SetPunchToken(Bytes) {}
  // True when the endpoint asked the server for its public address and got no answer.
  virtual bool ProbeFailed() { return false; }
  // Peer addresses learnt from token-carrying punches during the attempt, as "ip:port".
  virtual std::vector<std::string> Learnt() { return {}; }
};
struct DirectTransport {
  // Opens an endpoint that learns its public address from probeAddr ("host:port", or empty).
  std::function<Task<Result<std::shared_ptr<DirectEndpoint>>>(std::string probeAddr)> open;
};

struct SetupResult {
  std::shared_ptr<Secure> sec;  // the session channel
  std::string mode;             // "p2p" or "relay"
  // For "relay": the catalogue key of the reason (RelayReason*); empty for "p2p".
  std::string why;
};

// Why a session went over the relay, as catalogue keys the pages show.
inline constexpr const char* kWhyOffHere = "p2p.whyOffHere";        // DisableP2P on this side
inline constexpr const char* kWhyOffThere = "p2p.whyOffThere";      // the other side offered no direct link
inline constexpr const char* kWhyNoProbe = "p2p.whyNoProbe";        // no UDP answer from the server
inline constexpr const char* kWhyPortsThere = "p2p.whyPortsThere";  // the other side's NAT rewrites ports
inline constexpr const char* kWhyPortsHere = "p2p.whyPortsHere";    // this side's NAT rewrites ports
inline constexpr const char* kWhyTimeout = "p2p.whyTimeout";        // the direct attempt timed out or failed

// The reason for a failed or skipped direct attempt, from what this side knows: whether either side
// took part, whether its own probe was answered, and both candidate lists.
std::string RelayReason(bool offHere, bool peerOffered, bool probeFailed, const std::vector<std::string>& mine,
                        const std::vector<std::string>& theirs);

// The 16-byte token both sides' punches carry, derived from the one-time secret (the secret itself
// never leaves the sealed channel).
Bytes PunchToken(const std::string& secret);

struct SetupLimits {
  // Options of the handshake over the direct link (per-message limits; tests shorten them).
  HandshakeOptions directHandshake;
  Duration peerP2P = std::chrono::seconds(15);
  Duration transport = std::chrono::seconds(15);
  Duration viewerEach = std::chrono::seconds(45);
  Duration hostAccept = std::chrono::seconds(8);
  Duration viewerDial = std::chrono::seconds(4);
  Duration directReady = std::chrono::seconds(5);
};

// Reads the next setup message within limit, skipping non-JSON kinds and "ping".
Task<Result<SetupMsg>> recvSetup(Secure& sec, Duration limit);
// recvSetup, then requires type want: "unexpected setup message <got>, want <want>".
Task<Result<SetupMsg>> expectSetup(Secure& sec, const char* want, Duration limit);

using AskFn = std::function<Task<AskAnswer>()>;
using StatusFn = std::function<void(const std::string& stage, const std::string& msg)>;

Task<Result<SetupResult>> hostSetup(std::shared_ptr<Secure> relay, AskFn ask, std::string probeAddr, bool disableP2P,
                                    const DirectTransport& direct, SetupLimits limits = {});
// Refuses the session before any question to the user: the viewer's setup ends with errKey (a
// catalogue key such as "@conn.desktopUnsupported").
Task<Status> hostRefuse(std::shared_ptr<Secure> relay, std::string errKey);
Task<Result<SetupResult>> viewerSetup(std::shared_ptr<Secure> relay, std::string probeAddr, bool disableP2P,
                                      StatusFn status, const DirectTransport& direct, SetupLimits limits = {});

// The server's host with the UDP port it gave ("host:port"), or empty when the port is 0.
std::string ProbeAddress(const std::string& serverUrl, int udpPort);

}  // namespace corvane
