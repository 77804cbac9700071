#include "server/session_forward.h"

#include <ctime>
#include <vector>

#include "core/encoding.h"
#include "core/strings.h"

namespace corvane::rendezvous {
namespace {

// The node a sid waits on and that node's address, when the node is present.
constexpr const char* kFindScript = R"lua(
local n = redis.call('GET', KEYS[1])
if not n then return false end
local a = redis.call('GET', 'node:' .. n)
if not a then return false end
return {n, a}
)lua";

template <typename... A>
std::vector<std::string> words(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

bool isHex(const std::string& s) {
  return !s.empty() && s.size() <= 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

SessionForwarder::SessionForwarder(Executor ex, RedisClient& redis, const HostTokens& secret, std::string nodeId,
                                   Dialer dial, WallClock wall)
    : ex_(ex), redis_(redis), secret_(secret), nodeId_(std::move(nodeId)), dial_(std::move(dial)), wall_(std::move(wall)) {}

SessionForwarder::~SessionForwarder() { *self_ = nullptr; }

int64_t SessionForwarder::now() const { return wall_ ? wall_() : static_cast<int64_t>(::time(nullptr)); }

Task<Status> SessionForwarder::NoteSession(const std::string& sid, int ttlSeconds) {
  auto r = co_await redis_.Command(words("SET", "sid:" + sid, nodeId_, "EX", std::to_string(ttlSeconds)));
  if (!r.has_value()) co_return r.error();
  if (r->kind != RedisValue::Kind::kStatus) co_return Unavailable("redis: session not noted: " + r->str);
  co_return Ok();
}

Task<Result<ServerConnPtr>> SessionForwarder::DialFor(const std::string& sid) {
  if (!isHex(sid)) co_return NotFound("not a session id");
  auto self = self_;
  auto r = co_await redis_.Command(words("EVAL", kFindScript, "1", "sid:" + sid));
  if (*self == nullptr) co_return Cancelled();
  if (!r.has_value()) co_return r.error();
  if (r->kind != RedisValue::Kind::kArray || r->items.size() != 2) co_return NotFound("no node waits for the session");
  const std::string node = r->items[0].str;
  const std::string addr = r->items[1].str;
  if (node == nodeId_) co_return NotFound("the session is not waiting on this node any more");
  int64_t ts = now();
  // A node serving TLS notes itself as wss://ADDR; the others as ADDR.
  const std::string base = addr.starts_with("wss://") ? addr : "ws://" + addr;
  std::string url = base + kLinkPath + "?sid=" + sid + "&ts=" + std::to_string(ts) + "&mac=" + Proof(sid, ts);
  auto conn = co_await dial_(std::move(url));
  if (*self == nullptr) co_return Cancelled();
  if (!conn.has_value()) co_return Unavailable("node " + node + " at " + addr + ": " + conn.error().text());
  co_return std::move(*conn);
}

std::string SessionForwarder::Proof(const std::string& sid, int64_t ts) const {
  return secret_.Sign("node session link", sid + "\n" + std::to_string(ts));
}

bool SessionForwarder::LinkValid(const std::string& sid, const std::string& ts, const std::string& mac) const {
  if (!isHex(sid) || ts.empty() || ts.size() > 12 || ts.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int64_t t = std::stoll(ts);
  int64_t d = now() - t;
  if (d > kLinkWindowSeconds || d < -kLinkWindowSeconds) return false;
  return ConstantTimeEqual(Proof(sid, t), mac);
}

std::string RenderForwardMetrics(const SessionForwarder& fw) {
  std::string out;
  const std::string& id = fw.nodeId();
  auto metric = [&](const char* name, const char* type, const char* help) {
    out += StrFormat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  metric("corvane_rendezvous_forwarded_sessions_total", "counter",
         "Host session sockets this node relayed to the viewer's node.");
  out += StrFormat("corvane_rendezvous_forwarded_sessions_total{node=\"%s\"} %llu\n", id.c_str(),
                   static_cast<unsigned long long>(fw.forwardedOut));
  metric("corvane_rendezvous_forwarded_sessions_received_total", "counter",
         "Node links this node took as a host's session socket.");
  out += StrFormat("corvane_rendezvous_forwarded_sessions_received_total{node=\"%s\"} %llu\n", id.c_str(),
                   static_cast<unsigned long long>(fw.forwardedIn));
  metric("corvane_rendezvous_forwarded_sessions_relaying", "gauge", "Host session sockets being relayed to a viewer's node now.");
  out += StrFormat("corvane_rendezvous_forwarded_sessions_relaying{node=\"%s\"} %lld\n", id.c_str(),
                   static_cast<long long>(fw.forwardingNow));
  metric("corvane_rendezvous_node_links_refused_total", "counter", "Node links with a bad or stale proof.");
  out += StrFormat("corvane_rendezvous_node_links_refused_total{node=\"%s\"} %llu\n", id.c_str(),
                   static_cast<unsigned long long>(fw.linksRefused));
  return out;
}

}  // namespace corvane::rendezvous
