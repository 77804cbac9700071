/*
 * Keeps this node's codes both in memory (claims_) and in Redis, where Lua scripts test and write
 * a key in one atomic step, so two nodes cannot both win a code. While Redis is connected, a
 * background loop renews the node's presence on each tick and runs every claim again on a new
 * connection or when the claims are due. Claims and releases change claims_ as well as Redis,
 * while Find reads Redis alone. Coroutines that change members after an await first check a shared
 * self pointer, because the directory may have been destroyed while they were suspended.
 */
#include "server/cluster.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/rand.h"
#include "core/strings.h"

namespace corvane::rendezvous {
namespace {

// ARGV: node, conn, fp, ttl, mayTake. 1: held by (node, conn) from now on; 0: another holds it.
// A holder other than this connection gives way only to a claim that may take it over, and then only
// when it is the same machine or its node is gone.
constexpr const char* kClaimScript = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'node', 'conn', 'fp')
if cur[1] and not (cur[1] == ARGV[1] and cur[2] == ARGV[2]) then
  if ARGV[5] ~= '1' then return 0 end
  if cur[3] ~= ARGV[3] and redis.call('EXISTS', 'node:' .. cur[1]) == 1 then return 0 end
end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'conn', ARGV[2], 'fp', ARGV[3])
redis.call('EXPIRE', KEYS[1], ARGV[4])
return 1
)lua";

// ARGV: node, conn. Deletes the claim if it is still theirs.
constexpr const char* kReleaseScript = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'node', 'conn')
if cur[1] == ARGV[1] and cur[2] == ARGV[2] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

// The node holding the code when that node is present; nil otherwise.
constexpr const char* kLocateScript = R"lua(
local n = redis.call('HGET', KEYS[1], 'node')
if not n then return false end
if redis.call('EXISTS', 'node:' .. n) == 0 then return false end
return n
)lua";

// KEYS: node:<id>, the set of nodes seen. ARGV: id, address, ttl. Writes the node's presence, notes
// it in the set (scored by Redis' clock, so that the nodes' own clocks do not matter), drops members
// not seen within ttl, and returns how many nodes are present.
constexpr const char* kPresenceScript = R"lua(
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
local now = tonumber(redis.call('TIME')[1])
redis.call('ZADD', KEYS[2], now, ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now - tonumber(ARGV[3]))
redis.call('EXPIRE', KEYS[2], ARGV[3])
return redis.call('ZCARD', KEYS[2])
)lua";

std::string codeKey(const std::string& code) { return "code:" + code; }

// A command's words. (Brace lists of mixed literals inside coroutines trip g++ 12.)
template <typename... A>
std::vector<std::string> words(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

}  // namespace

// redis is kept by reference and used again by the destructor, so it must outlive this object.
NodeDirectory::NodeDirectory(Executor ex, RedisClient& redis, ClusterOptions opts)
    : ex_(ex), redis_(redis), opts_(std::move(opts)), boot_(RandHex(4)), wake_(std::make_shared<Signal>(ex)) {}

NodeDirectory::~NodeDirectory() {
  // Stop comes first because it removes the callback that captures this. Clearing *self_
  // afterwards tells suspended coroutines holding a copy of the pointer that the object is gone.
  Stop();
  *self_ = nullptr;
}

// With boot_ at 9f3c, connection 7 becomes 9f3c-7. The scripts compare the whole text, so the same
// number under another boot_ does not match.
std::string NodeDirectory::connName(uint64_t conn) const { return boot_ + "-" + std::to_string(conn); }

void NodeDirectory::Start() {
  if (running_) return;
  running_ = true;
  // The callback just wakes the loop, which does the rewriting itself once it sees a connection
  // number other than writtenOn_.
  redis_.onState = [this](bool up) {
    if (up) wake_->Notify();
  };
  Spawn(ex_, loop(), "node directory");
}

// The notification ends the loop's wait early, so it sees running_ false without sitting out the
// tick. Keys already in Redis are left to expire.
void NodeDirectory::Stop() {
  running_ = false;
  redis_.onState = nullptr;
  wake_->Notify();
}

Task<void> NodeDirectory::loop() {
  // Copies held in the coroutine frame, so that the loop condition and the wait stay valid after
  // the object is destroyed.
  auto self = self_;
  auto wake = wake_;
  auto lastCodes = Clock::now();
  // The order matters: running_ is a member and may be read only after *self shows that the object
  // still exists.
  while (*self != nullptr && running_) {
    if (redis_.Connected()) {
      // Read before the refresh on purpose. If the number goes from 3 to 4 while the refresh is
      // suspended, writtenOn_ becomes 3, and the next pass sees the mismatch and writes everything
      // again.
      uint64_t conn = redis_.connections();
      if (conn != writtenOn_ || Clock::now() - lastCodes >= opts_.codeRefreshEvery) {
        // A new connection (Redis may have restarted empty), or time for the claims' refresh:
        // everything goes back.
        co_await RefreshNow();
        if (*self == nullptr) co_return;
        // A refresh cut short by a lost connection must not count as written.
        if (redis_.Connected()) writtenOn_ = conn;
        lastCodes = Clock::now();
      } else {
        co_await refreshPresence();
        if (*self == nullptr) co_return;
      }
    }
    // Whichever comes first, the tick or a notification, ends the wait and cancels the other.
    asio::steady_timer tick(ex_, opts_.presenceEvery);
    co_await (tick.async_wait(asio::use_awaitable) || wake->Wait());
  }
}

Task<void> NodeDirectory::refreshPresence() {
  auto self = self_;
  // The "2" tells EVAL that the next two words are KEYS and the rest ARGV. Without a reply,
  // nodesSeen_ keeps its last value.
  auto r = co_await redis_.Command(words("EVAL", kPresenceScript, "2", "node:" + opts_.nodeId, kNodesKey,
                                          opts_.nodeId, opts_.nodeAddr, std::to_string(opts_.presenceTtlSeconds)));
  if (*self == nullptr) co_return;
  if (r.has_value() && r->kind == RedisValue::Kind::kInteger) {
    // This node counts itself, so the figure is never below 1.
    const int seen = static_cast<int>(std::max<long long>(1, r->integer));
    if (seen != nodesSeen_) Logf("node %s: %d nodes present", opts_.nodeId.c_str(), seen);
    nodesSeen_ = seen;
    if (!presenceLogged_) {
      presenceLogged_ = true;
      Logf("node %s present at %s", opts_.nodeId.c_str(), opts_.nodeAddr.c_str());
    }
  } else if (r.has_value() && r->kind == RedisValue::Kind::kError) {
    Logf("node %s: presence not written: %s", opts_.nodeId.c_str(), r->str.c_str());
  }
}

Task<void> NodeDirectory::RefreshNow() {
  auto self = self_;
  // Presence goes first: the scripts treat a claim whose node key is absent as abandoned, so
  // claims written before it could be taken over or reported as nowhere.
  co_await refreshPresence();
  if (*self == nullptr) co_return;
  // A copy, because ClaimCode and ReleaseCode may change claims_ during the awaits below and
  // invalidate its iterators.
  std::vector<std::pair<std::string, Held>> snapshot(claims_.begin(), claims_.end());
  size_t written = 0;
  for (auto& [code, held] : snapshot) {
    // mayTake is false, so a refresh renews its own claim or recreates an expired one but does not
    // take a code from another holder.
    auto r = co_await runClaim(code, held.conn, held.fpKey, false);
    if (*self == nullptr) co_return;
    if (!r.has_value()) break;  // Redis went away: the next connection writes everything again
    auto it = claims_.find(code);
    if (it == claims_.end() || it->second.conn != held.conn) continue;  // released or replaced meanwhile
    if (*r) {
      written++;
      continue;
    }
    // Erased before onLost runs, so a ReleaseCode for this code from inside the callback finds no
    // entry and returns.
    claims_.erase(it);
    lost_++;
    Logf("code %s: now held on another node; dropping this node's host", code.c_str());
    if (onLost) onLost(code, held.conn);
  }
  (void)written;
}

Task<Result<bool>> NodeDirectory::runClaim(const std::string& code, uint64_t conn, const std::string& fpKey,
                                           bool mayTake) {
  auto r = co_await redis_.Command(words("EVAL", kClaimScript, "1", codeKey(code), opts_.nodeId, connName(conn), fpKey,
                                    std::to_string(opts_.codeTtlSeconds), mayTake ? "1" : "0"));
  // From here on only the reply is used, not the members, so the check of self is left to the
  // callers. An error means that nobody knows who holds the code; false means that another holder
  // was found.
  if (!r.has_value()) co_return r.error();
  if (r->kind != RedisValue::Kind::kInteger) {
    co_return Unavailable("redis claim: unexpected reply " + r->str);
  }
  co_return r->integer == 1;
}

// code and fpKey are references read again after the await, so the caller's strings must live
// until the task finishes.
Task<CodeDirectory::Claim> NodeDirectory::ClaimCode(const std::string& code, uint64_t conn, const std::string& fpKey,
                                                    bool mayTake) {
  auto self = self_;
  auto r = co_await runClaim(code, conn, fpKey, mayTake);
  if (*self == nullptr) co_return Claim::kUnknown;
  // A refusal leaves claims_ as it was, so refreshes do not compete for a code this connection
  // failed to get.
  if (r.has_value() && !*r) co_return Claim::kTaken;
  // Held, or unknown: either way this node serves it and keeps it written.
  claims_[code] = Held{conn, fpKey};
  // After kUnknown the entry is unconfirmed. The next full refresh either writes it or, if the
  // code is held elsewhere, drops it and calls onLost.
  co_return r.has_value() ? Claim::kHeld : Claim::kUnknown;
}

void NodeDirectory::ReleaseCode(const std::string& code, uint64_t conn) {
  auto it = claims_.find(code);
  // A late release from an old connection must not remove the claim of a newer one on the same
  // code.
  if (it == claims_.end() || it->second.conn != conn) return;
  claims_.erase(it);
  if (!redis_.Connected()) return;  // the claim expires by itself
  // The lambda takes everything as parameters, which the coroutine frame keeps. Captures would die
  // with the lambda object at the end of this statement, possibly before the coroutine has run.
  Spawn(ex_,
        [](RedisClient& redis, std::shared_ptr<NodeDirectory*> self, std::string key, std::string node,
           std::string connName) -> Task<void> {
          if (*self == nullptr) co_return;
          (void)co_await redis.Command(words("EVAL", kReleaseScript, "1", key, node, connName));
        }(redis_, self_, codeKey(code), opts_.nodeId, connName(conn)),
        "code release");
}

Task<CodeDirectory::Location> NodeDirectory::Find(const std::string& code) {
  auto r = co_await redis_.Command(words("EVAL", kLocateScript, "1", codeKey(code)));
  // A failed lookup stays distinct from kNowhere, so the caller can tell a missing code from a
  // directory that did not answer.
  if (!r.has_value() || r->kind == RedisValue::Kind::kError) co_return Location{Where::kUnknown, {}};
  // A claim naming this very node also gives kNowhere, since Find answers only for other nodes.
  if (r->IsNil() || r->str == opts_.nodeId) co_return Location{Where::kNowhere, {}};
  co_return Location{Where::kOtherNode, r->str};
}

std::string RenderNodeMetrics(const RedisClient& redis, const NodeDirectory& dir, const NodeBus* bus) {
  std::string out;
  const std::string& id = dir.options().nodeId;
  // Writes the HELP and TYPE lines, which the text format wants ahead of the metric's samples.
  auto metric = [&](const char* name, const char* type, const char* help) {
    out += StrFormat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  metric("corvane_rendezvous_redis_up", "gauge", "Whether this node reaches Redis.");
  out += StrFormat("corvane_rendezvous_redis_up{node=\"%s\"} %d\n", id.c_str(), redis.Connected() ? 1 : 0);
  metric("corvane_rendezvous_redis_errors_total", "counter", "Redis commands that failed or were late.");
  out += StrFormat("corvane_rendezvous_redis_errors_total{node=\"%s\"} %llu\n", id.c_str(),
                   static_cast<unsigned long long>(redis.errors()));
  metric("corvane_rendezvous_redis_roundtrip_seconds", "gauge", "The last Redis command's round trip.");
  // Converted to fractional seconds: 1500 microseconds prints as 0.001500.
  out += StrFormat("corvane_rendezvous_redis_roundtrip_seconds{node=\"%s\"} %.6f\n", id.c_str(),
                   std::chrono::duration<double>(redis.lastRoundTrip()).count());
  metric("corvane_rendezvous_cluster_nodes", "gauge", "Nodes present at this node's last presence refresh.");
  out += StrFormat("corvane_rendezvous_cluster_nodes{node=\"%s\"} %d\n", id.c_str(), dir.NodesSeen());
  metric("corvane_rendezvous_codes_claimed", "gauge", "Codes this node holds in the shared directory.");
  out += StrFormat("corvane_rendezvous_codes_claimed{node=\"%s\"} %zu\n", id.c_str(), dir.claims());
  metric("corvane_rendezvous_codes_lost_total", "counter", "Codes found held by another node at a refresh.");
  out += StrFormat("corvane_rendezvous_codes_lost_total{node=\"%s\"} %llu\n", id.c_str(),
                   static_cast<unsigned long long>(dir.lostClaims()));
  // Without a bus these metrics are left out altogether rather than shown as zero.
  if (bus != nullptr) {
    metric("corvane_rendezvous_node_incoming_sent_total", "counter",
           "Connects to hosts on other nodes passed to those nodes.");
    out += StrFormat("corvane_rendezvous_node_incoming_sent_total{node=\"%s\"} %llu\n", id.c_str(),
                     static_cast<unsigned long long>(bus->sent()));
    metric("corvane_rendezvous_node_incoming_unanswered_total", "counter",
           "Connects passed to other nodes that got no answer in time.");
    out += StrFormat("corvane_rendezvous_node_incoming_unanswered_total{node=\"%s\"} %llu\n", id.c_str(),
                     static_cast<unsigned long long>(bus->unanswered()));
    metric("corvane_rendezvous_node_incoming_received_total", "counter",
           "Connects other nodes passed to this node's hosts.");
    out += StrFormat("corvane_rendezvous_node_incoming_received_total{node=\"%s\"} %llu\n", id.c_str(),
                     static_cast<unsigned long long>(bus->received()));
  }
  return out;
}

}  // namespace corvane::rendezvous
