#include "p2p/endpoint.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include "core/log.h"
#include "p2p/internal/endpoint_impl.h"
#include "p2p/internal/udp_io.h"
#include "p2p/packets.h"

namespace corvane::p2p {

using namespace std::chrono_literals;

// wakeAll cancels the timer registered here, so an early wake-up and a passed deadline end the
// sleep alike and the result does not tell them apart. Callers must loop and re-check both their
// condition and the clock.
Task<bool> Waiters::wait(std::optional<Clock::time_point> deadline) {
  asio::steady_timer t(ex_, deadline.value_or(Clock::time_point::max()));
  timers_.insert(&t);
  // The set points at a timer in this coroutine's frame, so the entry must go on every exit, even
  // when the suspended frame is destroyed; otherwise wakeAll would touch a dead timer.
  struct Scope {
    std::unordered_set<asio::steady_timer*>& s;
    asio::steady_timer* t;
    ~Scope() { s.erase(t); }
  } scope{timers_, &t};
  co_await t.async_wait(kUseAwaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

std::optional<Udp::endpoint> ResolveV4(const std::string& cand) {
  auto colon = cand.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = cand.substr(0, colon), port = cand.substr(colon + 1);
  // Five digits at most keeps stoul from overflowing; 99999 still passes here and is turned away
  // by the range check below, as is port 0.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return Udp::endpoint(addr, static_cast<uint16_t>(p));
}

Endpoint::Endpoint(std::unique_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
// The reader coroutine holds a shared pointer to the endpoint, so this cannot run until the reader
// has finished.
Endpoint::~Endpoint() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

const std::vector<std::string>& Endpoint::Cands() const { return impl_->cands; }
uint16_t Endpoint::Port() const { return impl_->local.port(); }
bool Endpoint::closed() const { return impl_->closed; }
EndpointStats Endpoint::stats() const { return impl_->st; }

namespace {

// The socket's only reader: takes every queued datagram (splitting coalesced ones) before yielding,
// so acknowledgements and data are handled in one go, then lets each connection that took packets
// write its answer once.
Task<void> readNonQUIC(std::shared_ptr<Endpoint> ep) {
  auto& im = ep->impl();
  std::vector<uint8_t> buf(kMaxBatchBytes + 1);
  Udp::endpoint from;
  while (!im.closed) {
    auto [ec] = co_await im.sock.async_wait(Udp::socket::wait_read, kUseAwaitable);
    if (im.closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    for (int i = 0; i < 64 && !im.closed && im.sock.is_open(); i++) {
      size_t seg = 0;
      std::ptrdiff_t n = ReceiveSegments(im.sock.native_handle(), buf.data(), buf.size(), from, seg);
      if (n == kNothingQueued) break;
      if (n < 0) continue;  // ICMP errors from earlier sends surface here; keep reading
      size_t len = static_cast<size_t>(n);
      if (seg == 0) seg = len;
      for (size_t off = 0; off < len && !im.closed; off += seg) {
        im.dispatch(ep, std::span<const uint8_t>(buf.data() + off, std::min(seg, len - off)), from);
      }
      if (len == 0) im.dispatch(ep, {}, from);
    }
    im.flushDirty();
  }
}

}  // namespace

void EndpointImpl::dispatch(std::shared_ptr<Endpoint> self, std::span<const uint8_t> d, const Udp::endpoint& from) {
  switch (Classify(d)) {
    case DatagramClass::kQuic:
      st.quic++;
      dispatchQuic(std::move(self), d, from);
      return;
    case DatagramClass::kDrop:
      st.dropped++;
      if (!d.empty() && d[0] >= 0x80) st.quicNoFixedBit++;
      return;
    case DatagramClass::kOwn:
      break;
  }
  st.own++;
  if (ownHook) ownHook(d, from);
  if (PunchCarries(d, token)) {
    st.tokenPunches++;
    learn(from);
    return;
  }
  auto reply = ParseProbeReply(d);
  if (!reply) return;  // plain punches and anything else are ignored
  // Only the server we asked, echoing the probe we sent, may tell us our address.
  if (!probeTo || from != *probeTo || !ReplyMatches(d, probe)) {
    st.repliesRefused++;
    return;
  }
  st.replies++;
  if (stun) return;  // a reply is already waiting: drop this one
  stun = std::move(*reply);
  replyReady.Notify();
}

void EndpointImpl::addPeer(const Udp::endpoint& e) {
  if (std::find(peers.begin(), peers.end(), e) == peers.end()) peers.push_back(e);
}

void EndpointImpl::learn(const Udp::endpoint& from) {
  if (std::find(learnt.begin(), learnt.end(), from) != learnt.end()) return;
  if (std::find(announced.begin(), announced.end(), from) != announced.end()) return;
  if (learnt.size() >= opts.maxLearnt) return;
  learnt.push_back(from);
  st.learnt++;
  addPeer(from);
  if (std::find(admitted.begin(), admitted.end(), from) == admitted.end()) admitted.push_back(from);
  // Answer at once: the punch shows the way back through the peer's NAT is open from there.
  boost::system::error_code ec;
  sock.send_to(asio::buffer(punchPkt), from, 0, ec);
  if (onLearnt) onLearnt(from);
}

void EndpointImpl::dispatchQuic(std::shared_ptr<Endpoint> self, std::span<const uint8_t> d, const Udp::endpoint& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), 16);
  if (rv != 0) return;
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = byCid.find(dcid); it != byCid.end()) {
    auto qc = it->second;  // the connection may unregister itself while handling the packet
    qc->onPacket(from, d);
    return;
  }
  if (!onAccept || !(d[0] & 0x80)) return;  // only a long-header Initial may start a connection
  if (std::find(admitted.begin(), admitted.end(), from) == admitted.end()) {
    st.initialsRefused++;
    return;
  }
  if (st.halfOpen >= opts.maxHalfOpen) {
    st.initialsCapped++;
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
  auto qc = QuicConn::NewServer(self, from, hd);
  if (!qc.has_value()) {
    Logf("p2p: accept: %s", qc.error().text().c_str());
    return;
  }
  byCid[dcid] = *qc;  // the client's first Initial packets use the ID it picked
  auto conn = *qc;
  conn->markHalfOpen();
  conn->onPacket(from, d);
  if (!conn->closed()) onAccept(conn);
}

void EndpointImpl::flushDirty() {
  // Moved out first, so a flush that adds entries or closes the endpoint cannot disturb the
  // iteration.
  auto list = std::move(dirty);
  dirty.clear();
  for (auto& qc : list) qc->flushIfDirty();
}

void EndpointImpl::closeAllQuic() {
  dirty.clear();
  // Emptied before the loop, since terminate may unregister IDs. A connection is terminated once
  // per ID it is listed under, so terminate has to tolerate repeats. Dropping these references
  // also matters because each connection points back to the endpoint and would keep it alive.
  auto all = std::move(byCid);
  byCid.clear();
  for (auto& [cid, qc] : all) qc->terminate(Closed("endpoint closed"));
}

Task<Result<std::shared_ptr<Endpoint>>> Endpoint::Open(std::string probeAddr, EndpointOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto im = std::make_unique<EndpointImpl>(ex);
  im->opts = opts;
  boost::system::error_code ec;
  auto bindAddr = asio::ip::make_address_v4(opts.bindAddr, ec);
  if (ec) co_return InvalidArgument("p2p: bad bind address \"" + opts.bindAddr + "\"");
  im->sock.open(Udp::v4(), ec);
  if (!ec) im->sock.bind(Udp::endpoint(bindAddr, 0), ec);
  if (!ec) im->sock.non_blocking(true, ec);
  if (ec) co_return FromErrorCode(std::error_code(ec.value(), std::system_category()), "p2p: udp socket");
  // Room for bursts of the QUIC sender; the kernel caps what it grants.
  im->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  im->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  EnableReceiveOffload(im->sock.native_handle());  // optional: without it datagrams come one by one
  im->local = im->sock.local_endpoint(ec);
  im->ctx = Context::Root(ex);
  auto ep = std::make_shared<Endpoint>(std::move(im));
  Spawn(ex, readNonQUIC(ep), "p2p reader");

  auto& cands = ep->impl_->cands;
  if (!probeAddr.empty()) {
    auto ask = ep->whoami(probeAddr);
    auto pub = co_await std::move(ask);
    if (pub.has_value() && !pub->empty()) cands.push_back(*pub);
    else ep->impl_->probeFailed = true;
  }
  auto ips = opts.localIPs ? *opts.localIPs : localIPs();
  for (const auto& ip : ips) {
    std::string c = ip + ":" + std::to_string(ep->Port());
    if (std::find(cands.begin(), cands.end(), c) == cands.end()) cands.push_back(c);
  }
  co_return ep;
}

Task<Result<std::string>> Endpoint::whoami(std::string probeAddr) {
  auto& im = *impl_;
  auto colon = probeAddr.rfind(':');
  if (colon == std::string::npos) co_return InvalidArgument("p2p: bad probe address \"" + probeAddr + "\"");
  std::string host = probeAddr.substr(0, colon), port = probeAddr.substr(colon + 1);
  Udp::resolver res(im.ex);
  auto [rec, results] = co_await res.async_resolve(Udp::v4(), host, port, kUseAwaitable);
  if (rec || results.empty()) co_return Unavailable("p2p: resolve " + probeAddr + ": " + rec.message());
  Udp::endpoint to = results.begin()->endpoint();
  im.probe = MakeProbe();
  im.probeTo = to;
  im.stun.reset();
  for (int i = 0; i < im.opts.probeTries && !im.closed; i++) {
    boost::system::error_code ec;
    im.sock.send_to(asio::buffer(im.probe), to, 0, ec);  // send errors are ignored: the wait decides
    asio::steady_timer t(im.ex, im.opts.probeWait);
    auto reply = im.replyReady.Wait();
    auto timeout = t.async_wait(kUseAwaitable);
    auto r = co_await (std::move(reply) || std::move(timeout));
    if (im.stun) {
      std::string s = std::move(*im.stun);
      im.stun.reset();
      im.probeTo.reset();
      co_return s;
    }
    (void)r;
  }
  im.probeTo.reset();
  co_return Unavailable("no STUN reply");
}

void Endpoint::SetToken(Bytes token) {
  impl_->token = std::move(token);
  impl_->punchPkt = MakePunch(impl_->token);
}

bool Endpoint::ProbeFailed() const { return impl_->probeFailed; }

std::vector<std::string> Endpoint::Learnt() const {
  std::vector<std::string> out;
  for (const auto& e : impl_->learnt) out.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
  return out;
}

namespace {
std::optional<uint16_t> candPort(const std::string& c) {
  auto e = ResolveV4(c);
  if (!e) return std::nullopt;
  return e->port();
}
}  // namespace

bool RewritesPorts(const std::vector<std::string>& cands) {
  if (cands.size() < 2) return false;
  auto pub = candPort(cands.front()), local = candPort(cands.back());
  return pub && local && *pub != *local;
}

Task<void> Endpoint::punch(ContextPtr ctx, std::vector<std::string> peerCands) {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.punchPkt.empty()) im.punchPkt = MakePunch({});
  for (const auto& c : peerCands) {
    if (auto e = ResolveV4(c)) {
      im.addPeer(*e);
      if (std::find(im.announced.begin(), im.announced.end(), *e) == im.announced.end()) im.announced.push_back(*e);
    }
  }
  // Ports around the peer's public one, nearest first, when its network rewrites ports.
  std::vector<Udp::endpoint> guesses;
  if (RewritesPorts(peerCands) && im.opts.predictPorts > 0) {
    auto pub = *ResolveV4(peerCands.front());
    for (int k = 1; static_cast<int>(guesses.size()) < im.opts.predictPorts && k < 65536; k++) {
      for (int sign : {1, -1}) {
        int p = pub.port() + sign * k;
        if (p > 0 && p < 65536 && static_cast<int>(guesses.size()) < im.opts.predictPorts) {
          guesses.emplace_back(pub.address(), static_cast<uint16_t>(p));
        }
      }
    }
  }
  size_t guessed = 0;
  for (int round = 0; round < im.opts.punchRounds && !im.closed && !ctx->Done(); round++) {
    for (int i = 0; i < im.opts.predictPerRound && guessed < guesses.size(); i++, guessed++) {
      im.addPeer(guesses[guessed]);
      im.st.predicted++;
    }
    auto to = im.peers;  // a punch may teach an address while the round is sent
    for (const auto& e : to) {
      boost::system::error_code ec;
      im.sock.send_to(asio::buffer(im.punchPkt), e, 0, ec);
    }
    auto tick = SleepFor(im.opts.punchEvery, ctx);
    if (!(co_await std::move(tick)).has_value()) break;
  }
}

void Endpoint::Close() {
  auto& im = *impl_;
  if (im.keep || im.closed) return;
  im.closed = true;
  // The callback set by HostAccept captures a shared pointer to this endpoint; clearing it breaks
  // that cycle.
  im.onAccept = nullptr;
  im.ctx->Cancel();
  im.closeAllQuic();
  boost::system::error_code ec;
  im.sock.close(ec);
  im.waiters.wakeAll();
}

}  // namespace corvane::p2p
