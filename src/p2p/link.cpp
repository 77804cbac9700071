// The direct link: the host's accept, the viewer's staggered dials, and Conn, the framed stream.
#include <ngtcp2/ngtcp2.h>

#include "core/log.h"
#include "p2p/endpoint.h"
#include "p2p/internal/endpoint_impl.h"
#include "p2p/internal/tls.h"
#include "p2p/packets.h"

namespace corvane::p2p {

namespace {

// Shared by HostAccept and one watcher per accepted connection. The first watcher to succeed sets
// chosen; done tells later ones that the accept is over. HostAccept uses all to close the
// connections not chosen.
struct AcceptState {
  std::vector<std::shared_ptr<QuicConn>> all;
  std::shared_ptr<QuicConn> chosen;
  bool done = false;
};

// One accepted connection: its first stream, then the opening byte within the limit.
Task<void> watchAccepted(std::shared_ptr<Endpoint> ep, std::shared_ptr<QuicConn> qc, std::shared_ptr<AcceptState> st,
                         ContextPtr ctx) {
  // Conditions and tasks are built in named locals (g++ 12 coroutine temporaries: see core/async.h).
  QuicConn* p = qc.get();
  std::function<bool()> hasStream = [p] { return p->stream() >= 0; };
  auto waitStream = qc->waitFor(hasStream, std::nullopt);
  auto opened = co_await WithContext<void>(ctx, std::move(waitStream));
  if (!opened.has_value()) co_return;
  // The limit runs from the opening of the stream; before that, only ctx or the connection's end
  // stops the wait.
  std::optional<Clock::time_point> limit = Clock::now() + ep->impl().opts.quic.openingByte;
  std::function<bool()> hasByte = [p] { return !p->rxData().empty(); };
  auto waitByte = qc->waitFor(hasByte, limit);
  auto first = co_await WithContext<void>(ctx, std::move(waitByte));
  if (!first.has_value() || st->done || st->chosen) co_return;
  // ViewerDial sends this byte ahead of any frame; left in place it would be read as part of the
  // first frame header.
  qc->rxTake(1);  // the opening byte, any value
  st->chosen = qc;
  ep->impl().waiters.wakeAll();
}

// pending counts dials that have not reported yet. Without a winner ViewerDial returns last, whose
// initial value covers an empty candidate list.
struct DialState {
  size_t pending = 0;
  std::shared_ptr<QuicConn> winner;
  Error last = Error("no candidates");
};

Task<void> dialOne(std::shared_ptr<Endpoint> ep, Udp::endpoint to, Duration delay, ContextPtr dialCtx,
                   std::shared_ptr<DialState> st) {
  auto& im = ep->impl();
  // Each path through dialOne calls this exactly once, which brings pending to zero and ends
  // ViewerDial's wait. The first success cancels dialCtx and so ends the other sleeps and
  // handshake waits; a later success is closed here.
  auto deliver = [&](Result<std::shared_ptr<QuicConn>> r) {
    if (r.has_value()) {
      if (!st->winner) {
        st->winner = *r;
        dialCtx->Cancel();
      } else {
        (*r)->closeApp(0, "");
      }
    } else {
      st->last = r.error();
    }
    st->pending--;
    im.waiters.wakeAll();
  };
  auto sleep = SleepFor(delay, dialCtx);
  auto slept = co_await std::move(sleep);
  if (!slept.has_value()) {
    deliver(slept.error());
    co_return;
  }
  auto qc = QuicConn::NewClient(ep, to);
  if (!qc.has_value()) {
    deliver(qc.error());
    co_return;
  }
  auto conn = *qc;
  conn->flush();
  QuicConn* p = conn.get();
  std::function<bool()> up = [p] { return p->handshakeDone(); };
  auto waitUp = conn->waitFor(up, std::nullopt);
  auto done = co_await WithContext<void>(dialCtx, std::move(waitUp));
  if (!done.has_value()) {
    conn->closeApp(0, "");
    deliver(done.error().wrap("dial " + to.address().to_string() + ":" + std::to_string(to.port())));
    co_return;
  }
  deliver(conn);
}

}  // namespace

Task<Result<std::shared_ptr<Conn>>> Endpoint::HostAccept(ContextPtr ctx, std::vector<std::string> viewerCands) {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.closed) co_return Closed("endpoint closed");
  if (im.onAccept) co_return Error(ErrCode::kFailedPrecondition, "p2p: already listening");
  auto creds = MakeServerCreds();
  if (!creds.has_value()) co_return creds.error();
  im.serverCreds = *creds;
  auto ex = im.ex;
  for (const auto& c : viewerCands) {
    auto e = ResolveV4(c);
    if (e && std::find(im.admitted.begin(), im.admitted.end(), *e) == im.admitted.end()) im.admitted.push_back(*e);
  }
  auto st = std::make_shared<AcceptState>();
  im.onAccept = [self, st, ctx, ex](std::shared_ptr<QuicConn> qc) {
    std::erase_if(st->all, [](const std::shared_ptr<QuicConn>& c) { return c->closed(); });
    st->all.push_back(qc);
    Spawn(ex, watchAccepted(self, qc, st, ctx), "p2p accepted");
  };
  auto punchCtx = ctx->Child();
  Spawn(ex, punch(punchCtx, std::move(viewerCands)), "p2p punch");

  while (!st->chosen && !ctx->Done() && !im.closed) {
    auto woken = im.waiters.wait(std::nullopt);
    auto ended = ctx->Wait();
    co_await (std::move(woken) || std::move(ended));
  }
  st->done = true;
  im.onAccept = nullptr;
  punchCtx->Cancel();
  for (auto& qc : st->all) {
    if (qc != st->chosen) qc->closeApp(0, "");
  }
  if (!st->chosen) co_return im.closed ? Closed("endpoint closed") : ctx->Err();
  im.keep = true;
  co_return std::make_shared<Conn>(self, st->chosen);
}

Task<Result<std::shared_ptr<Conn>>> Endpoint::ViewerDial(ContextPtr ctx, std::vector<std::string> hostCands) {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.closed) co_return Closed("endpoint closed");
  auto ex = im.ex;
  auto punchCtx = ctx->Child();
  auto delayedPunch = [](std::shared_ptr<Endpoint> ep, ContextPtr c, Duration wait,
                         std::vector<std::string> cands) -> Task<void> {
    auto sleep = SleepFor(wait, c);
    if (!(co_await std::move(sleep)).has_value()) co_return;
    auto p = ep->punch(c, std::move(cands));
    co_await std::move(p);
  };
  Spawn(ex, delayedPunch(self, punchCtx, im.opts.viewerPunchDelay, hostCands), "p2p punch");
  auto dialCtx = ctx->Child();
  auto st = std::make_shared<DialState>();
  for (size_t j = 0; j < hostCands.size(); j++) {
    auto to = ResolveV4(hostCands[j]);
    if (!to) {
      st->last = InvalidArgument("p2p: candidate \"" + hostCands[j] + "\" is not an IPv4 address");
      continue;
    }
    st->pending++;
    Duration delay = im.opts.quic.dialFirst + static_cast<int>(j) * im.opts.quic.dialStep;
    Spawn(ex, dialOne(self, *to, delay, dialCtx, st), "p2p dial");
  }
  // An address the host's token-carrying punches came from is dialled at once.
  im.onLearnt = [self, st, dialCtx, ex](const Udp::endpoint& from) {
    if (dialCtx->Done() || st->winner) return;
    st->pending++;
    Spawn(ex, dialOne(self, from, Duration::zero(), dialCtx, st), "p2p dial learnt");
  };
  while (st->pending > 0) co_await im.waiters.wait(std::nullopt);
  im.onLearnt = nullptr;
  dialCtx->Cancel();
  auto fail = [&](Error e) -> Result<std::shared_ptr<Conn>> {
    punchCtx->Cancel();
    return e;
  };
  if (!st->winner) co_return fail(st->last);
  auto qc = st->winner;
  if (ctx->Done()) {
    qc->closeApp(0, "");
    co_return fail(ctx->Err());
  }
  if (auto s = qc->openStream(); !s.has_value()) {
    qc->closeApp(0, "");
    co_return fail(s.error());
  }
  const uint8_t opening[1] = {0x01};
  qc->txQueue(opening, {});
  if (qc->closed()) co_return fail(qc->err());
  im.keep = true;
  punchCtx->Cancel();
  co_return std::make_shared<Conn>(self, qc);
}

// ---------------------------------------------------------------------------------------------------

struct ConnState {
  // Keeps partly received frames between calls, so a read that ends at its deadline loses no
  // bytes.
  FrameReader reader;
  std::optional<Clock::time_point> readDeadline, writeDeadline;
};

// Both mutexes are built from ep_, so ep_ has to stay declared before them.
Conn::Conn(std::shared_ptr<Endpoint> ep, std::shared_ptr<QuicConn> qc)
    : ep_(std::move(ep)), qc_(std::move(qc)), rmu_(ep_->impl().ex), wmu_(ep_->impl().ex), st_(std::make_unique<ConnState>()) {}

Conn::~Conn() { Close(); }

LinkStats Conn::Stats() const {
  LinkStats s;
  s.sent = qc_->packetsSent();
  if (auto* c = qc_->conn()) {
    if (qc_->stream() >= 0) s.lost = ngtcp2_conn_get_stream_loss_count(c, qc_->stream());
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(c, &cs);
    s.smoothedRttMs = static_cast<double>(cs.smoothed_rtt) / 1e6;
  }
  return s;
}

// The order of the checks matters: complete messages and received bytes are used up before the
// stream's end, the connection's error or the deadline is reported, so data that arrived ahead of
// the peer's close is still delivered.
Task<Result<Message>> Conn::ReadMessage() {
  auto guard = co_await rmu_.Lock();
  auto qc = qc_;
  auto& r = st_->reader;
  while (true) {
    if (closed_) co_return Closed();
    if (r.HasMessage()) co_return r.Take();
    if (r.error()) {
      Error e = *r.error();
      Close();
      co_return e;
    }
    auto data = qc->rxData();
    if (!data.empty()) {
      qc->rxTake(r.Feed(data));
      continue;
    }
    if (qc->rxEnded()) co_return qc->rxErr();
    if (qc->closed()) co_return qc->err();
    if (st_->readDeadline && Clock::now() >= *st_->readDeadline) co_return DeadlineExceeded();
    if (!co_await qc->waiters().wait(st_->readDeadline)) co_return Cancelled();
  }
}

Task<Status> Conn::WriteMessage(MsgType type, std::span<const uint8_t> data) {
  auto guard = co_await wmu_.Lock();
  auto qc = qc_;
  if (data.size() > kMaxFramePayload) {
    co_return InvalidArgument("message too large (" + std::to_string(data.size()) + ")");
  }
  size_t limit = ep_->impl().opts.quic.sendQueue;
  while (true) {
    if (closed_) co_return Closed();
    if (qc->closed()) co_return qc->err();
    // Tested before queuing, so one message may overshoot the limit: with 8 MiB less one byte
    // outstanding, a 64 MiB payload is still taken.
    if (qc->txOutstanding() < limit) break;
    if (st_->writeDeadline && Clock::now() >= *st_->writeDeadline) co_return DeadlineExceeded();
    if (!co_await qc->waiters().wait(st_->writeDeadline)) co_return Cancelled();
  }
  auto hdr = EncodeFrameHeader(type, static_cast<uint32_t>(data.size()));
  // Header and payload go in with one call under wmu_, so frames of different writers do not mix.
  // The Ok below means queued, not delivered.
  qc->txQueue(hdr, data);
  if (qc->closed()) co_return qc->err();
  co_return Ok();
}

void Conn::SetReadDeadline(std::optional<Clock::time_point> t) {
  st_->readDeadline = t;
  // A sleeping reader's timer still has the old deadline; waking it makes it wait again with the
  // new one.
  qc_->waiters().wakeAll();
}
void Conn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  st_->writeDeadline = t;
  qc_->waiters().wakeAll();
}

// The order matters: closeApp needs the socket, so it comes before ep_->Close, and keep must be
// cleared first or that call would return at once. The final wake-up lets sleeping readers and
// writers find closed_ set.
void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  qc_->closeApp(0, "bye");
  ep_->impl().keep = false;
  ep_->Close();
  qc_->waiters().wakeAll();
}

}  // namespace corvane::p2p
