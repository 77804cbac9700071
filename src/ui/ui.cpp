#include "ui/ui.h"

#include <algorithm>
#include <any>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/json_limits.h"
#include "core/log.h"
#include "core/rand.h"
#include "net/ws_conn.h"
#include "ui/access.h"
#include "ui/commands.h"
#include "ui/peer_owner.h"
#include "ui/security_headers.h"
#include "ui/static_files.h"

namespace corvane {
namespace {

constexpr auto kPageWriteTimeout = std::chrono::seconds(30);
constexpr size_t kAIBodyLimit = 25165824;  // 24 MiB
// What checkView hands serveView in the request's state: the host code a view key was redeemed for.
struct RedeemedCode {
  std::string code;
};

constexpr std::array<std::string_view, 7> kAIKinds = {"status",  "history",   "copilot", "agent",
                                                      "summary", "translate", "selfhelp"};

// Developer builds may keep the token across restarts (HV_UI_TOKEN, 32 lower-case hex digits), so a
// page left open reconnects to the restarted program; every other build makes a fresh one.
std::string newToken() {
  if (IsDevBuild()) {
    std::string fixed = RealGetenv("HV_UI_TOKEN");
    bool valid = fixed.size() == 32 && std::all_of(fixed.begin(), fixed.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                 });
    if (valid) return fixed;
  }
  return RandHex(16);
}

HttpResponse forbidden() {
  return HttpResponse::Text(403, "forbidden\n");
}

// Sends {"t":"status","stage":"error","msg":msg} on a session socket and closes it.
Task<void> sendStatusAndClose(std::shared_ptr<WsConn> ws, std::string msg) {
  nlohmann::ordered_json j;
  j["t"] = "status";
  j["stage"] = "error";
  j["msg"] = msg;
  // The deadline bounds the wait for a page that has stopped reading.
  ws->SetWriteDeadline(Clock::now() + kPageWriteTimeout);
  (void)co_await ws->WriteText(j.dump());
  ws->Close();
}

// The lock is held across the deadline and the write, so two states cannot interleave on the
// socket, and time spent waiting for the lock does not count against the deadline. False tells
// serveMain to stop.
Task<bool> writeState(const std::shared_ptr<WsConn>& ws, AsyncMutex& writeLock, const HostState& st) {
  auto guard = co_await writeLock.Lock();
  ws->SetWriteDeadline(Clock::now() + kPageWriteTimeout);
  auto r = co_await ws->WriteText(st.ToJsonText());
  co_return r.has_value();
}

}  // namespace

// The object must be owned by a shared_ptr: routes takes weak_from_this, and the socket coroutines
// call shared_from_this.
std::shared_ptr<UI> UI::NewUI(std::shared_ptr<HostService> host, std::shared_ptr<Config> cfg, Executor ex) {
  return std::make_shared<UI>(std::move(host), std::move(cfg), std::move(ex));
}

UI::UI(std::shared_ptr<HostService> host, std::shared_ptr<Config> cfg, Executor ex)
    : host_(std::move(host)), cfg_(std::move(cfg)), ex_(ex), token_(newToken()), quit_(Context::Root(ex)) {}

UI::~UI() {
  Stop();
}

Status UI::Start(int port) {
  // Stop leaves server_ set, so a UI that has been stopped cannot be started again. A failed
  // Listen leaves it null, and Start may be retried, for instance with another port.
  if (server_) return Error(ErrCode::kFailedPrecondition, "ui: already started");
  if (port < 0 || port > 65535) return InvalidArgument("listen tcp: invalid port " + std::to_string(port));
  auto server = std::make_unique<HttpServer>(ex_);
  auto addr = server->Listen("127.0.0.1", static_cast<uint16_t>(port));
  if (!addr.has_value()) return addr.error();
  // addr_ has to be known before requests arrive, because the Host and Origin checks compare
  // against it. It comes from Listen and not from the port argument, which may be 0.
  addr_ = *addr;
  server_ = std::move(server);
  routes();
  server_->Start();
  return Ok();
}

void UI::Stop() {
  if (server_) server_->Stop();
}

std::string UI::URL() const {
  return "http://" + addr_ + "/?t=" + token_;
}

std::string UI::LaunchAddress() const {
  // Before a successful Start there is no address to build on, so the result is empty.
  if (addr_.empty()) return {};
  return LaunchURL(addr_, token_, static_cast<long long>(::time(nullptr)));
}

Task<void> UI::WaitQuit() {
  co_await quit_->Wait();
}

bool UI::QuitRequested() const {
  return quit_->Done();
}

void UI::requestQuit() {
  LogLine("quit requested from UI");
  quit_->Cancel();  // only the first call changes anything
}

bool UI::peerIsOwnUser(const HttpRequest& req) const {
  size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) return false;
  int port = std::atoi(addr_.c_str() + colon + 1);
  return LoopbackPeerIsOwnUser(req.remoteIp, req.remotePort, addr_.substr(0, colon), static_cast<uint16_t>(port));
}

bool UI::guard(const HttpRequest& req) const {
  return RequestAllowed(req, addr_, token_);
}

bool UI::sameOrigin(const HttpRequest& req) const {
  return OriginAllowed(req, addr_);
}

void UI::routes() {
  // Handlers hold the UI weakly: the UI owns the server, and the server its handlers.
  std::weak_ptr<UI> weak = weak_from_this();
  auto bind = [weak](Task<HttpResponse> (UI::*fn)(HttpRequest&)) -> HttpHandler {
    return [weak, fn](HttpRequest& req) -> Task<HttpResponse> {
      auto self = weak.lock();
      if (!self) co_return HttpResponse::Text(503, "shutting down\n");
      HttpResponse res = co_await ((*self).*fn)(req);
      // Every answer: the pages' addresses hold the token, and their API answers are theirs.
      SetPageSecurityHeaders(res, self->addr_);
      co_return res;
    };
  };
  server_->HandleFallback(bind(&UI::handleStatic), RouteOptions{.bodyLimit = 64 * 1024});
  server_->Handle("/launch", bind(&UI::handleLaunch), RouteOptions{.bodyLimit = 1024});
  server_->Handle("/api/prepare", bind(&UI::handlePrepare), RouteOptions{.bodyLimit = kPrepareBodyLimit});
  server_->Handle("/api/ai", bind(&UI::handleAI), RouteOptions{.bodyLimit = kAIBodyLimit});
  server_->Handle("/api/screenshot", bind(&UI::handleScreenshot), RouteOptions{.bodyLimit = 64 * 1024});

  UpgradeOptions upgrade;
  upgrade.checkOrigin = [weak](const HttpRequest& req) {
    auto self = weak.lock();
    return self && self->sameOrigin(req);
  };
  upgrade.readBufferBytes = 64 * 1024;
  upgrade.writeBufferBytes = 256 * 1024;

  server_->HandleWebSocket(
      "/ws/main",
      [weak](HttpRequest& req) -> std::optional<HttpResponse> {
        auto self = weak.lock();
        if (!self || !self->guard(req)) return forbidden();
        return std::nullopt;
      },
      [weak](HttpRequest, std::shared_ptr<WsConn> ws) -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->serveMain(std::move(ws));
      },
      upgrade);

  server_->HandleWebSocket(
      "/ws/view",
      [weak](HttpRequest& req) -> std::optional<HttpResponse> {
        auto self = weak.lock();
        if (!self) return forbidden();
        return self->checkView(req);
      },
      [weak](HttpRequest req, std::shared_ptr<WsConn> ws) -> Task<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->serveView(std::move(req), std::move(ws));
      },
      upgrade);
}

Task<HttpResponse> UI::handleStatic(HttpRequest& req) {
  auto host = req.Header("Host");
  // Only Host is compared here. The token is not asked for, unlike on the /api routes and the two
  // sockets.
  if (addr_.empty() || !host || *host != addr_) co_return forbidden();
  co_return ServeWebFile(req);
}

// Redeems a launch address: a redirect to the tokenised address, once. Nothing here needs the token
// itself, only the exact Host (so another site's page cannot use it through a rebound name) and a
// client socket owned by this program's user: the address was on a browser's command line, which
// every local user can read, so a request from anyone else is refused without spending the code.
Task<HttpResponse> UI::handleLaunch(HttpRequest& req) {
  auto host = req.Header("Host");
  if (addr_.empty() || !host || *host != addr_ || req.method != "GET") co_return forbidden();
  if (!peerIsOwnUser(req)) co_return forbidden();
  std::string code = req.Query("l").value_or("");
  if (!launches_.Redeem(code, token_, static_cast<long long>(::time(nullptr)))) {
    co_return HttpResponse::Text(403, "This Corvane link has expired or was already used. Start Corvane again to open it.\n");
  }
  HttpResponse r;
  r.status = 303;
  r.SetHeader("Location", "/?t=" + token_);
  r.SetHeader("Cache-Control", "no-store");
  co_return r;
}

Task<HttpResponse> UI::handlePrepare(HttpRequest& req) {
  if (req.method != "POST" || !guard(req)) co_return forbidden();
  if (req.bodyTooLarge) co_return HttpResponse::Text(400, "bad request\n");
  auto code = ParsePrepareBody(req.body);
  if (!code.has_value()) co_return HttpResponse::Text(400, code.error().text() + "\n");
  std::string key = prepared_.Prepare(*code);
  nlohmann::ordered_json j;
  // The page gets the code back as bare digits, whatever separators it sent.
  j["id"] = *code;
  j["k"] = key;
  co_return HttpResponse::Json(200, j);
}

Task<HttpResponse> UI::handleAI(HttpRequest& req) {
  if (req.method != "POST" || !guard(req)) co_return forbidden();
  std::string kind = req.Query("kind").value_or("");
  // The kind is matched against the fixed list before it is handed to the relay, so an unknown one
  // ends here with 400.
  if (std::find(kAIKinds.begin(), kAIKinds.end(), kind) == kAIKinds.end()) {
    co_return HttpResponse::Text(400, "unknown\n");
  }
  if (req.bodyTooLarge) co_return HttpResponse::Text(400, "bad request\n");
  // The nesting is bounded before a document is built (a page's body may be 24 MiB of brackets).
  auto peek = PeekJson(JsonBytes(req.body));
  if (!peek.ok || !peek.object) co_return HttpResponse::Text(400, "bad request\n");
  auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) co_return HttpResponse::Text(400, "bad request\n");
  // relayAI is a callback set from outside; while it is empty the page gets a JSON code it can
  // tell apart from a relay failure.
  if (!relayAI) co_return HttpResponse::Json(503, nlohmann::json{{"code", "ai.off"}});
  co_return co_await relayAI(std::move(kind), req.Query("op").value_or(""), std::move(body));
}

Task<HttpResponse> UI::handleScreenshot(HttpRequest& req) {
  if (!guard(req)) co_return forbidden();
  if (!screenshot) co_return HttpResponse::Text(500, "screenshot: not available\n");
  auto image = co_await screenshot();
  if (!image.has_value()) co_return HttpResponse::Text(500, image.error().text() + "\n");
  co_return HttpResponse::Json(200, nlohmann::json{{"image", *image}});
}

std::optional<HttpResponse> UI::checkView(HttpRequest& req) {
  // A request that fails guard returns before the key is looked up, so the key remains usable.
  if (!guard(req)) return forbidden();
  // The key is used up here, before the upgrade, whether or not the upgrade then succeeds.
  auto code = prepared_.Redeem(req.Query("k").value_or(""));
  // An unknown key still gets its upgrade, with req.state left empty. Page scripts cannot read the
  // answer to a refused upgrade, so serveView reports the expired link over the socket instead.
  if (code) req.state = RedeemedCode{std::move(*code)};
  return std::nullopt;
}

Task<void> UI::serveView(HttpRequest req, std::shared_ptr<WsConn> ws) {
  // The pointer form of any_cast gives null for an empty state instead of throwing. The result
  // points into req, which this coroutine owns, so it stays valid while the viewer runs.
  const auto* code = std::any_cast<RedeemedCode>(&req.state);
  if (code == nullptr) {
    co_await sendStatusAndClose(ws, "@conn.linkExpired");
    co_return;
  }
  if (!runViewer) {
    co_await sendStatusAndClose(ws, "@conn.failed");
    co_return;
  }
  std::string server = cfg_->Server();
  co_await runViewer(ws, std::move(server), code->code, cfg_);
  ws->Close();
}

Task<void> UI::serveMain(std::shared_ptr<WsConn> ws) {
  // Keeps the UI, and with it host_ and ex_, alive for as long as this coroutine is suspended.
  auto self = shared_from_this();
  // Subscribing comes before the first State call, so a change between the two is queued and not
  // missed.
  auto [queue, unsubscribe] = host_->Subscribe();
  // Unsubscribing in a destructor covers the early end after a failed first write as well as an
  // exception.
  struct Unsubscribe {
    std::function<void()> fn;
    ~Unsubscribe() {
      if (fn) fn();
    }
  } unsubscribeOnExit{unsubscribe};

  AsyncMutex writeLock(ex_);
  // Shared because the reader runs as its own task and may notify after this coroutine has
  // returned.
  auto readerDone = std::make_shared<Signal>(ex_);
  if (co_await writeState(ws, writeLock, host_->State())) {
    Spawn(ex_, readCommands(ws, readerDone), "ui main-socket reader");
    for (;;) {
      // Waits for whichever comes first and cancels the other. Index 0 is a state from the queue,
      // index 1 the reader's signal.
      auto next = co_await (queue->async_receive(kUseAwaitable) || readerDone->Wait());
      if (next.index() != 0) break;  // the reader ended: the page closed or sent garbage
      auto& [ec, state] = std::get<0>(next);
      if (ec) break;
      if (!co_await writeState(ws, writeLock, state)) break;
    }
  }
  ws->Close();  // also ends the reader when the loop ended on a failed write
}

Task<void> UI::readCommands(std::shared_ptr<WsConn> ws, std::shared_ptr<Signal> done) {
  auto self = shared_from_this();
  for (;;) {
    auto msg = co_await ws->ReadMessage();
    if (!msg.has_value()) break;
    auto cmd = ParseUiCommand(AsText(msg->data));
    if (!cmd.has_value()) break;
    const UiCommand& c = *cmd;
    if (c.t == "chat") {
      host_->SendChat(c.sid, c.text);
    } else if (c.t == "kick") {
      host_->Kick(c.sid);
    } else if (c.t == "codesDiffer") {
      host_->CodesDiffer(c.sid);
    } else if (c.t == "quit") {
      requestQuit();
    } else if (c.t == "alert") {
      host_->AlertAction(c.id, c.action);
    } else if (c.t == "answer") {
      host_->Answer(c.rid, c.allow);
    } else if (c.t == "update") {
      host_->InstallUpdate();
    } else if (c.t == "openurl") {
      // Without a web site the page shows no links; a command sent anyway opens nothing.
      if (std::string site = SiteURL(); !site.empty() && ProcessHooks().openURL) ProcessHooks().openURL(site);
    } else if (c.t == "options") {
      host_->SetOptions(c.requireAccept, c.disableP2P);
    } else if (c.t == "newcode") {
      host_->NewCode();
    } else if (c.t == "setlang") {
      host_->SetLang(c.lang);
    }
    // Any other command name is ignored.
  }
  ws->Close();
  done->Notify();
}

}  // namespace corvane
