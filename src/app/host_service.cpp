#include "app/host_service.h"

#include <algorithm>
#include <ctime>

#include "app/registration_msg.h"
#include "core/log.h"
#include "core/rand.h"
#include "core/strings.h"
#include "core/sys.h"
#include "net/ws_conn.h"

namespace corvane {

using namespace std::chrono_literals;

HostClock RealHostClock() {
  HostClock c;
  c.unixNow = [] { return static_cast<long long>(::time(nullptr)); };
  c.steadyNow = [] { return Clock::now(); };
  c.sleep = [](Duration d, ContextPtr ctx) { return SleepFor(d, std::move(ctx)); };
  return c;
}

namespace {

std::string systemHostname() { return HostName(); }

std::string shortId(const std::string& sid) { return sid.substr(0, 8); }

}  // namespace

// The service must be owned by a shared_ptr: runOnce calls shared_from_this and Subscribe calls
// weak_from_this.
std::shared_ptr<HostService> HostService::Create(Options opts) { return std::make_shared<HostService>(std::move(opts)); }

// reconnect_ takes its executor from opts_, not from the moved-from parameter, so opts_ has to
// stay declared before reconnect_.
HostService::HostService(Options opts) : opts_(std::move(opts)), reconnect_(opts_.ex) {
  // Hooks left empty get a default here, so later code calls them without a test; calling an empty
  // std::function would throw. cfg gets no default and has to be supplied.
  if (!opts_.hostname) opts_.hostname = systemHostname;
  if (!opts_.fingerprint) opts_.fingerprint = [] { return nlohmann::ordered_json::object(); };
  if (!opts_.acceptSession) {
    opts_.acceptSession = [](std::shared_ptr<HostService>, IncomingSession in) {
      // Sessions are accepted once the session layer is wired in; until then the relay is not dialled.
      Logf("incoming session %s from %s: sessions are not available in this build", shortId(in.sid).c_str(),
           in.from.c_str());
    };
  }
}

// ---------------------------------------------------------------------------------------------------
// Registration loop.

Task<void> HostService::Run(ContextPtr ctx) {
  // The waits after quick failures are 1, 2, 4, 8, 16 and then 32 seconds: 16 is still below 30
  // and is doubled once more, 32 is not.
  Duration d = 1s;
  while (!ctx->Done()) {
    auto start = opts_.clock.steadyNow();
    Status st = co_await runOnce(ctx);
    if (ctx->Done()) co_return;
    if (!st.has_value()) Logf("host control: %s", st.error().text().c_str());
    // A connection that lasted more than 30 s counts as a good one, so the next wait starts at 1 s
    // again.
    if (opts_.clock.steadyNow() - start > 30s) d = 1s;
    setStatus("offline", "cannot reach the server");

    // A reconnect request may have come while runOnce was still ending; consuming it here skips
    // the wait altogether.
    bool signalled = reconnect_.TryConsume();
    if (!signalled) {
      auto r = co_await (opts_.clock.sleep(d, ctx) || reconnect_.Wait());
      // Index 1 means that reconnect_.Wait() finished first, index 0 that the sleep ended.
      signalled = r.index() == 1;
    }
    if (ctx->Done()) co_return;
    setStatus("connecting", "connecting");
    // After a request the step restarts at 1 s and is doubled below, so if the new attempt fails
    // at once the wait is 2 s.
    if (signalled) d = 1s;
    if (d < 30s) d *= 2;
  }
}


Task<Status> HostService::runOnce(ContextPtr ctx) {
  std::string server = opts_.cfg->Server();
  std::string code, token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    code = code_;
    token = token_;
  }

  DialOptions dopts;
  auto dialTask = WsConn::Dial(server + "/host", std::move(dopts));
  auto dialed = co_await WithContext<std::shared_ptr<WsConn>>(ctx, std::move(dialTask));
  if (!dialed.has_value()) co_return dialed.error();
  std::shared_ptr<WsConn> conn = *dialed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_ = conn;
  }
  // From here the socket is closed on every way out, and so is the keep-alive task.
  auto connCtx = ctx->Child();
  // A host that is stopping (the program quits) closes with "going away", which tells the server
  // the code is gone for good; any other way out is a connection that may come back.
  struct Closer {
    HostService* self;
    std::shared_ptr<WsConn> conn;
    ContextPtr connCtx;
    ContextPtr ctx;
    ~Closer() {
      connCtx->Cancel();
      if (ctx->Done()) {
        conn->CloseWith(1001);
      } else {
        conn->Close();
      }
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->conn_ == conn) self->conn_.reset();
    }
  } closer{this, conn, connCtx, ctx};

  nlohmann::ordered_json hello;
  hello["t"] = "hello";
  hello["id"] = code;
  hello["token"] = token;
  hello["fp"] = opts_.fingerprint();
  CO_RETURN_IF_ERROR(co_await WithContext<void>(connCtx, conn->WriteText(hello.dump())));

  conn->SetReadDeadline(Clock::now() + opts_.firstReplyTimeout);
  CO_ASSIGN_OR_RETURN(Message first, co_await WithContext<Message>(connCtx, conn->ReadMessage()));
  CO_ASSIGN_OR_RETURN(auto reply, DecodeRegistrationReply(first.data));
  if (reply.first != "registered") co_return Error("unexpected reply from server");
  {
    std::lock_guard<std::mutex> lock(mu_);
    code_ = reply.second.id;
    token_ = reply.second.token;
    udpPort_ = reply.second.udp;
    privacy_ = reply.second.privacy;
    aiOn_ = reply.second.ai;
  }
  Logf("registered with the server");
  setStatus("online", "ready");

  // Keep-alive: a ping every interval; a ping that cannot be written closes the socket, which ends the
  // read loop below.
  auto keepAlive = [](std::shared_ptr<WsConn> c, ContextPtr kctx, Duration every) -> Task<void> {
    while (true) {
      auto st = co_await SleepFor(every, kctx);
      if (!st.has_value()) co_return;
      auto ping = co_await WithContext<void>(kctx, c->Ping(10s));
      if (kctx->Done()) co_return;
      if (!ping.has_value()) {
        c->Close();
        co_return;
      }
    }
  };
  Spawn(opts_.ex, keepAlive(conn, connCtx, opts_.pingInterval), "registration keep-alive");
  std::weak_ptr<WsConn> weak = conn;
  Duration silence = opts_.silenceTimeout;
  conn->SetPongHandler([weak, silence] {
    if (auto c = weak.lock()) c->SetReadDeadline(Clock::now() + silence);
  });

  while (true) {
    conn->SetReadDeadline(Clock::now() + opts_.silenceTimeout);
    auto msg = co_await WithContext<Message>(connCtx, conn->ReadMessage());
    if (!msg.has_value()) co_return msg.error();
    auto notice = DecodeIncoming(msg->data);
    if (!notice) continue;
    IncomingSession in = std::move(*notice);
    in.server = server;
    in.code = Code();
    opts_.acceptSession(shared_from_this(), std::move(in));
  }
}

// ---------------------------------------------------------------------------------------------------
// Snapshots and subscribers.

HostState HostService::State() const {
  HostState s;
  ConfigValues cv = opts_.cfg->Values();  // Config mutex first, released before mu_
  s.requireAccept = cv.requireAccept;
  s.disableP2P = cv.disableP2P;
  s.lang = cv.lang;
  s.version = kVersion;
  s.site = !SiteURL().empty();
  std::string host = opts_.hostname();
  if (opts_.desktopNote) s.desktopNote = opts_.desktopNote();
  std::lock_guard<std::mutex> lock(mu_);
  s.status = status_;
  s.statusMsg = statusMsg_;
  s.ai = aiOn_;
  s.alerts = alerts_;
  if (status_ == "online") s.code = code_;
  s.hostname = host;
  if (upd_) s.update = upd_->ToJson();
  for (const auto& [sid, r] : sessions_) {
    SessionInfo si;
    si.sid = sid;
    si.peer = r.peer;
    si.mode = r.mode;
    si.why = r.why;
    si.since = r.since;
    si.securityCode = r.securityCode;
    auto c = chats_.find(sid);
    si.chat = c != chats_.end() ? c->second : nlohmann::ordered_json(nullptr);
    if (auto t = transfers_.find(sid); t != transfers_.end()) si.transfers = t->second;
    s.sessions.push_back(std::move(si));
  }
  for (const auto& [rid, p] : requests_) s.requests.push_back(p.info);
  return s;
}

std::pair<std::shared_ptr<StateQueue>, std::function<void()>> HostService::Subscribe() {
  auto q = std::make_shared<StateQueue>(opts_.ex, 8);
  {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.insert(q);
  }
  std::weak_ptr<HostService> weak = weak_from_this();
  // The weak pointer lets a subscriber cancel after the service is gone. The closure holds the
  // queue itself, since the set is keyed by that pointer; a second call erases nothing.
  auto cancel = [weak, q] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->listeners_.erase(q);
    }
  };
  return {q, cancel};
}

void HostService::notify() {
  // State locks mu_ itself, so the snapshot has to be complete before the lock below is taken.
  HostState snap = State();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& q : listeners_) {
    q->try_send(boost::system::error_code{}, snap);  // a full queue misses this snapshot
  }
}

void HostService::setStatus(const std::string& status, const std::string& msg) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    statusMsg_ = msg;
  }
  notify();
}

// ---------------------------------------------------------------------------------------------------
// Commands.

void HostService::forceReconnect() {
  std::shared_ptr<WsConn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = conn_;
  }
  // Closing only wakes the pending read; it does no blocking I/O.
  if (c) c->Close();
  // Closing ends runOnce with an error; the signal then makes Run skip its back-off. With no
  // connection open it cuts a running wait short.
  reconnect_.Notify();
}

void HostService::NewCode() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    code_.clear();
    token_.clear();
  }
  forceReconnect();
}

void HostService::Kick(const std::string& sid) {
  // The copied handle stays alive even if RemoveSession erases the entry meanwhile, and it is
  // called without mu_ so that it may use the service.
  std::shared_ptr<SessionHandle> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(sid);
    if (it != sessions_.end()) h = it->second.handle;
  }
  if (h) h->Kick();
}

void HostService::SetLang(const std::string& lang) {
  // An overlong value is ignored entirely: nothing is stored, saved or pushed.
  if (lang.size() > 12) return;
  opts_.cfg->SetLang(lang);
  (void)opts_.cfg->Save();  // a failed save keeps the value in memory
  notify();
}

void HostService::SetOptions(bool requireAccept, bool disableP2P) {
  opts_.cfg->SetOptions(requireAccept, disableP2P);
  (void)opts_.cfg->Save();
  notify();
}

void HostService::Answer(const std::string& rid, bool allow) {
  std::shared_ptr<ConcurrentChannel<bool>> ch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    ch = it->second.answer;
    // Looking up and erasing under one lock makes the first answer the only one; a repeated or
    // late one finds no entry and returns above.
    requests_.erase(it);
  }
  ch->try_send(boost::system::error_code{}, allow);  // capacity 1, only one answer ever: never blocks
  notify();
}

Task<AskAnswer> HostService::askUser(std::string peer) {
  Pending p;
  p.info.rid = RandHex(8);
  p.info.peer = peer;
  p.info.expires = opts_.clock.unixNow() + std::chrono::duration_cast<std::chrono::seconds>(opts_.askTimeout).count();
  p.answer = std::make_shared<ConcurrentChannel<bool>>(opts_.ex, 1);
  auto ch = p.answer;
  std::string rid = p.info.rid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_[rid] = std::move(p);
  }
  notify();
  if (auto& attention = ProcessHooks().attention) attention();

  auto waitCtx = Context::Root(opts_.ex);
  auto r = co_await (ch->async_receive(kUseAwaitable) || opts_.clock.sleep(opts_.askTimeout, waitCtx));
  AskAnswer result = AskAnswer::kTimedOut;
  if (r.index() == 0) {
    auto [ec, allow] = std::get<0>(r);
    result = !ec && allow ? AskAnswer::kAllowed : AskAnswer::kDeclined;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.erase(rid);
  }
  notify();
  co_return result;
}

// ---------------------------------------------------------------------------------------------------
// Sessions.

void HostService::AddSession(const std::string& sid, const std::string& peer, const std::string& mode,
                             std::shared_ptr<SessionHandle> h, const std::string& why, std::string securityCode) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[sid] = Running{peer, mode, opts_.clock.unixNow(), std::move(h), why, std::move(securityCode)};
  }
  notify();
}

void HostService::SetSecurityCode(const std::string& sid, const std::string& code) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    it->second.securityCode = code;
  }
  notify();
}

void HostService::CodesDiffer(const std::string& sid) {
  std::shared_ptr<SessionHandle> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(sid);
    if (it != sessions_.end()) h = it->second.handle;
  }
  if (!h) return;
  Logf("session %s: the host user reported that the security codes differ; ending it", shortId(sid).c_str());
  h->Kick();
}

void HostService::RemoveSession(const std::string& sid) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(sid);
    chats_.erase(sid);
    transfers_.erase(sid);
    scam_.erase(sid);
    std::erase_if(alerts_, [&](const nlohmann::ordered_json& a) { return a.value("sid", "") == sid; });
  }
  notify();
}

void HostService::UpdateTransfer(const std::string& sid, const TransferInfo& t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sessions_.contains(sid)) return;
    auto& list = transfers_[sid];
    auto it = std::find_if(list.begin(), list.end(), [&](const TransferInfo& x) { return x.job == t.job; });
    if (it != list.end()) {
      *it = t;
    } else {
      if (list.size() >= kMaxTransfersShown) {
        auto old = std::find_if(list.begin(), list.end(), [](const TransferInfo& x) { return x.done; });
        list.erase(old != list.end() ? old : list.begin());
      }
      list.push_back(t);
    }
  }
  notify();
}

void HostService::AddChat(const std::string& sid, const std::string& from, const std::string& text,
                          const std::string& orig, long long time) {
  std::vector<std::string> recent;
  bool aiOn = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first line of a session creates a null entry, which the next line turns into an array.
    auto& list = chats_[sid];
    if (!list.is_array()) list = nlohmann::ordered_json::array();
    nlohmann::ordered_json m;
    m["from"] = from;
    m["text"] = text;
    if (!orig.empty()) m["orig"] = orig;
    m["time"] = time;
    list.push_back(std::move(m));
    // At most kChatHistoryLines lines and kChatHistoryBytes of text: every state push carries them.
    auto textBytes = [](const nlohmann::ordered_json& e) {
      return e.value("text", std::string()).size() + e.value("orig", std::string()).size();
    };
    size_t bytes = 0;
    for (const auto& e : list) bytes += textBytes(e);
    // Of two lines with 200000 bytes each, 400000 exceeds 262144 and the older one goes; a single
    // line of 300000 bytes stays, because the byte limit applies only while more than one line is
    // left.
    while (list.size() > kChatHistoryLines || (bytes > kChatHistoryBytes && list.size() > 1)) {
      bytes -= textBytes(list.front());
      list.erase(list.begin());
    }
    // Every viewer line has the AI rate it with up to five lines before it; the host user's own lines
    // are never checked.
    if (from == "admin") recent = recentViewerLinesLocked(sid);
    aiOn = aiOn_;
  }
  notify();
  if (!recent.empty() && aiOn) startScamCheck(sid, std::move(recent));
}

void HostService::AddAlert(const std::string& sid, const std::string& kind, const std::string& detail) {
  addAlert(sid, kind, detail, false);
}

void HostService::addAlert(const std::string& sid, const std::string& kind, const std::string& detailIn,
                           bool onlyRunning) {
  // A detail is a window title, a program name or a short reason; cut at a character boundary.
  std::string detail = detailIn;
  if (detail.size() > kMaxAlertDetail) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // 1023, byte 1024 is a continuation, cut moves back to 1023 and the whole character is
    // dropped.
    size_t cut = kMaxAlertDetail;
    while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) cut--;
    detail.resize(cut);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An answer that arrives after its session ended must not leave an alert nothing removes.
    if (onlyRunning && !sessions_.contains(sid)) return;
    // Duplicates are compared after the cut, so details that differ only past 1024 bytes count as
    // equal; a duplicate returns without a push or a call for attention. Four sessions with 32
    // alerts each reach the total of 128.
    size_t ofSession = 0;
    for (const auto& a : alerts_) {
      if (a.value("sid", "") != sid) continue;
      if (a.value("kind", "") == kind && a.value("detail", "") == detail) return;
      ofSession++;
    }
    // A title that keeps changing while hidden would otherwise grow the list without end; the user
    // already has this session's earlier alerts in front of them.
    if (ofSession >= kMaxAlertsPerSession || alerts_.size() >= kMaxAlerts) {
      Logf("alert %s for session %s dropped: too many open alerts", kind.c_str(), shortId(sid).c_str());
      return;
    }
    nlohmann::ordered_json a;
    a["id"] = RandHex(6);
    a["sid"] = sid;
    a["kind"] = kind;
    a["detail"] = detail;
    a["time"] = opts_.clock.unixNow();
    alerts_.push_back(std::move(a));
  }
  // The detail (a window title, a chat excerpt) may be personal: it stays out of the log.
  Logf("alert %s for session %s", kind.c_str(), shortId(sid).c_str());
  notify();
  if (auto& attention = ProcessHooks().attention) attention();
}

void HostService::AlertAction(const std::string& id, const std::string& action) {
  std::shared_ptr<SessionHandle> h;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(alerts_.begin(), alerts_.end(),
                           [&](const nlohmann::ordered_json& a) { return a.value("id", "") == id; });
    if (it != alerts_.end()) {
      found = true;
      // Copied first, because erasing the alert invalidates the iterator.
      const std::string sid = it->value("sid", "");
      alerts_.erase(it);
      auto s = sessions_.find(sid);
      if (s != sessions_.end()) h = s->second.handle;
      if (action == "disconnect") {
        std::erase_if(alerts_, [&](const nlohmann::ordered_json& a) { return a.value("sid", "") == sid; });
      } else if (action == "allow") {
        // Alerts of other kinds, such as "remotetool" or "scamchat", stay open: allowing sensitive
        // windows does not answer them.
        std::erase_if(alerts_, [&](const nlohmann::ordered_json& a) {
          const std::string k = a.value("kind", "");
          return a.value("sid", "") == sid && (k == "bank" || k == "password" || k == "privacy");
        });
      }
    }
  }
  // For a session that has already ended h is null; the alerts are still removed, but there is
  // nobody to tell.
  if (found && h) {
    if (action == "allow") h->AllowSensitive();
    else if (action == "disconnect") h->Kick();
  }
  notify();
}

std::string HostService::Code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return code_;
}
int HostService::UdpPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  return udpPort_;
}
std::vector<std::string> HostService::Privacy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return privacy_;
}

}  // namespace corvane
