#include "server/hub.h"

#include "core/encoding.h"
#include "core/log.h"
#include "core/rand.h"
#include "core/strings.h"
#include "server/protocol.h"
#include "server/relay.h"

namespace corvane::rendezvous {
namespace {

// Session ids go into logs shortened to this many characters.
std::string shortSid(const std::string& sid) { return sid.substr(0, 8); }

}  // namespace

struct Hub::HostLink {
  uint64_t id = 0;
  std::string code;
  ServerConnPtr conn;
  // Announcements to one host are written one at a time; made on the first one.
  std::unique_ptr<AsyncMutex> writeMu;
};

// A connect's place among those waiting for their handshake; freed once, when the handshake is done
// or the connect ends.
struct Hub::Slot {
  Slot(std::shared_ptr<Hub*> h, std::string c, std::string f)
      : hub(std::move(h)), code(std::move(c)), from(std::move(f)) {}
  ~Slot() { Release(); }
  void Release() {
    if (!held) return;
    held = false;
    if (*hub) (*hub)->releasePending(code, from);
  }
  std::shared_ptr<Hub*> hub;  // null once the hub is gone
  std::string code, from;
  bool held = true;
  bool cut = false;  // the handshake took too long and the session was cut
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
      limiter_(opts_.limits),
      hostsByAddr_(opts_.caps.hostsPerAddress),
      registerRate_{RateGate(opts_.caps.registerBurst[0], opts_.caps.registerPerSecond[0]),
                    RateGate(opts_.caps.registerBurst[1], opts_.caps.registerPerSecond[1]),
                    RateGate(opts_.caps.registerBurst[2], opts_.caps.registerPerSecond[2])},
      pendingByViewer_(opts_.caps.pendingPerViewer) {}

Hub::~Hub() {
  if (bus_ != nullptr) bus_->onIncoming = nullptr;
  Stop();
  *self_ = nullptr;
}

void Hub::Stop() {
  stopped_ = true;
  for (auto& [sid, p] : pending_) p->ch.close();
}

std::vector<std::string> Hub::SocketPaths() const {
  std::vector<std::string> paths{"/host", "/connect", "/session"};
  if (opts_.nodeLinks) paths.emplace_back(SessionForwarder::kLinkPath);
  return paths;
}

bool Hub::IsSocketPath(std::string_view path) const {
  return path == "/host" || path == "/connect" || path == "/session" ||
         (opts_.nodeLinks && path == SessionForwarder::kLinkPath);
}

namespace {
bool isAiPath(const std::string& path) { return path.starts_with("/api/ai/"); }
}  // namespace

size_t Hub::BodyLimit(const RequestInfo& req) const {
  return ai_ != nullptr && isAiPath(req.path) ? ai_->BodyLimit() : 0;
}

Task<HttpReply> Hub::HandleBody(RequestInfo req, Result<std::string> body) {
  if (ai_ == nullptr || !isAiPath(req.path)) co_return HandleHttp(req);
  std::string client = viewerAddress(req);
  co_return co_await ai_->Handle(std::move(req), std::move(body), std::move(client));
}

void Hub::SetDirectory(CodeDirectory* dir) {
  dir_ = dir;
  if (dir_ == nullptr) return;
  dir_->onLost = [this](const std::string& code, uint64_t conn) {
    if (registry_.Holder(code) == conn) dropHost(conn, "the code is now held on another node");
  };
}

void Hub::SetNodeBus(NodeBus* bus) {
  if (bus_ != nullptr) bus_->onIncoming = nullptr;
  bus_ = bus;
  if (bus_ == nullptr) return;
  bus_->onIncoming = [this](NodeBus::Incoming in) { return announceRemote(std::move(in)); };
}

Task<bool> Hub::announceRemote(NodeBus::Incoming in) {
  if (stopped_ || !IsHostCode(in.code)) co_return false;
  auto holder = registry_.Holder(in.code);
  if (!holder) co_return false;
  auto it = links_.find(*holder);
  if (it == links_.end()) co_return false;
  auto link = it->second;
  auto self = self_;
  auto sent = co_await announce(*link, IncomingMessage(in.sid, in.from, opts_.privacy.ForHost(in.code)));
  if (*self == nullptr) co_return false;
  if (!sent.has_value()) {
    Logf("host %s unreachable: %s", in.code.c_str(), sent.error().text().c_str());
    co_return false;
  }
  Logf("session %s: host %s told of a connect on another node", shortSid(in.sid).c_str(), codeTag(in.code).c_str());
  co_return true;
}

HttpReply Hub::HandleHttp(const RequestInfo& req) {
  if (req.path == "/healthz") {
    // A node without Redis still serves its own hosts: it answers, and says it is degraded.
    if (dir_ != nullptr && !dir_->Healthy()) return HttpReply{200, "text/plain; charset=utf-8", "degraded\n"};
    return HttpReply{200, "text/plain; charset=utf-8", "ok\n"};
  }
  if (req.path == "/metrics") {
    return HttpReply{200, "text/plain; version=0.0.4; charset=utf-8", metrics_.Render()};
  }
  if (ai_ != nullptr && isAiPath(req.path)) {
    // Only requests with a body reach the AI service; a GET or a body-less request lands here.
    return HttpReply{405, "application/json", "{\"code\":\"ai.bad\"}\n"};
  }
  if (IsSocketPath(req.path)) return HttpReply{426, "text/plain; charset=utf-8", "websocket upgrade required\n"};
  return HttpReply{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

std::string Hub::ViewerAddress(const RequestInfo& req, bool trustProxy, const ProxyRanges& proxies) {
  if (!trustProxy) return req.remoteIp;
  return ClientAddress(req.remoteIp, req.forwardedFor, proxies);
}

std::optional<HttpReply> Hub::Admit(const RequestInfo& req) {
  if (req.path != "/host") return std::nullopt;
  const std::string from = viewerAddress(req);
  bool ok = hostsByAddr_.CanAdd(from);
  if (ok) {
    auto now = now_();
    for (const auto& k : CapKeys(from)) ok = registerRate_[static_cast<int>(k.level)].Take(k.key, now) && ok;
  }
  if (ok) return std::nullopt;
  metrics_.registrationsRefused++;
  return HttpReply{429, "text/plain; charset=utf-8", "too many host registrations from your address\n"};
}

// Not a coroutine: the chosen path's task is the socket's only frame, and a host's keeps no more of
// the request than its address.
Task<void> Hub::HandleSocket(RequestInfo req, ServerConnPtr conn) {
  if (req.path == "/host") return serveHost(viewerAddress(req), std::move(conn));
  if (req.path == "/connect") return serveConnect(std::move(req), std::move(conn));
  if (req.path == SessionForwarder::kLinkPath) return serveNodeLink(std::move(req), std::move(conn));
  return serveSession(std::move(req), std::move(conn));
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
  if (dir_ != nullptr) {
    // The code must be this connection's across every node; a fresh code met elsewhere is drawn again.
    auto self = self_;
    auto claimed = co_await dir_->ClaimCode(reg.code, id, hello->fpKey, reg.kept);
    for (int tries = 0; claimed == CodeDirectory::Claim::kTaken && *self != nullptr; tries++) {
      registry_.Release(id, reg.code);
      if (tries == 8) {
        metrics_.hostsRegistered = static_cast<int64_t>(registry_.size());
        Logf("host hello: no free code found across the nodes");
        (void)co_await conn->WriteText(RelayErrorMessage("no free code"));
        conn->Close(kCloseGoingAway);
        co_return 0;
      }
      if (reg.kept) Logf("host code %s is held by another machine on another node", reg.code.c_str());
      reg = registry_.Register(id, "", false, hello->fpKey);
      claimed = co_await dir_->ClaimCode(reg.code, id, hello->fpKey, false);
    }
    if (*self == nullptr) co_return 0;
    metrics_.hostsRegistered = static_cast<int64_t>(registry_.size());
    if (registry_.Holder(reg.code) != id) {
      // Replaced locally while the directory answered.
      dir_->ReleaseCode(reg.code, id);
      conn->Close(kCloseNormal);
      co_return 0;
    }
  }

  auto link = std::make_shared<HostLink>();
  link->id = id;
  link->code = reg.code;
  link->conn = conn;
  std::string token = tokens_.Make(reg.code, hello->fpKey);
  auto w = co_await conn->WriteText(RegisteredMessage(reg.code, token, opts_.udpPort, opts_.privacy.all,
                                                     ai_ != nullptr && ai_->Enabled()));
  if (!w.has_value()) {
    if (registry_.Release(id, reg.code)) metrics_.hostsRegistered = static_cast<int64_t>(registry_.size());
    if (dir_ != nullptr) dir_->ReleaseCode(reg.code, id);
    Logf("host %s: %s", reg.code.c_str(), w.error().text().c_str());
    conn->Close(kCloseGoingAway);
    co_return 0;
  }
  if (registry_.Holder(reg.code) != id) {
    if (dir_ != nullptr) dir_->ReleaseCode(reg.code, id);
    // Replaced while the reply was on its way.
    conn->Close(kCloseNormal);
    co_return 0;
  }
  links_.emplace(id, std::move(link));
  closedCodes_.erase(reg.code);
  if (reg.kept) {
    Logf("host registered %s (code kept)", reg.code.c_str());
  } else if (!hello->id.empty()) {
    Logf("host registered %s (asked for another code)", reg.code.c_str());
  } else {
    Logf("host registered %s", reg.code.c_str());
  }
  co_return id;
}

namespace {
// Hosts send nothing after the hello but pings; whatever else comes is read into this and dropped. One
// for all hosts (they are read on the one I/O thread, and nobody looks at what lands here), rather
// than a buffer in the frame of every idle host.
uint8_t gHostSink[256];
}  // namespace

// A host's place in the count of registrations per address, given back when its socket ends.
struct Hub::HostPlace {
  std::shared_ptr<Hub*> hub;
  std::string from;
  uint64_t id = 0;  // the registration, once made
  HostPlace(std::shared_ptr<Hub*> h, std::string f) : hub(std::move(h)), from(std::move(f)) {}
  HostPlace(HostPlace&& o) noexcept : hub(std::move(o.hub)), from(std::move(o.from)), id(o.id) {}
  HostPlace& operator=(HostPlace&&) = delete;
  ~HostPlace() {
    if (hub && *hub) (*hub)->hostsByAddr_.Remove(from);
  }
};

Task<std::optional<Hub::HostPlace>> Hub::admitHost(std::string from, ServerConnPtr conn) {
  // Admit checked the caps before the upgrade; upgrades running at once may have passed together.
  if (!hostsByAddr_.TryAdd(from)) {
    metrics_.registrationsRefused++;
    conn->SetWriteTimeout(opts_.hostWrite);
    (void)co_await conn->WriteText(RelayErrorMessage("too many hosts from your address"));
    conn->Close(kClosePolicy);
    co_return std::nullopt;
  }
  HostPlace place(self_, std::move(from));
  place.id = co_await registerHost(conn);
  if (place.id == 0) co_return std::nullopt;
  co_return std::optional<HostPlace>(std::move(place));
}

Task<void> Hub::serveHost(std::string from, ServerConnPtr conn) {
  // Registration runs in a frame of its own: this one, which lives as long as the host, holds only
  // what the host's read needs.
  std::optional<HostPlace> place = co_await admitHost(std::move(from), conn);
  if (!place) co_return;
  const uint64_t id = place->id;
  conn->SetIdleTimeout(opts_.hostIdle);
  // Pings are answered by the transport. The read ends when the host goes, falls silent, or is
  // replaced.
  std::string why;
  for (;;) {
    auto r = co_await conn->ReadSome(gHostSink);
    if (!r.has_value()) {
      why = r.error().text();
      break;
    }
  }
  // A host that quits says so with "going away"; a lost or replaced connection does not.
  std::string closedCode;
  if (conn->PeerCloseCode() == kCloseGoingAway) {
    if (auto it = links_.find(id); it != links_.end()) closedCode = it->second->code;
  }
  dropHost(id, why);
  if (!closedCode.empty() && !registry_.Holder(closedCode)) noteClosed(closedCode);
}

void Hub::noteClosed(const std::string& code) {
  auto now = now_();
  closedCodes_[code] = now;
  closedOrder_.emplace_back(now, code);
  while (closedOrder_.size() > opts_.closedCodeMax) {
    auto& [at, c] = closedOrder_.front();
    if (auto it = closedCodes_.find(c); it != closedCodes_.end() && it->second == at) closedCodes_.erase(it);
    closedOrder_.pop_front();
  }
}

bool Hub::recentlyClosed(const std::string& code) {
  auto now = now_();
  while (!closedOrder_.empty() && now - closedOrder_.front().first >= opts_.closedCodeMemory) {
    auto& [at, c] = closedOrder_.front();
    if (auto it = closedCodes_.find(c); it != closedCodes_.end() && it->second == at) closedCodes_.erase(it);
    closedOrder_.pop_front();
  }
  return closedCodes_.count(code) > 0;
}

void Hub::dropHost(uint64_t id, const std::string& why) {
  auto it = links_.find(id);
  std::string code;
  if (it != links_.end()) {
    code = it->second->code;
    it->second->conn->Close(kCloseNormal);
    links_.erase(it);
  }
  if (!code.empty() && dir_ != nullptr) dir_->ReleaseCode(code, id);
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

// Lines that name a viewer's address name the code only by a tag: the same code gives the same tag
// under this server's secret, so lines can be matched, but a reader of the log cannot recover the code.
std::string Hub::codeTag(const std::string& code) const {
  if (!IsHostCode(code)) return "#invalid";
  std::string mac = tokens_.Make(code, "log tag");
  return "#" + mac.substr(mac.rfind('.') + 1, 10);
}

Task<void> Hub::refuse(ServerConnPtr conn, const std::string& code, const std::string& from, const char* what,
                       const char* why) {
  metrics_.Refused(what);
  if (why) {
    Logf("connect from %s to %s refused: %s (%s)", from.c_str(), codeTag(code).c_str(), what, why);
  } else {
    Logf("connect from %s to %s refused: %s", from.c_str(), codeTag(code).c_str(), what);
  }
  (void)co_await conn->WriteText(ConnectErrorMessage(what));
  conn->Close(kCloseNormal);
}

void Hub::releasePending(const std::string& code, const std::string& from) {
  pendingByViewer_.Remove(from);
  auto it = pendingByCode_.find(code);
  if (it != pendingByCode_.end() && --it->second == 0) pendingByCode_.erase(it);
}

Task<void> Hub::serveConnect(RequestInfo req, ServerConnPtr viewer) {
  viewer->SetWriteTimeout(opts_.hostWrite);
  const std::string from = viewerAddress(req);
  std::string code = req.Query("code").value_or("");
  const bool wellFormed = IsHostCode(code);
  std::string shownCode = wellFormed ? code : "a malformed code";

  applyShare();
  auto verdict = limiter_.Check(from, wellFormed ? code : "", now_());
  if (verdict == GuessLimiter::Verdict::kAllow && shared_ != nullptr) {
    // The same budget whichever node the attacker reaches.
    auto self = self_;
    // Named arguments: g++ 12 destroys a temporary passed to a coroutine by value twice.
    std::string checked = wellFormed ? code : std::string();
    verdict = co_await shared_->Check(from, checked);
    if (*self == nullptr) co_return;
  }
  if (verdict != GuessLimiter::Verdict::kAllow) {
    co_return co_await refuse(viewer, shownCode, from, "conn.tooManyTries", GuessLimiter::VerdictName(verdict));
  }
  std::shared_ptr<HostLink> link;
  if (wellFormed) {
    if (auto holder = registry_.Holder(code)) {
      if (auto it = links_.find(*holder); it != links_.end()) link = it->second;
    }
  }
  std::string remoteNode;  // the node holding the code, when it is not held here
  if (!link && wellFormed && !stopped_ && dir_ != nullptr) {
    // Not here: another node may hold it.
    auto self = self_;
    auto loc = co_await dir_->Find(code);
    if (*self == nullptr) co_return;
    if (loc.where == CodeDirectory::Where::kOtherNode && bus_ != nullptr) {
      remoteNode = loc.node;
    } else if (loc.where != CodeDirectory::Where::kNowhere) {
      // A code another node holds is no failed guess; without an answer from the directory the
      // answer is the same for every code not held here, but the try still counts in this node's own
      // limits (else this node's own codes could be guessed for free while Redis is away).
      if (loc.where == CodeDirectory::Where::kUnknown) recordFailure(from, code, GuessLimiter::CodeKind::kUnknown);
      co_return co_await refuse(viewer, code, from, "conn.hostUnreachable",
                                loc.where == CodeDirectory::Where::kOtherNode ? "the host is on another node"
                                                                              : "no answer from redis");
    }
  }
  if ((!link && remoteNode.empty()) || stopped_) {
    recordFailure(from, wellFormed ? code : "", GuessLimiter::CodeKind::kUnknown);
    if (wellFormed && !stopped_ && recentlyClosed(code)) {
      co_return co_await refuse(viewer, shownCode, from, "conn.hostClosed");
    }
    co_return co_await refuse(viewer, shownCode, from, "conn.notFound");
  }
  // Each connect makes the host run a handshake (an Argon2id); only a few may wait for theirs at once,
  // per code and per viewer address.
  if (pendingByCode_[code] >= opts_.caps.pendingPerCode) {
    co_return co_await refuse(viewer, code, from, "conn.hostNoResponse", "too many connects to the code waiting");
  }
  if (!pendingByViewer_.TryAdd(from)) {
    if (pendingByCode_[code] == 0) pendingByCode_.erase(code);
    co_return co_await refuse(viewer, code, from, "conn.tooManyTries", "too many connects from the address waiting");
  }
  pendingByCode_[code]++;
  auto slot = std::make_shared<Slot>(self_, code, from);

  std::string sid = RandHex(16);
  auto pending = std::make_shared<Pending>(ex_);
  pending_.emplace(sid, pending);
  if (fw_ != nullptr) {
    // The host's session socket may reach any node: tell them where this session waits. Without
    // Redis the session still works when the socket comes here.
    auto self = self_;
    auto noted = co_await fw_->NoteSession(sid, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(
                                                                     opts_.sessionWait).count()) + 5);
    if (*self == nullptr) co_return;
    if (!noted.has_value()) {
      Logf("session %s: not noted for other nodes: %s", shortSid(sid).c_str(), noted.error().text().c_str());
    }
  }
  {
    auto self = self_;
    Status sent = Ok();
    if (link) {
      sent = co_await announce(*link, IncomingMessage(sid, from, opts_.privacy.ForHost(code)));
    } else {
      NodeBus::Incoming in{sid, code, from};
      sent = co_await bus_->SendIncoming(remoteNode, std::move(in));
    }
    if (*self == nullptr) co_return;
    if (!sent.has_value()) {
      pending_.erase(sid);
      if (link) {
        Logf("host %s unreachable: %s", code.c_str(), sent.error().text().c_str());
        co_return co_await refuse(viewer, code, from, "conn.hostUnreachable");
      }
      co_return co_await refuse(viewer, code, from, "conn.hostUnreachable", sent.error().text().c_str());
    }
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
  Logf("session %s relaying (host %s, viewer %s)", shortSid(sid).c_str(), codeTag(code).c_str(), from.c_str());
  uint64_t bytes = 0;
  RelayTap tap;
  tap.onBytes = [this, &bytes](size_t n) {
    bytes += n;
    metrics_.bytesRelayed += n;
  };
  bool badCode = false;
  tap.onBadCode = [this, from, code, &badCode] {
    badCode = true;
    recordFailure(from, code, GuessLimiter::CodeKind::kRegistered);
  };
  tap.onHandshakeDone = [slot] { slot->Release(); };
  // A viewer the host let in may use that computer's case history for a while (see SessionPairs).
  std::optional<std::string> viewerKey;
  if (req.fingerprint) {
    if (auto raw = Base64UrlDecode(*req.fingerprint)) {
      auto key = FingerprintKey(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
      if (key.has_value()) viewerKey = std::move(*key);
    }
  }
  auto hostKey = registry_.FpKey(code);
  if (viewerKey && hostKey) {
    tap.onHandshakePassed = [this, code, viewerKey = std::move(*viewerKey), hostKey = std::move(*hostKey)] {
      pairs_.Add(viewerKey, code, hostKey, now_());
    };
  }
  // A viewer that leaves before the handshake is over made the host dial and start an Argon2id for
  // nothing: count it as a failed try, so that connecting and dropping in a loop meets the same limits
  // as guessing.
  tap.onEnd = [this, slot, from, code, &badCode, sid](bool viewerEnded) {
    // A handshake cut for time is counted as the viewer's too: a host answers within its own deadlines.
    if (!(viewerEnded || slot->cut) || !slot->held || badCode) return;
    Logf("session %s: viewer left during the handshake", shortSid(sid).c_str());
    recordFailure(from, code, GuessLimiter::CodeKind::kRegistered);
  };
  // A handshake that drags on holds its slot: cut it.
  asio::steady_timer handshakeTimer(ex_, opts_.caps.handshakeWait);
  handshakeTimer.async_wait([slot, viewer, host, sid](boost::system::error_code ec) {
    if (ec || !slot->held) return;
    Logf("session %s: handshake not finished in time", shortSid(sid).c_str());
    slot->cut = true;
    viewer->Close(kClosePolicy);
    host->Close(kClosePolicy);
  });
  std::string why = co_await RunRelay(viewer, host, std::move(tap));
  handshakeTimer.cancel();
  slot->Release();
  metrics_.sessionsRelaying--;
  Logf("session %s ended: %s (%llu bytes)", shortSid(sid).c_str(), why.c_str(),
       static_cast<unsigned long long>(bytes));
}

void Hub::applyShare() {
  // While the shared limits are away each node holds its part of the cluster's budget, so that an
  // attacker spread over the nodes gets no more than from one.
  const int share = dir_ != nullptr && shared_ != nullptr && !dir_->Healthy() ? dir_->NodesSeen() : 1;
  if (share == limiter_.share()) return;
  if (share > 1) {
    Logf("guessing limits at 1/%d of the cluster's while redis is away", share);
  } else {
    Logf("guessing limits shared again");
  }
  limiter_.SetShare(share);
}

void Hub::recordFailure(const std::string& from, const std::string& code, GuessLimiter::CodeKind kind) {
  applyShare();
  auto before = limiter_.lockdowns();
  limiter_.RecordFailure(from, code, now_(), kind);
  if (shared_ != nullptr) shared_->RecordFailure(from, code, kind);
  if (limiter_.lockdowns() != before) {
    metrics_.guessLockdowns++;
    Logf("failed connects over the server-wide budget: lockdown");
  }
}

bool Hub::handOver(const std::string& sid, ServerConnPtr& conn) {
  auto it = pending_.find(sid);
  if (it == pending_.end() || it->second->taken) return false;
  it->second->taken = true;
  // The waiting viewer's task owns the socket from here.
  it->second->ch.try_send(boost::system::error_code{}, std::move(conn));
  return true;
}

Task<void> Hub::serveSession(RequestInfo req, ServerConnPtr conn) {
  std::string sid = req.Query("sid").value_or("");
  if (handOver(sid, conn)) co_return;
  if (fw_ != nullptr && !stopped_) {
    // The viewer may wait on another node.
    auto self = self_;
    auto link = co_await fw_->DialFor(sid);
    if (*self == nullptr) co_return;
    if (link.has_value()) co_return co_await forwardSession(std::move(sid), std::move(conn), std::move(*link));
    if (link.error().code() != ErrCode::kNotFound) {
      Logf("session %s: not forwarded: %s", shortSid(sid).c_str(), link.error().text().c_str());
    }
    // The session may have been noted after this socket came (a host quicker than Redis).
    if (handOver(sid, conn)) co_return;
  }
  Logf("session dial for an unknown session %s", shortSid(sid).c_str());
  conn->SetWriteTimeout(opts_.hostWrite);
  (void)co_await conn->WriteText(RelayErrorMessage("unknown session"));
  conn->Close(kClosePolicy);
}

Task<void> Hub::forwardSession(std::string sid, ServerConnPtr host, ServerConnPtr link) {
  for (auto* c : {host.get(), link.get()}) {
    c->SetIdleTimeout(opts_.relayIdle);
    c->SetWriteTimeout(opts_.relayWrite);
  }
  auto* fw = fw_;
  fw->forwardedOut++;
  fw->forwardingNow++;
  Logf("session %s forwarded to the viewer's node", shortSid(sid).c_str());
  uint64_t bytes = 0;
  RelayTap tap;
  tap.onBytes = [this, &bytes](size_t n) {
    bytes += n;
    metrics_.bytesRelayed += n;
  };
  // The programs' own pings end at their nodes: the link is pinged from here, so that a quiet session
  // is not taken for a dead one on either node (the viewer's node hears the pings, this one the pongs).
  auto pinger = std::make_shared<asio::steady_timer>(ex_);
  Spawn(ex_, keepLinkAlive(pinger, link, std::max<Duration>(opts_.relayIdle / 3, std::chrono::milliseconds(100))),
        "node link ping");
  // The link stands in for the viewer: the viewer's node runs the session's own checks.
  auto self = self_;
  std::string why = co_await RunRelay(link, host, std::move(tap));
  pinger->cancel();  // ends the pings (a ping on its way finds the link closed)
  if (*self == nullptr || fw_ != fw) co_return;
  fw->forwardingNow--;
  Logf("forwarded session %s ended: %s (%llu bytes)", shortSid(sid).c_str(), why.c_str(),
       static_cast<unsigned long long>(bytes));
}

Task<void> Hub::keepLinkAlive(std::shared_ptr<asio::steady_timer> timer, std::weak_ptr<ServerConn> link,
                              Duration every) {
  for (;;) {
    timer->expires_after(every);
    auto [ec] = co_await timer->async_wait(kUseAwaitable);
    if (ec) co_return;  // the relay ended
    auto conn = link.lock();
    if (!conn || !conn->IsOpen()) co_return;
    auto sent = co_await conn->Ping();
    if (!sent.has_value()) co_return;
  }
}

Task<void> Hub::serveNodeLink(RequestInfo req, ServerConnPtr conn) {
  std::string sid = req.Query("sid").value_or("");
  conn->SetWriteTimeout(opts_.hostWrite);
  if (fw_ == nullptr ||
      !fw_->LinkValid(sid, req.Query("ts").value_or(""), req.Query("mac").value_or(""))) {
    if (fw_ != nullptr) fw_->linksRefused++;
    Logf("node link from %s refused: bad or stale proof", req.remoteIp.c_str());
    conn->Close(kClosePolicy);
    co_return;
  }
  if (!handOver(sid, conn)) {
    Logf("node link for an unknown session %s", shortSid(sid).c_str());
    (void)co_await conn->WriteText(RelayErrorMessage("unknown session"));
    conn->Close(kClosePolicy);
    co_return;
  }
  fw_->forwardedIn++;
}

}  // namespace corvane::rendezvous
