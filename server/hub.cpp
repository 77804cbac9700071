#include "server/hub.h"

#include <arpa/inet.h>

#include "core/log.h"
#include "core/rand.h"
#include "core/strings.h"
#include "server/protocol.h"
#include "server/relay.h"

namespace corvane::rendezvous {
namespace {

// Session ids go into logs shortened to this many characters.
std::string shortSid(const std::string& sid) { return sid.substr(0, 8); }

bool isIpAddress(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace

struct Hub::HostLink {
  uint64_t id = 0;
  std::string code;
  ServerConnPtr conn;
  // Announcements to one host are written one at a time; made on the first one.
  std::unique_ptr<AsyncMutex> writeMu;
};

struct Hub::Pending {
  explicit Pending(Executor ex) : ch(ex, 1) {}
  Channel<ServerConnPtr> ch;  // carries the host's session socket to the waiting viewer
  bool taken = false;
};

Hub::Hub(Executor ex, HubOptions opts, HostTokens tokens, Metrics& metrics, Now now)
    : ex_(ex),
      opts_(std::move(opts)),
      tokens_(std::move(tokens)),
      metrics_(metrics),
      now_(std::move(now)),
      limiter_(opts_.limits) {}

Hub::~Hub() { Stop(); }

void Hub::Stop() {
  stopped_ = true;
  for (auto& [sid, p] : pending_) p->ch.close();
}

bool Hub::IsSocketPath(std::string_view path) const {
  return path == "/host" || path == "/connect" || path == "/session";
}

HttpReply Hub::HandleHttp(const RequestInfo& req) {
  if (req.path == "/healthz") return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
  if (req.path == "/metrics") {
    return HttpReply{200, "text/plain; version=0.0.4; charset=utf-8", metrics_.Render()};
  }
  if (IsSocketPath(req.path)) return HttpReply{426, "text/plain; charset=utf-8", "websocket upgrade required\n"};
  return HttpReply{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

std::string Hub::ViewerAddress(const RequestInfo& req, bool trustProxy) {
  if (trustProxy && req.forwardedFor) {
    // Each proxy appends the address it saw; only the last entry comes from our own proxy, anything
    // before it is whatever the client chose to send.
    std::string_view list = *req.forwardedFor;
    auto comma = list.rfind(',');
    std::string last(TrimSpace(comma == std::string_view::npos ? list : list.substr(comma + 1)));
    if (isIpAddress(last)) return last;
  }
  return req.remoteIp;
}

Task<void> Hub::HandleSocket(RequestInfo req, ServerConnPtr conn) {
  if (req.path == "/host") {
    co_await serveHost(std::move(conn));
  } else if (req.path == "/connect") {
    co_await serveConnect(std::move(req), std::move(conn));
  } else {
    co_await serveSession(std::move(req), std::move(conn));
  }
}

// ---------------------------------------------------------------------------------------------------
// Hosts

Task<uint64_t> Hub::registerHost(ServerConnPtr conn) {
  conn->SetReadLimit(opts_.hostReadLimit);
  conn->SetWriteTimeout(opts_.hostWrite);
  conn->SetIdleTimeout(opts_.helloWait);
  auto msg = co_await conn->ReadMessage(opts_.hostReadLimit);
  if (!msg.has_value()) {
    Logf("host hello: %s", msg.error().text().c_str());
    conn->Close(kCloseNormal);
    co_return 0;
  }
  auto hello = msg->type == MsgType::kText ? ParseHello(AsText(msg->data))
                                           : Result<Hello>(InvalidArgument("hello is not a text message"));
  if (!hello.has_value()) {
    Logf("host hello refused: %s", hello.error().text().c_str());
    (void)co_await conn->WriteText(RelayErrorMessage("bad hello"));
    conn->Close(kClosePolicy);
    co_return 0;
  }
  bool claim = IsHostCode(hello->id) && tokens_.Valid(hello->id, hello->fpKey, hello->token);
  uint64_t id = nextId_++;
  auto reg = registry_.Register(id, claim ? hello->id : "", claim, hello->fpKey);
  metrics_.hostsRegistered = static_cast<int64_t>(registry_.size());
  if (reg.replaced) dropHost(*reg.replaced, "replaced by a new connection");

  auto link = std::make_shared<HostLink>();
  link->id = id;
  link->code = reg.code;
  link->conn = conn;
  std::string token = tokens_.Make(reg.code, hello->fpKey);
  auto w = co_await conn->WriteText(RegisteredMessage(reg.code, token, opts_.udpPort, opts_.privacy.all, false));
  if (!w.has_value()) {
    if (registry_.Release(id, reg.code)) metrics_.hostsRegistered = static_cast<int64_t>(registry_.size());
    Logf("host %s: %s", reg.code.c_str(), w.error().text().c_str());
    conn->Close(kCloseGoingAway);
    co_return 0;
  }
  if (registry_.Holder(reg.code) != id) {
    // Replaced while the reply was on its way.
    conn->Close(kCloseNormal);
    co_return 0;
  }
  links_.emplace(id, std::move(link));
  if (reg.kept) {
    Logf("host registered %s (code kept)", reg.code.c_str());
  } else if (!hello->id.empty()) {
    Logf("host registered %s (asked for another code)", reg.code.c_str());
  } else {
    Logf("host registered %s", reg.code.c_str());
  }
  co_return id;
}

Task<void> Hub::serveHost(ServerConnPtr conn) {
  uint64_t id = co_await registerHost(conn);
  if (id == 0) co_return;
  conn->SetIdleTimeout(opts_.hostIdle);
  // Hosts send nothing after the hello but pings (answered by the transport); anything else is read and
  // dropped. The read ends when the host goes, falls silent, or is replaced.
  std::string why;
  for (;;) {
    uint8_t sink[256];
    auto r = co_await conn->ReadSome(sink);
    if (!r.has_value()) {
      why = r.error().text();
      break;
    }
  }
  dropHost(id, why);
}

void Hub::dropHost(uint64_t id, const std::string& why) {
  auto it = links_.find(id);
  std::string code;
  if (it != links_.end()) {
    code = it->second->code;
    it->second->conn->Close(kCloseNormal);
    links_.erase(it);
  }
  if (!code.empty() && registry_.Release(id, code)) {
    metrics_.hostsRegistered = static_cast<int64_t>(registry_.size());
    Logf("host gone %s: %s", code.c_str(), why.c_str());
  } else if (!code.empty()) {
    Logf("host connection for %s closed: %s", code.c_str(), why.c_str());
  }
}

Task<Status> Hub::announce(HostLink& link, const std::string& text) {
  if (!link.writeMu) link.writeMu = std::make_unique<AsyncMutex>(ex_);
  auto guard = co_await link.writeMu->Lock();
  if (!link.conn->IsOpen()) co_return Closed();
  co_return co_await link.conn->WriteText(text);
}

// ---------------------------------------------------------------------------------------------------
// Viewers and sessions

Task<void> Hub::refuse(ServerConnPtr conn, const std::string& code, const std::string& from, const char* what) {
  metrics_.Refused(what);
  Logf("connect from %s to %s refused: %s", from.c_str(), code.c_str(), what);
  (void)co_await conn->WriteText(ConnectErrorMessage(what));
  conn->Close(kCloseNormal);
}

Task<void> Hub::serveConnect(RequestInfo req, ServerConnPtr viewer) {
  viewer->SetWriteTimeout(opts_.hostWrite);
  const std::string from = ViewerAddress(req, opts_.trustProxy);
  const std::string addrKey = AddressKey(from);
  std::string code = req.Query("code").value_or("");
  const bool wellFormed = IsHostCode(code);
  std::string shownCode = wellFormed ? code : "a malformed code";

  if (limiter_.Blocked(addrKey, wellFormed ? code : "", now_())) {
    co_return co_await refuse(viewer, shownCode, from, "conn.tooManyTries");
  }
  std::shared_ptr<HostLink> link;
  if (wellFormed) {
    if (auto holder = registry_.Holder(code)) {
      if (auto it = links_.find(*holder); it != links_.end()) link = it->second;
    }
  }
  if (!link || stopped_) {
    limiter_.RecordFailure(addrKey, wellFormed ? code : "", now_());
    co_return co_await refuse(viewer, shownCode, from, "conn.notFound");
  }

  std::string sid = RandHex(16);
  auto pending = std::make_shared<Pending>(ex_);
  pending_.emplace(sid, pending);
  auto sent = co_await announce(*link, IncomingMessage(sid, from, opts_.privacy.ForHost(code)));
  if (!sent.has_value()) {
    pending_.erase(sid);
    Logf("host %s unreachable: %s", code.c_str(), sent.error().text().c_str());
    co_return co_await refuse(viewer, code, from, "conn.hostUnreachable");
  }

  asio::steady_timer timer(ex_, opts_.sessionWait);
  auto got = co_await (pending->ch.async_receive(kUseAwaitable) || timer.async_wait(kUseAwaitable));
  pending_.erase(sid);
  ServerConnPtr host;
  if (got.index() == 0) {
    auto& [ec, conn] = std::get<0>(got);
    if (!ec) host = std::move(conn);
  }
  if (!host) co_return co_await refuse(viewer, code, from, "conn.hostNoResponse");

  for (auto* c : {viewer.get(), host.get()}) {
    c->SetIdleTimeout(opts_.relayIdle);
    c->SetWriteTimeout(opts_.relayWrite);
  }
  auto ready = co_await viewer->WriteText(ReadyMessage(opts_.udpPort));
  if (!ready.has_value()) {
    Logf("session %s: viewer left before ready: %s", shortSid(sid).c_str(), ready.error().text().c_str());
    host->Close(kCloseGoingAway);
    viewer->Close(kCloseGoingAway);
    co_return;
  }

  metrics_.sessionsTotal++;
  metrics_.sessionsRelaying++;
  Logf("session %s relaying (host %s, viewer %s)", shortSid(sid).c_str(), code.c_str(), from.c_str());
  uint64_t bytes = 0;
  RelayTap tap;
  tap.onBytes = [this, &bytes](size_t n) {
    bytes += n;
    metrics_.bytesRelayed += n;
  };
  tap.onBadCode = [this, addrKey, code] { limiter_.RecordFailure(addrKey, code, now_()); };
  std::string why = co_await RunRelay(viewer, host, std::move(tap));
  metrics_.sessionsRelaying--;
  Logf("session %s ended: %s (%llu bytes)", shortSid(sid).c_str(), why.c_str(),
       static_cast<unsigned long long>(bytes));
}

Task<void> Hub::serveSession(RequestInfo req, ServerConnPtr conn) {
  std::string sid = req.Query("sid").value_or("");
  auto it = pending_.find(sid);
  if (it == pending_.end() || it->second->taken) {
    Logf("session dial for an unknown session %s", shortSid(sid).c_str());
    conn->SetWriteTimeout(opts_.hostWrite);
    (void)co_await conn->WriteText(RelayErrorMessage("unknown session"));
    conn->Close(kClosePolicy);
    co_return;
  }
  it->second->taken = true;
  // The waiting viewer's task owns the socket from here.
  it->second->ch.try_send(boost::system::error_code{}, std::move(conn));
}

}  // namespace corvane::rendezvous
