// One QUIC connection (ngtcp2 with GnuTLS) on an endpoint's socket. Packets arrive from the endpoint's
// reader; whatever ngtcp2 wants to send is written at once (flush) and its timers run on one Asio timer
// per connection, so everything happens on the endpoint's executor.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/rand.h"
#include "p2p/internal/endpoint_impl.h"
#include "p2p/internal/tls.h"
#include "p2p/internal/udp_io.h"
#include "p2p/packets.h"

namespace corvane::p2p {

namespace {

constexpr size_t kCidLen = 16;
constexpr size_t kSpareChunks = 32;
constexpr size_t kPacketRoom = 2048;  // the most one QUIC packet may take in the batch
// QUIC requires TLS 1.3, so older versions are removed. The compatibility mode is meant for TLS
// over TCP and is not allowed in QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Time stamps for ngtcp2 come from Clock, so armTimer can turn an expiry straight back into a
// Clock time point.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}
uint64_t ns(Duration d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }

QuicConn* self(void* user) { return static_cast<QuicConn*>(user); }

// These functions are called by ngtcp2 from inside its own calls, with the QuicConn as user
// pointer. Packets must not be written from a callback, so the handlers behind them change state
// and wake waiters but do not call flush.
void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomFill(dest, len); }
int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  RandomFill(cid->data, cidlen);
  cid->datalen = cidlen;
  return self(user)->onNewCid(cid->data, cidlen, token);
}
int removeCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) { return self(user)->onRemoveCid(cid->data, cid->datalen); }
int streamDataCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t off, const uint8_t* data, size_t len, void* user,
                 void*) {
  return self(user)->onStreamData(id, flags, off, data, len);
}
int streamOpenCb(ngtcp2_conn*, int64_t id, void* user) { return self(user)->onStreamOpen(id); }
int ackedCb(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* user, void*) {
  return self(user)->onAcked(id, off, len);
}
int streamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t appErr, void* user, void*) {
  return self(user)->onStreamEnd(id, appErr, false);
}
int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t appErr, void* user, void*) {
  return self(user)->onStreamEnd(id, appErr, true);
}
int handshakeDoneCb(ngtcp2_conn* conn, void* user) {
  // Both sides offer only our protocol; a peer that negotiated none is not ours.
  auto* tls = static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(conn));
  gnutls_datum_t proto{};
  // The sizes are compared first, so memcmp stays within both names. A failure here makes the
  // ngtcp2 call in progress return an error, which onPacket and flush pass to fail.
  if (gnutls_alpn_get_selected_protocol(tls, &proto) != 0 || proto.size != std::strlen(kAlpn) ||
      std::memcmp(proto.data, kAlpn, proto.size) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self(user)->onHandshakeDone();
  return 0;
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

void fillCallbacks(ngtcp2_callbacks& cb, bool server) {
  // Zeroing leaves each callback that is not set below null, which ngtcp2 takes as not provided.
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.remove_connection_id = removeCidCb;
  cb.recv_stream_data = streamDataCb;
  cb.stream_open = streamOpenCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;
  cb.handshake_completed = handshakeDoneCb;
}

void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicOptions& o) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowTs();
  s.handshake_timeout = ns(o.handshakeIdle);
  // The two maxima limit how far ngtcp2 may grow the receive windows; streamWindow and connWindow
  // below are the credit the peer starts with.
  s.max_stream_window = o.maxStreamWindow;
  s.max_window = o.maxConnWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = o.streamWindow;
  p.initial_max_stream_data_bidi_remote = o.streamWindow;
  p.initial_max_data = o.connWindow;
  p.max_idle_timeout = ns(o.idle);
}

}  // namespace

// GnuTLS holds the address of ref as its session pointer, which is how the ngtcp2 TLS helper gets
// from a session back to the connection. It must therefore stay in place as long as the session
// lives.
struct QuicConn::ConnRef {
  ngtcp2_crypto_conn_ref ref;
  QuicConn* owner;
};

namespace {
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn(); }
}  // namespace

QuicConn::QuicConn(std::shared_ptr<Endpoint> ep, Udp::endpoint remote)
    : ep_(std::move(ep)), remote_(remote), timer_(ep_->impl().ex), waiters_(ep_->impl().ex) {}

QuicConn::~QuicConn() {
  // The connection goes before the TLS session it uses. Either can be null when setup stopped
  // halfway.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(static_cast<gnutls_session_t>(tls_));
}

// Needs conn_ to exist already, because the finished session is attached to it at the end. On
// failure the object is left half built for the destructor to release.
Status QuicConn::setupTls(bool server) {
  ref_ = std::make_unique<ConnRef>();
  ref_->ref.get_conn = getConn;
  ref_->ref.user_data = this;
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rv < 0) return Internal(std::string("p2p tls: ") + gnutls_strerror(rv));
  // Stored right after creation, so the early returns below leave the session to the destructor.
  tls_ = s;
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) return Internal(std::string("p2p tls: ") + gnutls_strerror(rv));
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0) {
    return Internal("p2p tls: configure session");
  }
  gnutls_session_set_ptr(s, &ref_->ref);
  // GnuTLS keeps a pointer to the credentials, not a copy, so creds_ has to outlive the session.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_->cred)) < 0) {
    return Internal(std::string("p2p tls: ") + gnutls_strerror(rv));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), static_cast<unsigned>(std::strlen(kAlpn))};
  // The server makes a common protocol mandatory, so its handshake fails without one. The client
  // sets no such flag and relies on the check in handshakeDoneCb.
  if ((rv = gnutls_alpn_set_protocols(s, &alpn, 1, server ? GNUTLS_ALPN_MANDATORY : 0)) < 0) {
    return Internal(std::string("p2p tls: ") + gnutls_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, s);
  return Ok();
}

static void disableGrease(ngtcp2_conn* c) {
  // This ngtcp2 always offers to accept packets with the fixed bit cleared; then the peer may send
  // QUIC packets whose first byte looks like ours (zero). Withdraw the offer before the transport
  // parameters are encoded into the first TLS flight.
  auto* p = const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_local_transport_params(c));
  p->grease_quic_bit = 0;
}

// Prepares an outgoing connection without sending anything; packets leave only with a later flush.
// ngtcp2 gets a raw pointer to the object, which stays valid because the destructor deletes conn_.
Result<std::shared_ptr<QuicConn>> QuicConn::NewClient(std::shared_ptr<Endpoint> ep, Udp::endpoint remote) {
  auto& im = ep->impl();
  auto qc = std::make_shared<QuicConn>(ep, remote);
  auto creds = MakeClientCreds();
  if (!creds.has_value()) return creds.error();
  qc->creds_ = *creds;
  ngtcp2_cid dcid, scid;
  // The destination id is a random placeholder until the server names its own. Only scid goes into
  // the endpoint's table, since packets to this side carry that one.
  dcid.datalen = scid.datalen = kCidLen;
  RandomFill(dcid.data, kCidLen);
  RandomFill(scid.data, kCidLen);
  ngtcp2_path path{{const_cast<sockaddr*>(im.local.data()), static_cast<ngtcp2_socklen>(im.local.size())},
                   {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
                   nullptr};
  ngtcp2_callbacks cb;
  fillCallbacks(cb, false);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillSettings(s, p, im.opts.quic);
  p.initial_max_streams_bidi = 0;  // the host never opens a stream
  int rv = ngtcp2_conn_client_new(&qc->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, qc.get());
  if (rv != 0) return Internal(std::string("p2p quic: ") + ngtcp2_strerror(rv));
  disableGrease(qc->conn_);
  ngtcp2_conn_set_keep_alive_timeout(qc->conn_, ns(im.opts.quic.keepAlive));
  if (auto st = qc->setupTls(false); !st.has_value()) return st.error();
  // Done last, so a failed setup leaves no entry in the table.
  qc->registerCid(scid.data, scid.datalen);
  return qc;
}

// Prepares the answering side from the header of a client's first packet, whose source id becomes
// the destination id here. The packet itself is not read in this method.
Result<std::shared_ptr<QuicConn>> QuicConn::NewServer(std::shared_ptr<Endpoint> ep, Udp::endpoint remote,
                                                      const ngtcp2_pkt_hd& hd) {
  auto& im = ep->impl();
  if (!im.serverCreds) return Internal("p2p quic: not listening");
  auto qc = std::make_shared<QuicConn>(ep, remote);
  qc->creds_ = im.serverCreds;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  RandomFill(scid.data, kCidLen);
  ngtcp2_path path{{const_cast<sockaddr*>(im.local.data()), static_cast<ngtcp2_socklen>(im.local.size())},
                   {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
                   nullptr};
  ngtcp2_callbacks cb;
  fillCallbacks(cb, true);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fillSettings(s, p, im.opts.quic);
  p.initial_max_streams_bidi = 1;  // the viewer's one stream
  // The server repeats the destination id of the client's first packet in its transport
  // parameters, and the client ends the handshake if it does not match.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  RandomFill(p.stateless_reset_token, sizeof p.stateless_reset_token);
  int rv = ngtcp2_conn_server_new(&qc->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, qc.get());
  if (rv != 0) return Internal(std::string("p2p quic: ") + ngtcp2_strerror(rv));
  disableGrease(qc->conn_);
  ngtcp2_conn_set_keep_alive_timeout(qc->conn_, ns(im.opts.quic.keepAlive));
  if (auto st = qc->setupTls(true); !st.has_value()) return st.error();
  qc->registerCid(scid.data, scid.datalen);
  // The client goes on using the id it made up until it learns the server's. It is noted here
  // without touching byCid, so that terminate also clears an entry under it that points to this
  // connection.
  qc->cids_.push_back(std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen));
  return qc;
}

// The table's shared pointer also keeps the connection alive. The copy of the key in cids_ is what
// lets terminate find the entries again.
void QuicConn::registerCid(const uint8_t* d, size_t n) {
  std::string k(reinterpret_cast<const char*>(d), n);
  ep_->impl().byCid[k] = shared_from_this();
  cids_.push_back(std::move(k));
}

int QuicConn::onNewCid(uint8_t* cid, size_t len, uint8_t* token) {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, len);
  RandomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  registerCid(cid, len);
  return 0;
}

int QuicConn::onRemoveCid(const uint8_t* cid, size_t len) {
  std::string k(reinterpret_cast<const char*>(cid), len);
  auto& m = ep_->impl().byCid;
  // An id that now belongs to another connection stays in the table.
  if (auto it = m.find(k); it != m.end() && it->second.get() == this) m.erase(it);
  std::erase(cids_, k);
  return 0;
}

int QuicConn::onStreamOpen(int64_t id) {
  // On the server the first stream opened by the client becomes the link's stream, and later ones
  // do not replace it. The client gets its id from openStream.
  if (stream_ < 0 && ngtcp2_conn_is_server(conn_)) stream_ = id;
  waiters_.wakeAll();
  return 0;
}

// Appends to rx_, where rxPos_ marks how far the reader has got. Credit for these bytes is not
// returned here but in rxTake, so a slow reader holds the peer back at the window.
int QuicConn::onStreamData(int64_t id, uint32_t flags, uint64_t, const uint8_t* data, size_t len) {
  if (id != stream_) {
    // Not our stream: take its credit back at once so it cannot stall the connection.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  // Dropping the read part only once it is at least half of the buffer keeps copying low: with 600
  // of 1000 bytes read, 400 are moved; with 300 read, nothing is.
  if (rxPos_ > 0 && rxPos_ * 2 >= rx_.size()) {
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rxPos_));
    rxPos_ = 0;
  }
  rx_.insert(rx_.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    rxEnd_ = true;
    rxErr_ = Closed("quic: stream ended by peer");
  }
  waiters_.wakeAll();
  return 0;
}

int QuicConn::onStreamEnd(int64_t id, uint64_t appErr, bool reset) {
  // After a FIN rxEnd_ is already set, so the later close of the stream does not replace the
  // message of a normal end.
  if (id == stream_ && !rxEnd_) {
    rxEnd_ = true;
    rxErr_ = Closed(std::string("quic: stream ") + (reset ? "reset" : "closed") + " by peer (" + std::to_string(appErr) + ")");
  }
  waiters_.wakeAll();
  return 0;
}

// Releases chunks from the front once their last byte is acknowledged. txBase_ is the stream
// offset of the first chunk kept: with chunks of 100 and 50 bytes and 120 acknowledged, the first
// goes, txBase_ becomes 100, and the second stays until 150.
int QuicConn::onAcked(int64_t id, uint64_t off, uint64_t len) {
  if (id != stream_) return 0;
  txAcked_ = std::max(txAcked_, off + len);
  while (!tx_.empty() && txBase_ + tx_.front().size() <= txAcked_) {
    txBase_ += tx_.front().size();
    // Acknowledged chunks keep their memory for the next messages: fresh 64 KiB buffers for every
    // message cost more in page faults than the copy itself.
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(tx_.front()));
    tx_.pop_front();
  }
  waiters_.wakeAll();
  return 0;
}

void QuicConn::markHalfOpen() {
  if (halfOpen_) return;
  halfOpen_ = true;
  auto& st = ep_->impl().st;
  st.halfOpen++;
  st.halfOpenPeak = std::max(st.halfOpenPeak, st.halfOpen);
}

void QuicConn::endHalfOpen() {
  if (!halfOpen_) return;
  halfOpen_ = false;
  ep_->impl().st.halfOpen--;
}

void QuicConn::onHandshakeDone() {
  endHalfOpen();
  hsDone_ = true;
  waiters_.wakeAll();
}

Status QuicConn::openStream() {
  if (closed_) return err_;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr);
  if (rv != 0) return Unavailable(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
  return Ok();
}

// Counts n bytes as read, where n must not exceed the unread rest. The credit goes back to both
// the stream and the connection window, and flush lets the peer know.
void QuicConn::rxTake(size_t n) {
  if (n == 0) return;
  rxPos_ += n;
  if (rxPos_ == rx_.size()) {
    rx_.clear();
    rxPos_ = 0;
  }
  // Buffered bytes can still be taken after the end, but then there is no peer to give credit to.
  if (closed_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  flush();
}

// Joins a and b into one chunk at the end of the stream. ngtcp2 does not copy stream data and may
// have to send it again, so a queued chunk must stay unchanged until onAcked releases it.
void QuicConn::txQueue(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() && b.empty()) return;
  Bytes chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
    chunk.clear();
  }
  chunk.reserve(a.size() + b.size());
  chunk.insert(chunk.end(), a.begin(), a.end());
  chunk.insert(chunk.end(), b.begin(), b.end());
  if (chunk.empty()) return;
  txEnd_ += chunk.size();
  tx_.push_back(std::move(chunk));
  flush();
}

// Waits until cond holds, testing it again after each wake, since wakeAll does not say what
// changed. cond comes before closed_, so a condition that is already met succeeds even on a closed
// connection.
Task<Status> QuicConn::waitFor(std::function<bool()> cond, std::optional<Clock::time_point> deadline) {
  auto keep = shared_from_this();
  while (true) {
    if (cond()) co_return Ok();
    if (closed_) co_return err_;
    if (deadline && Clock::now() >= *deadline) co_return DeadlineExceeded();
    if (!co_await waiters_.wait(deadline)) co_return Cancelled();
  }
}

// Returns the space behind the packets already batched, sending those first if maxLen more bytes
// would pass the limit. batchLen_ does not change while ngtcp2 is still filling a packet, so the
// next call gives the same buffer, as ngtcp2 needs.
uint8_t* QuicConn::packetRoom(size_t maxLen) {
  if (!batchBuf_) batchBuf_ = std::make_unique<uint8_t[]>(kMaxBatchBytes + kPacketRoom);
  if (batchLen_ + maxLen > kMaxBatchBytes) sendBatch();
  return batchBuf_.get() + batchLen_;
}

void QuicConn::commitPacket(size_t n, const Udp::endpoint& to) {
  pktsSent_++;
  bool joins = batchN_ > 0 && to == batchTo_ && n <= batchSeg_ && !batchShort_ && batchN_ < kMaxSegments;
  if (batchN_ > 0 && !joins) {
    // The packet already sits after the batch: send the batch without it, then move it to the front.
    size_t at = batchLen_;
    sendBatch();
    std::memmove(batchBuf_.get(), batchBuf_.get() + at, n);
  }
  if (batchN_ == 0) {
    batchTo_ = to;
    batchSeg_ = n;
  }
  batchLen_ += n;
  batchN_++;
  if (n < batchSeg_) batchShort_ = true;  // a shorter datagram can only end a batch
}

// Hands the batch to the socket and queues whatever did not go out. The rest is copied because
// batchBuf_ is reused at once. If the socket is closed, the batch is dropped.
void QuicConn::sendBatch() {
  if (batchN_ == 0) return;
  auto& im = ep_->impl();
  const uint8_t* data = batchBuf_.get();
  size_t sent = 0;
  if (!blocked_ && im.sock.is_open()) {
    sent = SendSegments(im.sock.native_handle(), data, batchLen_, batchSeg_, batchTo_, im.gso);
  } else if (!im.sock.is_open()) {
    sent = batchLen_;
  }
  if (sent < batchLen_) {
    pending_.push_back(Pending{Bytes(data + sent, data + batchLen_), batchSeg_, batchTo_});
    // The flag keeps a second waitWritable from starting. While it is set, later batches line up
    // in pending_ behind this one, which keeps the order.
    if (!blocked_) {
      blocked_ = true;
      Spawn(im.ex, waitWritable(), "quic send");
    }
  }
  batchLen_ = 0;
  batchN_ = 0;
  batchShort_ = false;
}

Task<void> QuicConn::waitWritable() {
  auto keep = shared_from_this();
  auto& sock = ep_->impl().sock;
  while (!closed_ && sock.is_open() && !pending_.empty()) {
    auto [ec] = co_await sock.async_wait(Udp::socket::wait_write, kUseAwaitable);
    if (ec || closed_ || !sock.is_open()) break;
    while (!pending_.empty()) {
      auto& p = pending_.front();
      size_t sent = SendSegments(sock.native_handle(), p.data.data(), p.data.size(), p.seg, p.to, ep_->impl().gso);
      // The unsent tail stays at the front with its segment size and waits for the next time the
      // socket is writable.
      if (sent < p.data.size()) {
        p.data.erase(p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(sent));
        break;
      }
      pending_.pop_front();
    }
  }
  pending_.clear();
  blocked_ = false;
  // flush returned early for as long as blocked_ was set, so data, acknowledgements and the timer
  // update are caught up here.
  if (!closed_) flush();
}

// Asks ngtcp2 for packets until it has none, the burst limit is reached or the socket blocks, then
// sends the batch and sets the timer. It has to follow whatever gives ngtcp2 something new to
// send.
void QuicConn::flush() {
  if (closed_ || blocked_ || !conn_) return;
  auto& im = ep_->impl();
  size_t maxUdp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kPacketRoom);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // A quantum of 12000 bytes with packets of 1200 allows 10 packets per call, and a quantum below
  // one packet still allows one.
  size_t maxPkts = std::max<size_t>(1, quantum / std::max<size_t>(maxUdp, 1));
  ngtcp2_tstamp ts = nowTs();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  bool streamBlocked = false;
  size_t sent = 0;
  while (sent < maxPkts) {
    ngtcp2_vec vec[8];
    size_t nv = 0;
    int64_t sid = -1;
    if (!streamBlocked && stream_ >= 0 && txSent_ < txEnd_) {
      uint64_t base = txBase_;
      // Collects up to 8 pieces starting at txSent_. With txBase_ 1000, chunks of 300 and 500
      // bytes and txSent_ 1400, the first chunk is passed over and the second gives its last 400
      // bytes.
      for (const auto& c : tx_) {
        uint64_t end = base + c.size();
        if (end > txSent_ && nv < 8) {
          size_t skip = txSent_ > base ? static_cast<size_t>(txSent_ - base) : 0;
          vec[nv].base = const_cast<uint8_t*>(c.data()) + skip;
          vec[nv].len = c.size() - skip;
          nv++;
        }
        base = end;
        if (nv == 8) break;
      }
      sid = stream_;
    }
    ngtcp2_ssize ndatalen = -1;
    // Packets are written straight into the batch.
    uint8_t* buf = packetRoom(maxUdp);
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, maxUdp, &ndatalen,
                                               NGTCP2_WRITE_STREAM_FLAG_MORE, sid, vec, nv, ts);
    if (n < 0) {
      // The data was taken but the packet still has room, so the loop goes on filling it with the
      // next pieces. It counts as sent only when it is complete.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        txSent_ += static_cast<uint64_t>(ndatalen);
        continue;
      }
      // The stream cannot take data now, but the loop continues without it so that
      // acknowledgements, window updates and a partly filled packet still go out.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        streamBlocked = true;
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    // ndatalen stays at -1 when the packet carries no stream data.
    if (ndatalen > 0) txSent_ += static_cast<uint64_t>(ndatalen);
    if (n == 0) break;
    Udp::endpoint to;
    std::memcpy(to.data(), ps.path.remote.addr, std::min<size_t>(ps.path.remote.addrlen, sizeof(sockaddr_in6)));
    to.resize(ps.path.remote.addrlen);
    sent++;
    commitPacket(static_cast<size_t>(n), to);
    // Further packets would only pile up in pending_; waitWritable calls flush again.
    if (blocked_) break;
  }
  sendBatch();
  // Gives ngtcp2 the time of this burst for pacing, so it comes before armTimer reads the expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  (void)im;
  armTimer();
}

void QuicConn::armTimer() {
  if (closed_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means that ngtcp2 has no timer pending.
  due_ = exp == UINT64_MAX ? Clock::time_point::max()
                           : Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(exp)));
  if (!timerRunning_) {
    timerRunning_ = true;
    timer_.expires_at(due_);
    Spawn(ep_->impl().ex, timerLoop(), "quic timer");
    return;
  }
  // Only an earlier due time re-arms the timer (waking the loop to wait again). A later one waits for
  // the timer to go off: the loop then finds the due time not reached and waits on. Every flush moves
  // the due time, and re-arming each time costs more than the odd early wake-up.
  if (due_ < timer_.expiry()) timer_.expires_at(due_);
}

// A single loop serves the connection until it closes, holding a reference meanwhile. The wait
// also ends when armTimer moves the timer, so the result is ignored and the clock is compared with
// due_ instead.
Task<void> QuicConn::timerLoop() {
  auto keep = shared_from_this();
  while (!closed_) {
    (void)co_await timer_.async_wait(kUseAwaitable);
    if (closed_) break;
    if (Clock::now() < due_) {
      if (timer_.expiry() != due_) timer_.expires_at(due_);
      continue;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
    if (rv != 0) {
      fail(rv);
      break;
    }
    // With the timer parked at the maximum, armTimer, which only ever moves it earlier, can set
    // whatever due time flush finds next.
    due_ = Clock::time_point::max();
    timer_.expires_at(due_);
    flush();
  }
  timerRunning_ = false;
}

// Feeds one datagram to ngtcp2, which runs the callbacks above. keep holds the object through
// this, since a callback or fail can remove its table entries.
void QuicConn::onPacket(const Udp::endpoint& from, std::span<const uint8_t> d) {
  if (closed_) return;
  auto keep = shared_from_this();
  auto& im = ep_->impl();
  ngtcp2_path path{{const_cast<sockaddr*>(im.local.data()), static_cast<ngtcp2_socklen>(im.local.size())},
                   {const_cast<sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), nowTs());
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Joins the endpoint's dirty list instead of flushing for each packet; the flag prevents a
  // second entry while one is waiting.
  if (!dirty_) {
    dirty_ = true;
    im.dirty.push_back(shared_from_this());
  }
}

// Turns an ngtcp2 error into the final state and the message waiters see. When the peer has
// closed, on a timeout or when ngtcp2 asks to drop the connection, nothing is sent; other errors
// are first reported to the peer.
void QuicConn::fail(int liberr) {
  if (closed_) return;
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn_, &ce);
    std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
    terminate(Error(ErrCode::kClosed,
                    "quic: closed by peer (code " + std::to_string(ce.error_code) + (reason.empty() ? "" : ", " + reason) + ")"));
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    terminate(DeadlineExceeded("quic: idle timeout"));
    return;
  }
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(DeadlineExceeded("quic: handshake timeout"));
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_RETRY) {
    terminate(Unavailable(std::string("quic: ") + ngtcp2_strerror(liberr)));
    return;
  }
  // Tell the peer, once, then end.
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ce, nowTs());
  if (n > 0) {
    boost::system::error_code ec;
    ep_->impl().sock.send_to(asio::buffer(buf, static_cast<size_t>(n)), remote_, 0, ec);
  }
  terminate(Unavailable(std::string("quic: ") + ngtcp2_strerror(liberr)));
}

// Ends the connection from this side with an application code. The closing packet skips the batch
// and is tried once, with send errors ignored, because terminate follows either way.
void QuicConn::closeApp(uint64_t code, const std::string& reason) {
  if (closed_) return;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ce, nowTs());
  if (n > 0) {
    Udp::endpoint to;
    std::memcpy(to.data(), ps.path.remote.addr, std::min<size_t>(ps.path.remote.addrlen, sizeof(sockaddr_in6)));
    to.resize(ps.path.remote.addrlen);
    boost::system::error_code ec;
    ep_->impl().sock.send_to(asio::buffer(buf, static_cast<size_t>(n)), to, 0, ec);
  }
  terminate(Closed("quic: connection closed"));
}

void QuicConn::terminate(Error why) {
  if (closed_) return;
  auto keep = shared_from_this();  // the endpoint's table may hold the last reference
  closed_ = true;
  endHalfOpen();
  err_ = std::move(why);
  auto& m = ep_->impl().byCid;
  for (const auto& k : cids_) {
    if (auto it = m.find(k); it != m.end() && it->second.get() == this) m.erase(it);
  }
  cids_.clear();
  timer_.cancel();
  waiters_.wakeAll();
}

}  // namespace corvane::p2p
