// The codes of several server nodes in one directory, so that a code stays unique across them and a
// viewer's node knows where a host is.
//
// CodeDirectory is what the hub asks; NodeDirectory keeps it in Redis:
//   node:<id>    the node's address (host:port, or wss://host:port for a node serving TLS), refreshed
//                every 2 s, gone 10 s after the node stops refreshing;
//   corvane:nodes  the present nodes, so that each node knows how many there are (see NodesSeen);
//   code:<code>  a hash {node, conn, fp}: which node and connection hold the code, for which machine;
//                written with the claim script (unique across nodes), refreshed every 10 s, 60 s expiry.
// Everything in Redis expires and is rebuilt by the nodes: a node that lost Redis keeps serving its own
// hosts, and writes its claims back as soon as Redis answers again. A claim found taken by another node
// meanwhile is reported as lost (the hub then drops that host, which registers again).
//
// Threading: the executor's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/async.h"
#include "server/node_bus.h"
#include "server/redis.h"

namespace corvane::rendezvous {

class CodeDirectory {
 public:
  virtual ~CodeDirectory() = default;
  enum class Claim {
    kHeld,     // the code is this connection's across the cluster
    kTaken,    // another machine's connection holds it
    kUnknown,  // no answer (the directory is unreachable): held here only, written back later
  };
  // Claims code for connection conn of the machine fpKey. With mayTake (the host proved the code was
  // once its own) a claim held by another connection of the same machine, or held on a node that is
  // gone, is taken over.
  virtual Task<Claim> ClaimCode(const std::string& code, uint64_t conn, const std::string& fpKey, bool mayTake) = 0;
  // Gives code up if conn still holds it. Returns at once.
  virtual void ReleaseCode(const std::string& code, uint64_t conn) = 0;

  enum class Where {
    kNowhere,    // no live node holds the code
    kOtherNode,  // a live node other than this one holds it
    kUnknown,    // no answer
  };
  struct Location {
    Where where = Where::kUnknown;
    std::string node;  // with kOtherNode: the node holding the code
  };
  virtual Task<Location> Find(const std::string& code) = 0;
  Task<Where> Locate(const std::string& code) { co_return (co_await Find(code)).where; }
  // Whether the directory answers.
  virtual bool Healthy() const = 0;
  // How many nodes the cluster had when last seen (at least 1); kept while the directory is away.
  virtual int NodesSeen() const { return 1; }
  // Told of a code this node held that another node now holds (found at a refresh).
  std::function<void(const std::string& code, uint64_t conn)> onLost;
};

struct ClusterOptions {
  std::string nodeId;
  std::string nodeAddr;  // where other nodes reach this one (host:port; wss://host:port over TLS)
  Duration presenceEvery = std::chrono::seconds(2);
  int presenceTtlSeconds = 10;
  Duration codeRefreshEvery = std::chrono::seconds(10);
  int codeTtlSeconds = 60;
};

class NodeDirectory final : public CodeDirectory {
 public:
  NodeDirectory(Executor ex, RedisClient& redis, ClusterOptions opts);
  ~NodeDirectory() override;

  // Starts the refresh loop; writes everything back whenever the Redis connection comes up.
  void Start();
  void Stop();

  Task<Claim> ClaimCode(const std::string& code, uint64_t conn, const std::string& fpKey, bool mayTake) override;
  void ReleaseCode(const std::string& code, uint64_t conn) override;
  Task<Location> Find(const std::string& code) override;
  bool Healthy() const override { return redis_.Connected(); }
  int NodesSeen() const override { return nodesSeen_; }
  // The sorted set of present nodes (member: node id, score: when last seen, by Redis' clock).
  static constexpr const char* kNodesKey = "corvane:nodes";

  size_t claims() const { return claims_.size(); }
  uint64_t lostClaims() const { return lost_; }
  const ClusterOptions& options() const { return opts_; }
  // Runs one refresh now (presence and every claim); the loop calls it on its own.
  Task<void> RefreshNow();

 private:
  struct Held {
    uint64_t conn;
    std::string fpKey;
  };
  std::string connName(uint64_t conn) const;
  Task<Result<bool>> runClaim(const std::string& code, uint64_t conn, const std::string& fpKey, bool mayTake);
  Task<void> loop();
  Task<void> refreshPresence();

  Executor ex_;
  RedisClient& redis_;
  ClusterOptions opts_;
  // Connection names carry this incarnation's mark, so a restarted node never mistakes a claim left
  // by its former self for one of its own connections.
  std::string boot_;
  std::unordered_map<std::string, Held> claims_;
  uint64_t lost_ = 0;
  int nodesSeen_ = 1;
  bool running_ = false;
  bool presenceLogged_ = false;
  uint64_t writtenOn_ = 0;  // the Redis connection everything was last written on
  // Shared with the loop's wait, which may resume after this object is gone (it then ends).
  std::shared_ptr<Signal> wake_;
  std::shared_ptr<NodeDirectory*> self_ = std::make_shared<NodeDirectory*>(this);
};

// The node's figures in the Prometheus text format (appended to /metrics).
// bus, when given, adds the figures of incoming connects passed between nodes.
std::string RenderNodeMetrics(const RedisClient& redis, const NodeDirectory& dir, const NodeBus* bus = nullptr);

}  // namespace corvane::rendezvous
