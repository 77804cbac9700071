#include "app/viewer.h"

#include <cmath>

#include "app/session_msg.h"
#include "core/frame_trace.h"
#include "core/json_limits.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/msg_kind.h"
#include "core/strings.h"
#include "net/internal/net_error.h"
#include "net/ws_conn.h"
#include "p2p/endpoint.h"
#include "proto/handshake.h"
#include "proto/security_code.h"

namespace corvane {

using namespace std::chrono_literals;

namespace {

// Borrows the string's memory, so the string must live until the awaited write is done; callers
// keep it in a named local.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Status and mode messages for the page. Built by plain functions
// (g++ 12 coroutine temporaries: see core/async.h).
nlohmann::ordered_json statusMsg(const std::string& stage, const std::string& msg) {
  nlohmann::ordered_json j;
  j["t"] = "status";
  j["stage"] = stage;
  j["msg"] = msg;
  return j;
}
// The status that ends a session that had been up, with why.
nlohmann::ordered_json closedMsg(const std::string& why) {
  nlohmann::ordered_json j = statusMsg("closed", "@conn.closed");
  if (!why.empty()) j["why"] = why;
  return j;
}
// Answers while reconnecting that cannot change on a later attempt, with what the page is told.
std::string finalWhy(const std::string& key) {
  if (key == "@conn.hostClosed") return "@end.hostClosed";
  if (key == "@conn.denied") return "@end.declined";
  return key;
}
// The session's round-trip time from ping and pong; on the direct link also QUIC's loss figure.
nlohmann::ordered_json rttMsg(long long ms, MsgConn& link) {
  nlohmann::ordered_json j;
  j["t"] = "rtt";
  j["ms"] = ms;
  if (auto* direct = dynamic_cast<p2p::Conn*>(&link)) {
    auto st = direct->Stats();
    j["loss"] = st.sent ? std::round(1000.0 * static_cast<double>(st.lost) / static_cast<double>(st.sent)) / 10.0 : 0.0;
  }
  return j;
}
nlohmann::ordered_json modeMsg(const std::string& mode, const std::string& why) {
  nlohmann::ordered_json j;
  j["t"] = "mode";
  j["mode"] = mode;
  if (!why.empty()) j["why"] = why;  // relay only: the catalogue key of the reason
  return j;
}

// The text of a "clip" message; nullopt when it has none.
std::optional<std::string> clipText(std::span<const uint8_t> body) {
  auto j = ParseBoundedJson(body, SessionJsonLimit);
  if (j.is_discarded()) return std::nullopt;
  // find gives end() on a JSON value that is not an object, so an array or a number yields nullopt
  // too.
  auto it = j.find("text");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The page is told when this computer's clipboard cannot be used, and when it can again.
nlohmann::ordered_json clipStateMsg(bool ok) {
  sess::ClipState m;
  m.ok = ok;
  nlohmann::ordered_json j = sess::ToJson(m);
  j["side"] = "viewer";
  return j;
}

Task<void> tellClipState(std::shared_ptr<ViewerBridge> b, bool ok) {
  const nlohmann::ordered_json msg = clipStateMsg(ok);
  co_await b->uiText(msg);
}

nlohmann::ordered_json securityCodeMsg(const std::string& code) {
  nlohmann::ordered_json j;
  j["t"] = "securityCode";
  j["code"] = code;
  return j;
}

nlohmann::ordered_json aliveMsg() {
  nlohmann::ordered_json j;
  j["t"] = "alive";
  return j;
}

std::string pingText() { return sess::ToJson(sess::Ping{}).dump(); }

nlohmann::ordered_json clippedMsg() {
  nlohmann::ordered_json j;
  j["t"] = "clipped";
  return j;
}

// The viewer's clipboard text goes to the current link. Between links (or on a link that is failing)
// the text is dropped with a log line and polling goes on, so that sync works again once the bridge
// has reconnected.
Task<Status> sendViewerClip(std::weak_ptr<ViewerBridge> weak, std::string text) {
  // The bridge owns the clipboard sync and the sync is given this function, so a strong pointer
  // here could keep both alive for good.
  auto b = weak.lock();
  if (!b) co_return Ok();
  std::string body = ClipMessage(text);
  Status st = co_await b->send(kKindJSON, bytesOf(body));
  if (!st.has_value()) Logf("clipboard (viewer): text not sent: %s", st.error().text().c_str());
  co_return Ok();
}

// The host (or the relay) closed the link with WebSocket close code 1000.
bool normalClosure(const Error& e) { return netinternal::CloseCodeOf(e) == 1000; }

// The frame a picture message closes, for the frame trace: the sequence number of a frame end or
// an H.264 frame (after its flags byte), else 0.
uint32_t tracedSeq(std::span<const uint8_t> m) {
  auto be32 = [&](size_t at) {
    return m.size() < at + 4 ? 0u
                             : uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 | m[at + 3];
  };
  if (m.empty()) return 0;
  if (m[0] == kKindFrameEnd) return be32(1);
  if (m[0] == kKindH264) return be32(2);
  return 0;
}

}  // namespace

// Members are initialised in declaration order: uiMu_ takes the executor from ctx before ctx_
// moves it away. Declaring ctx_ ahead of uiMu_ would leave a null pointer to call.
ViewerBridge::ViewerBridge(std::shared_ptr<MsgConn> ui, ContextPtr ctx, ViewerOptions opts)
    : ui_(std::move(ui)), uiMu_(ctx->executor()), ctx_(std::move(ctx)), opts_(std::move(opts)) {}

std::pair<std::shared_ptr<Secure>, ContextPtr> ViewerBridge::cur() {
  std::lock_guard<std::mutex> lock(secMu_);
  return {sec_, connCtx_};
}

Task<Status> ViewerBridge::send(uint8_t kind, std::span<const uint8_t> body) {
  // The copied pointer keeps the link object alive during the send, even if connectOnce withdraws
  // it meanwhile.
  auto [sec, cctx] = cur();
  if (!sec) co_return Error(ErrCode::kUnavailable, "not connected");
  co_return co_await sec->Send(kind, body);
}

Task<Status> ViewerBridge::uiRaw(std::span<const uint8_t> textBytes) {
  auto g = co_await uiMu_.Lock();
  // Set after the lock is held, so time spent queueing behind another page write does not count
  // against this one.
  ui_->SetWriteDeadline(Clock::now() + opts_.pageWrite);
  co_return co_await ui_->WriteMessage(MsgType::kText, textBytes);
}

Task<void> ViewerBridge::uiText(const nlohmann::ordered_json& v) {
  auto text = JsonText(v);
  if (!text.has_value()) {
    Logf("page message not sent: %s", text.error().text().c_str());
    co_return;
  }
  (void)co_await uiRaw(bytesOf(*text));
}

Task<Status> ViewerBridge::uiBinary(std::span<const uint8_t> plain) {
  auto g = co_await uiMu_.Lock();
  ui_->SetWriteDeadline(Clock::now() + opts_.pageWrite);
  co_return co_await ui_->WriteMessage(MsgType::kBinary, plain);
}

Task<void> ViewerBridge::status(std::string stage, std::string msg) {
  if (quiet.load() && stage == "error") {
    Logf("reconnect attempt: %s", msg.c_str());
    co_return;
  }
  co_await uiText(statusMsg(stage, msg));
}

Task<Status> ViewerBridge::fromHost(std::shared_ptr<Secure> sec) {
  FrameTrace* const trace = FrameTrace::Get();
  while (true) {
    sec->Conn().SetReadDeadline(Clock::now() + opts_.hostSilence);
    // The plaintext with its kind byte: picture messages go to the page in this very buffer.
    auto m = co_await sec->RecvPlain();
    if (!m.has_value()) co_return m.error();
    const Clock::time_point gotAt = trace ? Clock::now() : Clock::time_point{};
    const uint8_t kind = (*m)[0];
    const std::span<const uint8_t> payload = std::span<const uint8_t>(*m).subspan(1);
    if (kind == kKindJSON) {
      JsonPeek peek = PeekJson(payload);
      const std::string& t = peek.type;
      // Passed to the page as it came (the type is read without building the document), but only within
      // the size and depth limits of the session's messages: the page would parse it whole.
      if (payload.size() > ForwardJsonLimit(t) || peek.tooDeep) {
        Logf("host message of %zu bytes dropped: %s", payload.size(),
             peek.tooDeep ? "nested too deeply" : "over the limit for its type");
        continue;
      }
      if (t == "bye") {
        stopRe.store(true);
        endWhy = "@end.hostEnded";
        continue;
      }
      if (t == "clip") {
        // Applied to this computer's clipboard; the page only hears that it happened.
        auto text = clipText(payload);
        bool applied = false;
        if (text && clip) applied = co_await clip->apply(std::move(*text));
        if (applied) co_await uiText(clippedMsg());
        continue;
      }
      if (t == "fx") {
        co_await fileFromHost(kind, Bytes(payload.begin(), payload.end()));
        continue;
      }
      // The page's security code is this program's own: one the host (or someone in its place) sends
      // would show the person whatever code he likes.
      if (t == "securityCode") continue;
      if (t == "pong") {
        if (probing.exchange(false)) {
          const nlohmann::ordered_json alive = aliveMsg();
          co_await uiText(alive);
        }
        int64_t sent = pingAt_->exchange(0);
        if (sent > 0) {
          int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
          const nlohmann::ordered_json rtt = rttMsg((now - sent) / 1000000, sec->Conn());
          co_await uiText(rtt);
        }
        continue;
      }
      CO_RETURN_IF_ERROR(co_await uiRaw(payload));
      continue;
    }
    if (kind == kKindFileData) {
      m->erase(m->begin());
      co_await fileFromHost(kind, std::move(*m));
      continue;
    }
    CO_RETURN_IF_ERROR(co_await uiBinary(*m));
    if (trace) {
      if (const uint32_t seq = tracedSeq(*m)) {
        trace->Mark(seq, "bridge-in", gotAt);
        trace->Mark(seq, "bridge-out", Clock::now());
      }
    }
  }
}

Task<void> ViewerBridge::fromUI() {
  auto self = shared_from_this();
  while (true) {
    auto m = co_await WithContext<Message>(ctx_, ui_->ReadMessage());
    if (!m.has_value()) {
      ctx_->Cancel();
      co_return;
    }
    auto j = ParseBoundedJson(m->data, SessionJsonLimit);
    if (j.is_discarded()) continue;
    std::string t;
    if (auto it = j.find("t"); it != j.end() && it->is_string()) t = it->get<std::string>();
    if (t == "disconnect") {
      ctx_->Cancel();
      co_return;
    }
    if (t == "codesDiffer") {
      Logf("viewer: the user reported that the security codes differ; ending the session");
      stopRe.store(true);
      ctx_->Cancel();
      co_return;
    }
    if (t == "probe") {
      // The page saw no picture for a while: a ping to the host, whose pong tells the page the link
      // still carries (a screen that merely stopped changing sends nothing).
      probing.store(true);
      const std::string ping = pingText();
      (void)co_await send(kKindJSON, bytesOf(ping));
      continue;
    }
    if (t == "clipboard" && clip) {
      auto on = j.find("on");
      clip->enabled.store(on != j.end() && on->is_boolean() && on->get<bool>());
    }
    if (t == "lls" || t == "upload" || t == "download" || t == "cancel") {
      co_await fileFromUI(t, j);
      continue;
    }
    (void)co_await send(kKindJSON, m->data);  // dropped between links
  }
}

Task<void> ViewerBridge::showSecurityCode(SecurityCodeSeed seed, ContextPtr link) {
  auto self = shared_from_this();
  auto task = ComputeSecurityCode(std::move(seed));
  auto code = co_await std::move(task);
  if (link->Done()) co_return;
  if (!code.has_value()) {
    Logf("viewer: no security code: %s", code.error().text().c_str());
    co_return;
  }
  co_await uiText(securityCodeMsg(*code));
}

std::string friendlyDialErr(const Error& e) {
  Logf("connect: %s", e.text().c_str());
  return "@conn.failed";
}

Task<bool> ViewerBridge::connectOnce(std::string server, std::string code, std::shared_ptr<Config> cfg) {
  auto self = shared_from_this();
  auto ex = ctx_->executor();
  co_await status("connecting", "@conn.connecting");
  DialOptions dopts;
  if (opts_.fingerprintHeader) dopts.headers.push_back({"X-HV-FP", opts_.fingerprintHeader()});
  dopts.readLimit = kDefaultWsReadLimit;
  std::string url = server + "/connect?code=" + QueryEscape(code);
  auto dialTask = WsConn::Dial(std::move(url), std::move(dopts));
  auto dialed = co_await WithContext<std::shared_ptr<WsConn>>(ctx_, std::move(dialTask));
  if (!dialed.has_value()) {
    if (!ctx_->Done()) co_await status("error", friendlyDialErr(dialed.error()));
    co_return false;
  }
  std::shared_ptr<WsConn> conn = *dialed;
  struct CloseOnExit {
    std::shared_ptr<WsConn> c;
    ~CloseOnExit() { c->Close(); }
  } closeOnExit{conn};

  conn->SetReadDeadline(Clock::now() + opts_.connectReply);
  auto first = co_await WithContext<Message>(ctx_, conn->ReadMessage());
  if (!first.has_value()) {
    if (!ctx_->Done()) co_await status("error", "@conn.dropped");
    co_return false;
  }
  std::string t, err, ecode;
  int udp = 0;
  {
    auto j = nlohmann::json::parse(first->data.begin(), first->data.end(), nullptr, false);
    if (j.is_object()) {
      auto str = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      t = str("t");
      err = str("err");
      ecode = str("code");
      if (auto it = j.find("udp"); it != j.end() && it->is_number_integer()) udp = it->get<int>();
    }
  }
  if (t == "error") {
    std::string key = !ecode.empty() ? "@" + ecode : err;
    bool passing = ecode == "conn.notFound" || ecode == "conn.hostNoResponse" || ecode == "conn.hostUnreachable";
    if (passing && quiet.load()) co_return false;
    if (quiet.load()) endWhy = finalWhy(key);
    quiet.store(false);
    stopRe.store(true);
    co_await status("error", key);
    co_return false;
  }
  if (t != "ready") {
    co_await status("error", "@conn.bad");
    co_return false;
  }
  conn->SetReadDeadline(std::nullopt);
  co_await status("auth", "@conn.securing");
  auto hsTask = ViewerHandshake(conn, code);
  auto relay = co_await WithContext<std::shared_ptr<Secure>>(ctx_, std::move(hsTask));
  if (!relay.has_value()) {
    if (!ctx_->Done()) co_await status("error", relay.error().text());
    co_return false;
  }
  // The link's security code is the relay handshake's (a direct link is keyed through this channel),
  // computed off the I/O thread while the setup goes on; a link that has ended by then shows nothing.
  auto codeCtx = ctx_->Child();
  struct CancelOnExit {
    ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } codeScope{codeCtx};
  if (const auto& seed = (*relay)->CodeSeed()) Spawn(ex, showSecurityCode(*seed, codeCtx), "viewer security code");
  bool disableP2P = cfg->DisableP2P();
  StatusFn statusFn = [self](const std::string& stage, const std::string& msg) {
    Spawn(self->ctx_->executor(), self->status(stage, msg), "viewer status");
  };
  auto setupTask = viewerSetup(*relay, ProbeAddress(server, udp), disableP2P, statusFn, opts_.direct, opts_.setupLimits);
  auto setup = co_await WithContext<SetupResult>(ctx_, std::move(setupTask));
  if (!setup.has_value()) {
    // The host's user said no, or did not answer: asking again would only ask them again.
    const std::string& text = setup.error().text();
    if (text == "@conn.denied" || text == "@conn.askTimedOut") {
      if (quiet.load()) endWhy = finalWhy(text);
      quiet.store(false);
      stopRe.store(true);
    }
    if (!ctx_->Done()) co_await status("error", text);
    co_return false;
  }
  if (setup->mode == "p2p") conn->Close();
  std::shared_ptr<Secure> sec = setup->sec;

  auto connCtx = ctx_->Child();
  {
    std::lock_guard<std::mutex> lock(secMu_);
    sec_ = sec;
    connCtx_ = connCtx;
  }
  quiet.store(false);
  co_await uiText(modeMsg(setup->mode, setup->why));
  co_await status("connected", "@conn.connected");

  auto pinger = [](std::shared_ptr<Secure> s, ContextPtr c, Duration every,
                   std::shared_ptr<std::atomic<int64_t>> at) -> Task<void> {
    const nlohmann::ordered_json ping = sess::ToJson(sess::Ping{});
    while (true) {
      auto st = co_await SleepFor(every, c);
      if (!st.has_value()) co_return;
      at->store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
      (void)co_await s->SendJSON(ping);
    }
  };
  auto closer = [](std::shared_ptr<Secure> s, ContextPtr c) -> Task<void> {
    co_await c->Wait();
    (void)s->Close();
  };
  Spawn(ex, pinger(sec, connCtx, opts_.pingEvery, pingAt_), "viewer pinger");
  Spawn(ex, closer(sec, connCtx), "viewer link closer");

  Status served = co_await fromHost(sec);

  // Every download of this link ends with "@fx.connLost"; cancelling connCtx below stops its uploads.
  transfers()->AbortAll();
  {
    std::lock_guard<std::mutex> lock(secMu_);
    sec_.reset();
    connCtx_.reset();
  }
  connCtx->Cancel();
  (void)sec->Close();
  conn->Close();
  if (!ctx_->Done() && !served.has_value() && !served.error().is(ErrCode::kCancelled) &&
      !normalClosure(served.error())) {
    Logf("viewer: link lost: %s", served.error().text().c_str());
  }
  co_return true;
}

Task<void> runViewer(std::shared_ptr<MsgConn> page, std::string server, std::string code, std::shared_ptr<Config> cfg,
                     ViewerOptions opts, ContextPtr parent) {
  auto ctx = parent->Child();
  auto bridge = std::make_shared<ViewerBridge>(page, ctx, opts);
  auto ex = ctx->executor();
  if (opts.clipboard) {
    std::weak_ptr<ViewerBridge> weak = bridge;
    ClipSync::SendFn send = [weak](std::string text) { return sendViewerClip(weak, std::move(text)); };
    ClipSync::Options copts;
    copts.side = "viewer";
    copts.onAvailable = [weak, ex](bool ok) {
      if (auto b = weak.lock()) Spawn(ex, tellClipState(b, ok), "viewer clipboard state");
    };
    bridge->clip = co_await ClipSync::newClipSync(opts.clipboard, std::move(send), copts);
    if (!bridge->clip->available()) co_await tellClipState(bridge, false);
    Spawn(ex, bridge->clip->run(ctx), "viewer clipboard sync");
  }
  auto reader = [](std::shared_ptr<ViewerBridge> b) -> Task<void> { co_await b->fromUI(); };
  Spawn(ex, reader(bridge), "viewer page reader");

  int attempts = 0;
  bool everUp = false;
  Clock::time_point lastUp{};
  while (true) {
    bool ok = co_await bridge->connectOnce(server, code, cfg);
    if (ctx->Done()) break;
    if (ok) {
      lastUp = opts.now();
      attempts = 0;
      everUp = true;
    }
    if (!everUp || bridge->stopRe.load() || opts.now() - lastUp > opts.reconnectWindow) {
      bridge->quiet.store(false);
      if (everUp) {
        std::string why = bridge->endWhy;
        if (why.empty()) why = bridge->stopRe.load() ? "@end.hostEnded" : "@end.networkLost";
        const nlohmann::ordered_json closed = closedMsg(why);
        co_await bridge->uiText(closed);
      }
      break;
    }
    bridge->quiet.store(true);
    co_await bridge->uiText(statusMsg("connecting", "@conn.reconnecting"));
    attempts++;
    auto waited = co_await opts.sleep(std::chrono::seconds(std::min(attempts, 5)), ctx);
    if (!waited.has_value() || ctx->Done()) break;
  }
  page->Close();
  ctx->Cancel();
}

}  // namespace corvane
