#include "app/accept.h"

#include "core/log.h"
#include "core/strings.h"
#include "net/ws_conn.h"
#include "proto/handshake.h"
#include "proto/security_code.h"

namespace corvane {

namespace {

// The session's security code, off the I/O thread. It is the relay handshake's: a move to the direct
// link keeps it. *shown receives it for a session not yet in the table (AddSession takes it from
// there); one already there gets it at once. Runs on the acceptance's executor, as acceptSession does,
// so *shown needs no lock.
Task<void> computeSecurityCode(std::weak_ptr<HostService> weak, std::string sid, SecurityCodeSeed seed,
                               std::shared_ptr<std::string> shown) {
  auto task = ComputeSecurityCode(std::move(seed));
  auto code = co_await std::move(task);
  if (!code.has_value()) {
    Logf("session %s: no security code: %s", ShortSid(sid).c_str(), code.error().text().c_str());
    co_return;
  }
  *shown = *code;
  if (auto svc = weak.lock()) svc->SetSecurityCode(sid, *code);
}

}  // namespace

Task<void> acceptSession(std::shared_ptr<HostService> svc, IncomingSession in, std::shared_ptr<AcceptDeps> deps) {
  const std::string sid = ShortSid(in.sid);
  // Built outside the co_await (g++ 12 coroutine temporaries: see core/async.h).
  std::string url = in.server + "/session?sid=" + QueryEscape(in.sid);
  DialOptions dopts;
  auto dialTask = WsConn::Dial(std::move(url), std::move(dopts));
  auto dialed = co_await std::move(dialTask);
  if (!dialed.has_value()) {
    Logf("session dial: %s", dialed.error().text().c_str());
    co_return;
  }
  std::shared_ptr<WsConn> conn = *dialed;
  conn->SetReadLimit(kDefaultWsReadLimit);
  struct CloseOnExit {
    std::shared_ptr<WsConn> c;
    ~CloseOnExit() { c->Close(); }
  } closeOnExit{conn};

  // The viewer asked for the code the host held when the notice came. A code dropped or replaced since
  // (a new code, a lost registration) must not key the handshake, and an empty one never may.
  std::string code = svc->Code();
  if (code.empty() || code != in.code) {
    Logf("session %s from %s refused: the host code changed", sid.c_str(), in.from.c_str());
    co_return;
  }
  int udp = svc->UdpPort();
  bool disableP2P = svc->cfg()->DisableP2P();

  auto hsTask = HostHandshake(conn, code, nullptr, nullptr);
  auto sec = co_await std::move(hsTask);
  if (!sec.has_value()) {
    Logf("session %s from %s rejected: %s", sid.c_str(), in.from.c_str(), sec.error().text().c_str());
    co_return;
  }
  if (std::string key = deps->refusal ? deps->refusal() : std::string(); !key.empty()) {
    auto refuseTask = hostRefuse(*sec, key);
    (void)co_await std::move(refuseTask);
    Logf("session %s from %s refused: %s", sid.c_str(), in.from.c_str(), key.c_str());
    co_return;
  }
  auto securityCode = std::make_shared<std::string>();
  if (const auto& seed = (*sec)->CodeSeed()) {
    Spawn(svc->executor(), computeSecurityCode(svc, in.sid, *seed, securityCode), "security code");
  }
  AskFn ask;
  if (svc->cfg()->RequireAccept()) {
    ask = [svc, from = in.from]() -> Task<AskAnswer> { co_return co_await svc->askUser(from); };
  }
  auto setupTask = hostSetup(*sec, ask, ProbeAddress(in.server, udp), disableP2P, deps->direct, deps->limits);
  auto setup = co_await std::move(setupTask);
  if (!setup.has_value()) {
    Logf("session %s from %s not started: %s", sid.c_str(), in.from.c_str(), setup.error().text().c_str());
    co_return;
  }
  Logf("session %s from %s started (%s)", sid.c_str(), in.from.c_str(), setup->mode.c_str());

  auto session = HostSession::newHostSession(in.sid, in.from, setup->mode, setup->sec, deps->hooks, deps->root);
  session->privacy = in.privacy ? *in.privacy : svc->Privacy();
  session->lang = svc->cfg()->Lang();
  std::weak_ptr<HostService> weak = svc;
  std::string fullSid = in.sid;
  session->onAlert = [weak, fullSid](const std::string& kind, const std::string& detail) {
    if (auto s = weak.lock()) s->AddAlert(fullSid, kind, detail);
  };
  session->onChat = [weak, fullSid](const ChatMsgIn& m) {
    if (auto s = weak.lock()) s->AddChat(fullSid, m.from, m.text, m.orig, m.time);
  };
  session->OnTransfer([weak, fullSid](const TransferInfo& t) {
    if (auto s = weak.lock()) s->UpdateTransfer(fullSid, t);
  });
  svc->AddSession(in.sid, in.from, setup->mode, session, setup->why, *securityCode);
  co_await session->run();
  conn->Close();
  svc->RemoveSession(in.sid);
  Logf("session %s ended", sid.c_str());
}

std::function<void(std::shared_ptr<HostService>, IncomingSession)> MakeAcceptSession(std::shared_ptr<AcceptDeps> deps) {
  return [deps](std::shared_ptr<HostService> svc, IncomingSession in) {
    Executor ex = svc->executor();  // before svc is moved into the task
    Spawn(ex, acceptSession(std::move(svc), std::move(in), deps), "session acceptance");
  };
}

}  // namespace corvane
