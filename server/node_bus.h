// Messages between the nodes of a cluster, through Redis pub/sub: each node listens on a channel of
// its own ("corvane:node:<id>"). A viewer's node tells a host's node of an incoming connect and waits
// for that node's acknowledgement; pub/sub delivers at most once (a message published while a
// subscriber reconnects is gone), so every request has a deadline and no answer is a failure.
//
// Threading: the executor's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/async.h"
#include "core/result.h"
#include "server/redis.h"

namespace corvane::rendezvous {

class NodeBus {
 public:
  // A connect to a host held on the receiving node.
  struct Incoming {
    std::string sid;   // the session the host is to dial
    std::string code;  // the host's code
    std::string from;  // the viewer's address, as announced to the host
  };

  // commands runs PUBLISH; subscriber is made a subscriber to this node's channel (and must not be
  // used for anything else). Both must outlive the bus.
  NodeBus(Executor ex, RedisClient& commands, RedisClient& subscriber, std::string nodeId,
          Duration ackWait = std::chrono::seconds(2));
  ~NodeBus();
  NodeBus(const NodeBus&) = delete;
  NodeBus& operator=(const NodeBus&) = delete;

  static std::string ChannelOf(const std::string& nodeId) { return "corvane:node:" + nodeId; }

  // Tells node of in and waits for its answer: Ok once the host there was told; NotFound when that
  // node has no such host; Unavailable or DeadlineExceeded when no answer came within ackWait.
  Task<Status> SendIncoming(const std::string& node, Incoming in);

  // Asked on this node for each incoming connect another node sent: true once the host was told.
  std::function<Task<bool>(Incoming)> onIncoming;

  uint64_t sent() const { return sent_; }
  uint64_t unanswered() const { return unanswered_; }
  uint64_t received() const { return received_; }

 private:
  struct Wait;
  void onMessage(std::string msg);
  Task<void> answer(std::string replyTo, std::string id, Incoming in);

  Executor ex_;
  RedisClient& commands_;
  std::string nodeId_;
  Duration ackWait_;
  std::string boot_;  // marks this incarnation's request ids
  uint64_t nextId_ = 1;
  std::unordered_map<std::string, std::shared_ptr<Wait>> waits_;
  uint64_t sent_ = 0, unanswered_ = 0, received_ = 0;
  std::shared_ptr<NodeBus*> self_ = std::make_shared<NodeBus*>(this);
};

}  // namespace corvane::rendezvous
