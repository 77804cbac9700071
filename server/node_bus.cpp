#include "server/node_bus.h"

#include <vector>

#include "core/log.h"
#include "core/rand.h"

namespace corvane::rendezvous {
namespace {

// Messages are fields joined by tabs: "in" id replyNode sid code from, and "ack" id ok. No field may
// hold a tab or a newline (sids are hex, codes digits, addresses and node ids plain text).
constexpr char kSep = '\t';

bool plain(const std::string& s) { return !s.empty() && s.find_first_of("\t\n") == std::string::npos; }

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(kSep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

template <typename... A>
std::string join(const A&... a) {
  std::string out;
  ((out += a, out += kSep), ...);
  out.pop_back();
  return out;
}

template <typename... A>
std::vector<std::string> words(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

}  // namespace

// One request waiting for its acknowledgement; the ack cancels the timer.
struct NodeBus::Wait {
  explicit Wait(Executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool answered = false;
  bool ok = false;
};

NodeBus::NodeBus(Executor ex, RedisClient& commands, RedisClient& subscriber, std::string nodeId, Duration ackWait)
    : ex_(ex), commands_(commands), nodeId_(std::move(nodeId)), ackWait_(ackWait), boot_(RandHex(4)) {
  subscriber.SetSubscription(ChannelOf(nodeId_), [self = self_](std::string msg) {
    if (*self != nullptr) (*self)->onMessage(std::move(msg));
  });
}

NodeBus::~NodeBus() {
  *self_ = nullptr;
  for (auto& [id, w] : waits_) w->timer.cancel();
}

Task<Status> NodeBus::SendIncoming(const std::string& node, Incoming in) {
  if (!plain(node) || !plain(in.sid) || !plain(in.code) || !plain(in.from)) {
    co_return InvalidArgument("node bus: a field holds a tab or is empty");
  }
  auto self = self_;
  std::string id = boot_ + "-" + std::to_string(nextId_++);
  auto wait = std::make_shared<Wait>(ex_);
  waits_.emplace(id, wait);
  struct Forget {
    std::shared_ptr<NodeBus*> self;
    std::string id;
    ~Forget() {
      if (*self != nullptr) (*self)->waits_.erase(id);
    }
  } forget{self, id};
  sent_++;
  // The deadline runs from before the publish: a slow Redis eats into it.
  wait->timer.expires_after(ackWait_);
  auto pub = co_await commands_.Command(
      words("PUBLISH", ChannelOf(node), join(std::string("in"), id, nodeId_, in.sid, in.code, in.from)));
  if (*self == nullptr) co_return Cancelled();
  if (!pub.has_value()) {
    unanswered_++;
    co_return pub.error();
  }
  if (pub->kind != RedisValue::Kind::kInteger || pub->integer == 0) {
    // Nobody listens on that channel: the node is gone or not subscribed yet.
    unanswered_++;
    co_return Unavailable("node " + node + " is not listening");
  }
  if (!wait->answered) (void)co_await wait->timer.async_wait(kUseAwaitable);
  if (*self == nullptr) co_return Cancelled();
  if (!wait->answered) {
    unanswered_++;
    Logf("node %s: no answer to an incoming connect within the deadline", node.c_str());
    co_return DeadlineExceeded("node " + node + " did not answer");
  }
  if (!wait->ok) co_return NotFound("node " + node + " has no such host");
  co_return Ok();
}

void NodeBus::onMessage(std::string msg) {
  auto f = split(msg);
  if (f.size() == 3 && f[0] == "ack") {
    auto it = waits_.find(f[1]);
    if (it == waits_.end()) return;  // late: its sender gave up
    it->second->answered = true;
    it->second->ok = f[2] == "1";
    it->second->timer.cancel();
    return;
  }
  if (f.size() == 6 && f[0] == "in") {
    received_++;
    // Named arguments: g++ 12 destroys a temporary passed to a coroutine by value twice.
    Incoming in{f[3], f[4], f[5]};
    Spawn(ex_, answer(std::move(f[2]), std::move(f[1]), std::move(in)), "node incoming");
    return;
  }
  Logf("node bus: message of unknown form dropped");
}

Task<void> NodeBus::answer(std::string replyTo, std::string id, Incoming in) {
  auto self = self_;
  bool ok = false;
  if (onIncoming) ok = co_await onIncoming(std::move(in));
  if (*self == nullptr) co_return;
  (void)co_await commands_.Command(words("PUBLISH", ChannelOf(replyTo), join(std::string("ack"), id, ok ? "1" : "0")));
}

}  // namespace corvane::rendezvous
