#include "app/setup.h"

#include <nlohmann/json.hpp>

#include "core/json_limits.h"
#include "core/log.h"
#include "core/rand.h"
#include "core/strings.h"
#include "p2p/endpoint.h"
#include "proto/crypto.h"

namespace corvane {

using namespace std::chrono_literals;

std::string SetupMsg::ToJson() const {
  nlohmann::ordered_json j;
  j["t"] = t;
  // A missing list is written as null, so the key stays present and Parse reads it back as unset.
  j["cands"] = cands ? nlohmann::ordered_json(*cands) : nlohmann::ordered_json(nullptr);
  j["secret"] = secret;
  j["p2p"] = p2p;
  j["err"] = err;
  return j.dump();
}

// Missing or null keys keep their defaults and unknown keys are ignored, but a present key of the
// wrong type refuses the whole message: {"t":"p2p","p2p":1} fails because get<bool> does not
// convert numbers.
Result<SetupMsg> SetupMsg::Parse(const Bytes& body) {
  auto j = ParseBoundedJson(body, ControlJsonLimit);
  if (j.is_discarded()) return InvalidArgument("setup: invalid message");
  SetupMsg m;
  try {
    if (auto it = j.find("t"); it != j.end() && !it->is_null()) m.t = it->get<std::string>();
    if (auto it = j.find("cands"); it != j.end() && !it->is_null()) m.cands = it->get<std::vector<std::string>>();
    if (auto it = j.find("secret"); it != j.end() && !it->is_null()) m.secret = it->get<std::string>();
    if (auto it = j.find("p2p"); it != j.end() && !it->is_null()) m.p2p = it->get<bool>();
    if (auto it = j.find("err"); it != j.end() && !it->is_null()) m.err = it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return InvalidArgument("setup: invalid message");
  }
  return m;
}

namespace {
std::string joinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}
}  // namespace

Bytes PunchToken(const std::string& secret) {
  auto mac = crypto::HmacSha256(crypto::View(secret), crypto::View("corvane p2p punch"));
  if (!mac.has_value()) return {};
  return Bytes(mac->begin(), mac->begin() + 16);
}

std::string RelayReason(bool offHere, bool peerOffered, bool probeFailed, const std::vector<std::string>& mine,
                        const std::vector<std::string>& theirs) {
  if (offHere) return kWhyOffHere;
  if (!peerOffered) return kWhyOffThere;
  if (probeFailed) return kWhyNoProbe;
  if (p2p::RewritesPorts(theirs)) return kWhyPortsThere;
  if (p2p::RewritesPorts(mine)) return kWhyPortsHere;
  return kWhyTimeout;
}

Task<Result<SetupMsg>> recvSetup(Secure& sec, Duration limit) {
  // The deadline is set once, before the loop, so skipped messages do not extend it: with a limit
  // of 15 s, a ping after 14 s leaves 1 s for the real message.
  sec.Conn().SetReadDeadline(Clock::now() + limit);
  struct Clear {
    Secure& s;
    // Runs on each way out, errors included; otherwise the old deadline would stay on the
    // connection and cut off later reads, such as those of a session using the relay.
    ~Clear() { s.Conn().SetReadDeadline(std::nullopt); }
  } clear{sec};
  while (true) {
    auto m = co_await sec.Recv();
    if (!m.has_value()) co_return m.error();
    if (m->kind != kKindJSON) continue;
    auto msg = SetupMsg::Parse(m->payload);
    if (!msg.has_value()) co_return msg.error();
    if (msg->t == "ping") continue;
    co_return std::move(*msg);
  }
}

Task<Result<SetupMsg>> expectSetup(Secure& sec, const char* want, Duration limit) {
  auto m = co_await recvSetup(sec, limit);
  if (!m.has_value()) co_return m.error();
  if (m->t != want) co_return Error("unexpected setup message " + m->t + ", want " + std::string(want));
  co_return std::move(*m);
}

namespace {

SetupMsg makeMsg(const char* t, bool p2p = false, const char* err = "") {
  SetupMsg m;
  m.t = t;
  m.p2p = p2p;
  m.err = err;
  return m;
}

Task<Status> sendSetup(Secure& sec, const SetupMsg& m) {
  // The span passed to Send points into this string, so it has to stay alive in the coroutine
  // frame until the send completes.
  std::string text = m.ToJson();
  co_return co_await sec.Send(kKindJSON, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The outcome of the host's direct attempt, delivered once.
struct DirectResult {
  // Room for one result lets deliver succeed with nobody waiting yet; the value stays buffered
  // until wait collects it.
  explicit DirectResult(Executor ex) : ch(ex, 1) {}
  ConcurrentChannel<Result<std::shared_ptr<Secure>>> ch;
  void deliver(Result<std::shared_ptr<Secure>> r) { ch.try_send(boost::system::error_code{}, std::move(r)); }
  // Waits at most limit; nullopt when nothing arrived in time.
  Task<std::optional<Result<std::shared_ptr<Secure>>>> wait(Duration limit) {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    // Whichever finishes first cancels the other. A timeout takes nothing from the channel, so a
    // later wait can still receive the result.
    auto r = co_await (ch.async_receive(kUseAwaitable) || t.async_wait(kUseAwaitable));
    if (r.index() == 1) co_return std::nullopt;
    auto [ec, v] = std::get<0>(std::move(r));
    if (ec) co_return std::nullopt;
    co_return std::move(v);
  }
};

// The host's direct attempt: accept within acceptCtx (8 s), then the handshake keyed by the secret with
// its own per-message limits; stopCtx ends either step when the setup gives up on the attempt.
Task<void> runHostAttempt(std::shared_ptr<DirectEndpoint> ep, std::vector<std::string> cands, std::string secret,
                          ContextPtr acceptCtx, ContextPtr stopCtx, HandshakeOptions hsOpts,
                          std::shared_ptr<DirectResult> out) {
  ep->SetPunchToken(PunchToken(secret));
  auto acceptTask = ep->HostAccept(std::move(cands), acceptCtx);
  auto link = co_await std::move(acceptTask);
  if (!link.has_value()) {
    out->deliver(link.error());
    co_return;
  }
  std::shared_ptr<MsgConn> conn = *link;
  auto hsTask = HostHandshake(conn, secret, nullptr, nullptr, hsOpts);
  auto sec = co_await WithContext<std::shared_ptr<Secure>>(stopCtx, std::move(hsTask));
  if (!sec.has_value()) {
    conn->Close();
    out->deliver(sec.error());
    co_return;
  }
  out->deliver(*sec);
}

}  // namespace

Task<Status> hostRefuse(std::shared_ptr<Secure> relay, std::string errKey) {
  SetupMsg refused = makeMsg("denied", false, errKey.c_str());
  co_return co_await sendSetup(*relay, refused);
}

Task<Result<SetupResult>> hostSetup(std::shared_ptr<Secure> relay, AskFn ask, std::string probeAddr, bool disableP2P,
                                    const DirectTransport& direct, SetupLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  if (ask) {
    SetupMsg waiting = makeMsg("waiting");
    CO_RETURN_IF_ERROR(co_await sendSetup(*relay, waiting));
    AskAnswer answer = co_await ask();
    if (answer != AskAnswer::kAllowed) {
      const bool timedOut = answer == AskAnswer::kTimedOut;
      SetupMsg denied = makeMsg("denied", false, timedOut ? "@conn.askTimedOut" : "@conn.denied");
      (void)co_await sendSetup(*relay, denied);
      co_return Error(timedOut ? "not answered in time" : "denied by user");
    }
  }
  SetupMsg accepted = makeMsg("accepted");
  CO_RETURN_IF_ERROR(co_await sendSetup(*relay, accepted));
  std::string secret = RandHex(16);

  std::shared_ptr<DirectEndpoint> ep;
  if (!disableP2P) {
    Result<std::shared_ptr<DirectEndpoint>> opened = Unavailable("direct transport not available");
    if (direct.open) opened = co_await direct.open(probeAddr);
    if (!opened.has_value()) {
      Logf("p2p open: %s", opened.error().text().c_str());
    } else {
      ep = *opened;
    }
  }
  auto closeEp = [&] {
    if (ep) ep->Close();
  };

  SetupMsg mine = makeMsg("p2p");
  mine.secret = secret;
  if (ep) {
    auto c = ep->Candidates();
    if (!c.empty()) mine.cands = c;
  }
  if (auto st = co_await sendSetup(*relay, mine); !st.has_value()) {
    closeEp();
    co_return st.error();
  }
  auto theirs = co_await expectSetup(*relay, "p2p", limits.peerP2P);
  if (!theirs.has_value()) {
    closeEp();
    co_return theirs.error();
  }

  auto result = std::make_shared<DirectResult>(ex);
  auto attemptCtx = Context::Root(ex);
  auto acceptCtx = attemptCtx->WithTimeout(limits.hostAccept);
  bool attempting = ep && theirs->cands && !theirs->cands->empty();
  if (attempting) {
    Spawn(ex, runHostAttempt(ep, *theirs->cands, secret, acceptCtx, attemptCtx, limits.directHandshake, result),
          "direct attempt");
  } else {
    result->deliver(Error("direct connection not possible"));
  }
  // Stops the attempt and collects its result so no channel it made is left open.
  auto discardAttempt = [&]() -> Task<void> {
    attemptCtx->Cancel();
    auto r = co_await result->wait(limits.hostAccept + 5s);
    if (r && r->has_value()) (void)(**r)->Close();
  };

  auto transport = co_await expectSetup(*relay, "transport", limits.transport);
  if (!transport.has_value()) {
    co_await discardAttempt();
    closeEp();
    co_return transport.error();
  }
  if (transport->p2p) {
    auto r = co_await result->wait(limits.directReady);
    if (!r) {
      // Stop the attempt and still collect what it made, so no late channel is left open.
      co_await discardAttempt();
      closeEp();
      co_return Error("direct link not ready");
    }
    if (!r->has_value()) {
      closeEp();
      co_return r->error();
    }
    SetupResult res{**r, "p2p", ""};
    co_return res;
  }
  co_await discardAttempt();
  std::vector<std::string> myCands = mine.cands ? *mine.cands : std::vector<std::string>{};
  std::vector<std::string> peerCands = theirs->cands ? *theirs->cands : std::vector<std::string>{};
  std::string why = RelayReason(disableP2P || !ep, !peerCands.empty(), ep && ep->ProbeFailed(), myCands, peerCands);
  if (ep) {
    auto learnt = ep->Learnt();
    Logf("p2p: relay (%s); viewer candidates [%s], learnt [%s]", why.c_str(), joinList(peerCands).c_str(),
         joinList(learnt).c_str());
  }
  closeEp();
  SetupResult res{relay, "relay", why};
  co_return res;
}

Task<Result<SetupResult>> viewerSetup(std::shared_ptr<Secure> relay, std::string probeAddr, bool disableP2P,
                                      StatusFn status, const DirectTransport& direct, SetupLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto m = co_await recvSetup(*relay, limits.viewerEach);
    if (!m.has_value()) co_return m.error();
    if (m->t == "waiting") {
      if (status) status("waiting", "@conn.waitAccept");
      continue;
    }
    if (m->t == "denied") co_return Error(m->err);
    if (m->t != "accepted") co_return Error("unexpected setup message " + m->t);
    const auto acceptedAt = Clock::now();
    auto sinceAccepted = [&] {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - acceptedAt).count());
    };

    auto host = co_await expectSetup(*relay, "p2p", limits.peerP2P);
    if (!host.has_value()) co_return host.error();
    std::shared_ptr<DirectEndpoint> ep;
    bool hostHasCands = host->cands && !host->cands->empty();
    if (!disableP2P && hostHasCands) {
      Result<std::shared_ptr<DirectEndpoint>> opened = Unavailable("direct transport not available");
      if (direct.open) opened = co_await direct.open(probeAddr);
      if (!opened.has_value()) {
        Logf("p2p open: %s", opened.error().text().c_str());
      } else {
        ep = *opened;
      }
    }
    SetupMsg mine = makeMsg("p2p");
    std::vector<std::string> myCands;
    if (ep) myCands = ep->Candidates();
    if (!myCands.empty()) mine.cands = myCands;
    if (auto st = co_await sendSetup(*relay, mine); !st.has_value()) {
      if (ep) ep->Close();
      co_return st.error();
    }
    if (ep && !myCands.empty()) {
      if (status) status("p2p", "@conn.p2p");
      // Only the dial has the short limit; the handshake keeps its own per-message limits.
      auto dialCtx = Context::Root(ex)->WithTimeout(limits.viewerDial);
      ep->SetPunchToken(PunchToken(host->secret));
      auto dialTask = ep->ViewerDial(*host->cands, dialCtx);
      auto link = co_await std::move(dialTask);
      Result<std::shared_ptr<Secure>> direct = Error("not dialled");
      if (link.has_value()) {
        std::shared_ptr<MsgConn> conn = *link;
        auto hsTask = ViewerHandshake(conn, host->secret, limits.directHandshake);
        direct = co_await std::move(hsTask);
        if (!direct.has_value()) conn->Close();
      } else {
        direct = link.error();
      }
      if (direct.has_value()) {
        SetupMsg chosen = makeMsg("transport", true);
        if (auto st = co_await sendSetup(*relay, chosen); !st.has_value()) {
          (void)(*direct)->Close();
          co_return st.error();
        }
        Logf("transport p2p chosen %lld ms after accepted", sinceAccepted());
        SetupResult res{*direct, "p2p", ""};
        co_return res;
      }
      Logf("direct connection failed, using relay: %s", direct.error().text().c_str());
    }
    std::vector<std::string> hostCands = host->cands ? *host->cands : std::vector<std::string>{};
    std::string why = RelayReason(disableP2P, hostHasCands, ep && ep->ProbeFailed(), myCands,
                                  hostCands);
    if (ep) {
      auto learnt = ep->Learnt();
      Logf("p2p: relay (%s); tried host candidates [%s], learnt [%s]", why.c_str(), joinList(hostCands).c_str(),
           joinList(learnt).c_str());
      ep->Close();
    } else {
      Logf("p2p: relay (%s)", why.c_str());
    }
    SetupMsg relayChosen = makeMsg("transport", false);
    CO_RETURN_IF_ERROR(co_await sendSetup(*relay, relayChosen));
    Logf("transport relay chosen %lld ms after accepted", sinceAccepted());
    SetupResult res{relay, "relay", why};
  co_return res;
  }
}

std::string ProbeAddress(const std::string& serverUrl, int udpPort) {
  if (udpPort <= 0) return "";
  std::string_view s = serverUrl;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  std::string host(s);
  // A bracketed IPv6 host contains colons itself, so it is cut after the bracket: "[::1]:8443"
  // keeps "[::1]".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = close == std::string::npos ? host : host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return "";
  return host + ":" + std::to_string(udpPort);
}

}  // namespace corvane
