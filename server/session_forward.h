// Session sockets that reach a node other than the viewer's. The viewer's node notes each waiting
// session in Redis (sid:<sid> -> its node id, short expiry); a node that receives a host's
// /session?sid= it does not know looks the sid up and dials the viewer's node on its node link
// (/node/session), which the viewer's node then treats as the host's session socket. The node that
// received the host's socket relays it to the link with the relay's small buffers, so back-pressure
// and the message limit hold across the hop and the bytes never pass through Redis.
//
// A link proves it comes from a node of the cluster with an HMAC under the cluster secret over the
// sid and the time it was made; the secret itself never goes on the wire, and a proof is good for
// kLinkWindow either side of its time.
//
// Threading: the executor's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/async.h"
#include "core/result.h"
#include "server/conn.h"
#include "server/host_token.h"
#include "server/redis.h"

namespace corvane::rendezvous {

class SessionForwarder {
 public:
  static constexpr const char* kLinkPath = "/node/session";
  static constexpr int kLinkWindowSeconds = 30;
  // Opens a WebSocket to url (ws://ADDR/PATH?QUERY), piece by piece as the relay reads it.
  using Dialer = std::function<Task<Result<ServerConnPtr>>(std::string url)>;
  // Unix time in seconds (for tests).
  using WallClock = std::function<int64_t()>;

  SessionForwarder(Executor ex, RedisClient& redis, const HostTokens& secret, std::string nodeId, Dialer dial,
                   WallClock wall = nullptr);
  ~SessionForwarder();

  // Notes that sid waits on this node for ttlSeconds. Fails when Redis did not take it (the session
  // then only works when the host's socket reaches this node).
  Task<Status> NoteSession(const std::string& sid, int ttlSeconds);
  // Dials the node sid waits on. NotFound when no live node other than this one has it noted.
  Task<Result<ServerConnPtr>> DialFor(const std::string& sid);
  // The link query's proof for sid at unix time ts.
  std::string Proof(const std::string& sid, int64_t ts) const;
  // Whether a link request's ts and mac prove sid now.
  bool LinkValid(const std::string& sid, const std::string& ts, const std::string& mac) const;

  // Figures for /metrics.
  uint64_t forwardedOut = 0;   // host sockets this node relayed to a viewer's node
  uint64_t forwardedIn = 0;    // node links this node took as a host's session socket
  int64_t forwardingNow = 0;   // forwarded relays running on this node (either end)
  uint64_t linksRefused = 0;   // node links with a bad or stale proof
  const std::string& nodeId() const { return nodeId_; }

 private:
  int64_t now() const;

  Executor ex_;
  RedisClient& redis_;
  const HostTokens& secret_;
  std::string nodeId_;
  Dialer dial_;
  WallClock wall_;
  std::shared_ptr<SessionForwarder*> self_ = std::make_shared<SessionForwarder*>(this);
};

std::string RenderForwardMetrics(const SessionForwarder& fw);

}  // namespace corvane::rendezvous
