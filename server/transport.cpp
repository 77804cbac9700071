// The transport on the program's HTTP server: routes from the Router, connection caps as the server's
// admission, and upgraded WebSockets handed to the router as ServerConns read piece by piece.
#include "server/transport.h"

#include <unordered_set>

#include "core/log.h"
#include "net/http_server.h"
#include "net/ws_conn.h"

namespace corvane::rendezvous {
namespace {

class SocketConn;

// What the routes, the admission and every socket share; outlives the Transport while a connection
// still holds it.
struct Shared {
  // opts is declared before caps, so caps is built from the stored options; o has been moved from
  // by then.
  Shared(TransportOptions o, Router& r) : opts(std::move(o)), router(r), caps(opts.caps) {}
  TransportOptions opts;
  Router& router;
  SocketCaps caps;
  std::unordered_set<SocketConn*> live;  // upgraded sockets, for Stop
  bool stopped = false;
};

// A socket's place in the caps, given back when its connection ends.
struct CapsTicket {
  CapsTicket(std::shared_ptr<Shared> s, std::string i, SocketCaps::Verdict v, bool counted)
      : sh(std::move(s)), ip(std::move(i)), verdict(v), countAddress(counted) {}
  // Release gets the same ip and countAddress that Open was called with, and the verdict it
  // returned, so the two calls match. Copying is deleted because a second ticket would give the
  // same place back twice.
  ~CapsTicket() { sh->caps.Release(ip, verdict, countAddress); }
  CapsTicket(const CapsTicket&) = delete;
  CapsTicket& operator=(const CapsTicket&) = delete;
  std::shared_ptr<Shared> sh;
  std::string ip;
  SocketCaps::Verdict verdict;
  bool countAddress;
};

// A WebSocket as the hub and the relay use it: an upgraded connection (counted in sh's live set, which
// the server's shutdown closes) or one this server dialed (sh null).
class SocketConn final : public ServerConn {
 public:
  SocketConn(std::shared_ptr<WsConn> ws, std::shared_ptr<Shared> sh) : ws_(std::move(ws)), sh_(std::move(sh)) {
    if (sh_) sh_->live.insert(this);
  }
  ~SocketConn() override {
    if (sh_) sh_->live.erase(this);
  }

  Task<Result<Chunk>> ReadSome(std::span<uint8_t> buf) override { return ws_->ReadSome(buf); }
  Task<Status> WriteSome(bool text, bool fin, std::span<const uint8_t> data) override {
    return ws_->WriteSome(text, fin, data);
  }
  Task<Status> Ping() override { return ws_->PingBesidePieces(); }
  void SetReadLimit(size_t bytes) override { ws_->SetReadLimit(bytes); }
  void SetIdleTimeout(Duration d) override { ws_->SetIdleTimeout(d); }
  void SetWriteTimeout(Duration d) override { ws_->SetWriteTimeout(d); }
  void Close(uint16_t code) override { ws_->CloseWith(code); }
  bool IsOpen() const override { return ws_->IsOpen(); }
  uint16_t PeerCloseCode() const override { return ws_->PeerCloseCode(); }

 private:
  std::shared_ptr<WsConn> ws_;
  std::shared_ptr<Shared> sh_;
};

RequestInfo requestInfo(const HttpRequest& r) {
  RequestInfo info;
  info.method = r.method;
  info.path = r.path;
  info.query = r.query;
  info.remoteIp = r.remoteIp;
  info.forwardedFor = r.JoinedHeader("X-Forwarded-For", ",");
  info.fingerprint = r.Header("X-HV-FP");
  info.hostCode = r.Header("X-HV-Code");
  info.hostToken = r.Header("X-HV-Host-Token");
  info.upgrade = r.upgrade;
  return info;
}

HttpResponse response(HttpReply r) {
  HttpResponse out;
  out.status = r.status;
  out.headers.emplace_back("Content-Type", std::move(r.contentType));
  out.body = std::move(r.body);
  return out;
}

// Turns the caps' verdict on a new connection into an Admission. kDrop gets no ticket and so no
// Release; the other verdicts, refusals included, get a ticket that holds their place until it is
// let go.
Admission admit(const std::shared_ptr<Shared>& sh, const std::string& ip) {
  Admission a;
  // An address in opts.proxies can stand for many clients, so it is not counted against the
  // per-address caps.
  const bool countAddress = !sh->opts.proxies.Contains(ip);
  const auto verdict = sh->caps.Open(ip, countAddress);
  if (verdict != SocketCaps::Verdict::kServe && sh->opts.onRefused) sh->opts.onRefused(verdict);
  if (verdict == SocketCaps::Verdict::kDrop) {
    a.drop = true;
    return a;
  }
  a.ticket = std::make_shared<CapsTicket>(sh, ip, verdict, countAddress);
  if (verdict == SocketCaps::Verdict::kBusy) {
    a.refusal = response(HttpReply{503, "text/plain; charset=utf-8", "server busy, try again later\n"});
  } else if (verdict == SocketCaps::Verdict::kTooMany) {
    a.refusal = response(HttpReply{429, "text/plain; charset=utf-8", "too many connections from your address\n"});
  }
  return a;
}

}  // namespace

Task<Result<ServerConnPtr>> DialSocket(std::string url, Duration timeout, size_t readLimit, std::string caFile) {
  DialOptions o;
  o.proxy = std::string();
  o.caFile = std::move(caFile);
  o.handshakeTimeout = timeout;
  o.readLimit = readLimit;
  auto ws = co_await WsConn::Dial(std::move(url), std::move(o));
  if (!ws.has_value()) co_return ws.error();
  (*ws)->SetReadLimit(readLimit);
  co_return std::make_shared<SocketConn>(std::move(*ws), nullptr);
}

struct Transport::Impl {
  std::shared_ptr<Shared> sh;
  std::unique_ptr<HttpServer> http;
  uint16_t port = 0;
  bool tls = false;
};

Result<std::unique_ptr<Transport>> Transport::Listen(Executor ex, TransportOptions opts, Router& router) {
  auto impl = std::make_shared<Impl>();
  auto sh = std::make_shared<Shared>(std::move(opts), router);
  impl->sh = sh;
  const TransportOptions& o = sh->opts;

  HttpServer::Options ho;
  ho.readHeaderTimeout = o.requestTimeout;
  ho.keepAliveTimeout = o.keepAliveIdle;
  ho.bodyTimeout = o.bodyTimeout;
  ho.writeTimeout = o.requestTimeout;
  ho.headerLimit = 16 * 1024;
  ho.responseHeaders = {{"Server", "corvane-rendezvous"}, {"Cache-Control", "no-store"}};
  ho.refuseTimeout = o.refuseTimeout;
  ho.admit = [weak = std::weak_ptr<Shared>(sh)](const std::string& ip) {
    auto s = weak.lock();
    return s ? admit(s, ip) : Admission{true, std::nullopt, nullptr};
  };
  impl->http = std::make_unique<HttpServer>(ex, std::move(ho));

  if (!o.certFile.empty()) {
    auto st = impl->http->UseTls(o.certFile, o.keyFile);
    if (!st.has_value()) return st.error().wrap("--cert " + o.certFile + " --key " + o.keyFile);
    impl->tls = true;
  }

  // Plain requests, with a body where the router wants one.
  RouteOptions ro;
  ro.bodyLimitFor = [&router](const HttpRequest& req) { return router.BodyLimit(requestInfo(req)); };
  impl->http->HandleFallback(
      [&router](HttpRequest& req) -> Task<HttpResponse> {
        RequestInfo info = requestInfo(req);
        if (router.BodyLimit(info) == 0) co_return response(router.HandleHttp(info));
        Result<std::string> body = req.bodyTooLarge
                                       ? Result<std::string>(Error(ErrCode::kResourceExhausted, "request body too large"))
                                       : Result<std::string>(std::move(req.body));
        auto answer = router.HandleBody(std::move(info), std::move(body));
        co_return response(co_await std::move(answer));
      },
      ro);

  // Socket paths: the router admits the upgrade (a request that is no upgrade gets its plain answer),
  // and the request as read travels to the socket handler in the request's state.
  UpgradeOptions uo;
  uo.checkOrigin = [](const HttpRequest&) { return true; };  // hosts and viewers are programs, not pages
  uo.readLimit = o.readLimit;
  uo.closeOnReturn = false;  // the router owns the socket (a host's session socket goes to its viewer)
  for (const auto& path : router.SocketPaths()) {
    impl->http->HandleWebSocket(
        path,
        [&router](HttpRequest& req) -> std::optional<HttpResponse> {
          RequestInfo info = requestInfo(req);
          if (!req.upgrade) return response(router.HandleHttp(info));
          if (auto refusal = router.Admit(info)) return response(std::move(*refusal));
          req.state = std::move(info);
          return std::nullopt;
        },
        // Not a coroutine itself: the request (headers and all) is dropped once the router's task has
        // taken what it needs, instead of living in a frame as long as the socket.
        [&router, weak = std::weak_ptr<Shared>(sh)](HttpRequest req, std::shared_ptr<WsConn> ws) -> Task<void> {
          auto s = weak.lock();
          auto* info = std::any_cast<RequestInfo>(&req.state);
          if (!s || s->stopped || info == nullptr) return []() -> Task<void> { co_return; }();
          auto conn = std::make_shared<SocketConn>(std::move(ws), s);
          return router.HandleSocket(std::move(*info), std::move(conn));
        },
        uo);
  }

  auto addr = impl->http->Listen(o.host, o.port);
  if (!addr.has_value()) return addr.error();
  impl->port = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

Transport::~Transport() { Stop(); }

std::string Transport::Address() const { return impl_->http->Addr(); }
uint16_t Transport::Port() const { return impl_->port; }
bool Transport::Tls() const { return impl_->tls; }
void Transport::Start() { impl_->http->Start(); }

// Takes effect once: a later call, such as the destructor's after an explicit Stop, returns early.
// stopped is set before the rest so that socket handlers beginning during the shutdown make no new
// SocketConn.
void Transport::Stop() {
  auto& sh = *impl_->sh;
  if (sh.stopped) return;
  sh.stopped = true;
  impl_->http->Stop();
  // A copy is walked because a SocketConn that is destroyed erases itself from live, which could
  // invalidate an iterator into the set.
  std::vector<SocketConn*> all(sh.live.begin(), sh.live.end());
  for (auto* c : all) c->Close(kCloseGoingAway);
}

// Upgraded sockets are counted through live and added to the HTTP server's own count.
size_t Transport::OpenConnections() const { return impl_->http->OpenConnections() + impl_->sh->live.size(); }

}  // namespace corvane::rendezvous
