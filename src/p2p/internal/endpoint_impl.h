// Internals of the direct transport shared by endpoint.cpp, quic_conn.cpp and link.cpp.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <map>
#include <unordered_set>

#include "p2p/endpoint.h"

struct ngtcp2_conn;
struct ngtcp2_pkt_hd;

namespace corvane::p2p {

using Udp = asio::ip::udp;

// Wakes every waiting coroutine of one object when its state changes; each re-checks its condition.
class Waiters {
 public:
  explicit Waiters(Executor ex) : ex_(std::move(ex)) {}
  void wakeAll() {
    for (auto* t : timers_) t->cancel();
  }
  // Sleeps until a wake-up or the deadline. False when the awaiting task was cancelled.
  Task<bool> wait(std::optional<Clock::time_point> deadline);

 private:
  Executor ex_;
  std::unordered_set<asio::steady_timer*> timers_;
};

class QuicConn;
struct TlsCreds;

struct EndpointImpl {
  explicit EndpointImpl(Executor e) : ex(e), sock(e), replyReady(e), waiters(e) {}
  Executor ex;
  Udp::socket sock;
  EndpointOptions opts;
  std::vector<std::string> cands;
  ContextPtr ctx;                   // the endpoint's life; ends the reader
  std::optional<std::string> stun;  // the one-slot hand-over of probe replies
  Signal replyReady;
  bool keep = false;
  bool closed = false;
  EndpointStats st;
  Udp::endpoint local;  // the path's local address for QUIC (the bound address and port)
  // Connections by every connection ID they answer to.
  std::map<std::string, std::shared_ptr<QuicConn>> byCid;
  // Set while HostAccept listens: receives each new server connection.
  std::function<void(std::shared_ptr<QuicConn>)> onAccept;
  std::shared_ptr<TlsCreds> serverCreds;
  Waiters waiters;
  // Connections that took packets in the reader's current batch; each writes once the batch is done.
  std::vector<std::shared_ptr<QuicConn>> dirty;
  bool gso = true;  // cleared when the kernel refuses segmentation offload
  // The probe in flight and where it went: only a reply from there that echoes it counts.
  Bytes probe;
  bool probeFailed = false;
  std::optional<Udp::endpoint> probeTo;
  // The session's punch token and the punch packet that carries it.
  Bytes token;
  Bytes punchPkt;
  // Where punches go: the peer's announced candidates, then learnt and predicted addresses.
  std::vector<Udp::endpoint> peers;
  std::vector<Udp::endpoint> announced;
  std::vector<Udp::endpoint> learnt;
  // Host, while listening: the sources whose Initials may start a connection.
  std::vector<Udp::endpoint> admitted;
  // Viewer, while dialling: called for each newly learnt address.
  std::function<void(const Udp::endpoint&)> onLearnt;
  // Tests: sees every datagram handed to the probe/punch reader.
  std::function<void(std::span<const uint8_t>, const Udp::endpoint&)> ownHook;

  void dispatch(std::shared_ptr<Endpoint> self, std::span<const uint8_t> d, const Udp::endpoint& from);
  void dispatchQuic(std::shared_ptr<Endpoint> self, std::span<const uint8_t> d, const Udp::endpoint& from);
  void closeAllQuic();
  // A token-carrying punch from `from`: remembers an address not yet known and answers it.
  void learn(const Udp::endpoint& from);
  void addPeer(const Udp::endpoint& e);
  void flushDirty();
};

// Parses an "ip:port" IPv4 candidate.
std::optional<Udp::endpoint> ResolveV4(const std::string& cand);

// One QUIC connection on an endpoint, driven by the endpoint's reader and its own timer.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  static Result<std::shared_ptr<QuicConn>> NewClient(std::shared_ptr<Endpoint> ep, Udp::endpoint remote);
  static Result<std::shared_ptr<QuicConn>> NewServer(std::shared_ptr<Endpoint> ep, Udp::endpoint remote,
                                                     const ngtcp2_pkt_hd& hd);
  ~QuicConn();

  // Hands one packet to QUIC; what it wants to send in reply is written when the endpoint's reader
  // ends its batch (flushDirty).
  void onPacket(const Udp::endpoint& from, std::span<const uint8_t> d);
  // Writes whatever QUIC wants to send now and re-arms the timer.
  void flush();
  void flushIfDirty() {
    dirty_ = false;
    flush();
  }

  // Waits until cond() holds (Ok), the connection ends (its error), the deadline passes or the
  // awaiting task is cancelled.
  Task<Status> waitFor(std::function<bool()> cond, std::optional<Clock::time_point> deadline);

  bool handshakeDone() const { return hsDone_; }
  bool closed() const { return closed_; }
  const Error& err() const { return err_; }
  int64_t stream() const { return stream_; }
  Status openStream();

  // Receive side of the stream: bytes not yet taken, and whether the peer ended or reset it.
  std::span<const uint8_t> rxData() const { return {rx_.data() + rxPos_, rx_.size() - rxPos_}; }
  void rxTake(size_t n);
  bool rxEnded() const { return rxEnd_; }
  const Error& rxErr() const { return rxErr_; }

  // Send side: queue bytes on the stream (copied), and how much is queued but not acknowledged.
  void txQueue(std::span<const uint8_t> a, std::span<const uint8_t> b);
  size_t txOutstanding() const { return txEnd_ - txAcked_; }

  // Sends a connection close with an application error code and reason, then ends the connection.
  void closeApp(uint64_t code, const std::string& reason);
  // Ends the connection without sending anything.
  void terminate(Error why);

  Waiters& waiters() { return waiters_; }

  // ngtcp2 callbacks reach these.
  int onStreamData(int64_t id, uint32_t flags, uint64_t off, const uint8_t* data, size_t len);
  int onStreamOpen(int64_t id);
  int onAcked(int64_t id, uint64_t off, uint64_t len);
  int onStreamEnd(int64_t id, uint64_t appErr, bool reset);
  int onNewCid(uint8_t* cid, size_t len, uint8_t* token);
  int onRemoveCid(const uint8_t* cid, size_t len);
  void onHandshakeDone();
  ngtcp2_conn* conn() const { return conn_; }
  // A server connection counts as half-open from its first Initial until its handshake ends either way.
  void markHalfOpen();
  uint64_t packetsSent() const { return pktsSent_; }

  QuicConn(std::shared_ptr<Endpoint> ep, Udp::endpoint remote);

 private:
  Status setupTls(bool server);
  void registerCid(const uint8_t* d, size_t n);
  void armTimer();
  Task<void> timerLoop();
  Task<void> waitWritable();
  // Where the next packet (at most maxLen bytes) is written: the end of the batch, which is sent first
  // when the packet might not fit.
  uint8_t* packetRoom(size_t maxLen);
  // Adds the n bytes just written at packetRoom to the batch, sending the batch before them when they
  // cannot join it (another address, a larger packet, or the batch is full).
  void commitPacket(size_t n, const Udp::endpoint& to);
  // Sends the batch; what the full socket refuses waits in pending_ for waitWritable.
  void sendBatch();
  void fail(int liberr);

  std::shared_ptr<Endpoint> ep_;
  Udp::endpoint remote_;
  ngtcp2_conn* conn_ = nullptr;
  void* tls_ = nullptr;  // gnutls_session_t
  std::shared_ptr<TlsCreds> creds_;
  struct ConnRef;
  std::unique_ptr<ConnRef> ref_;
  asio::steady_timer timer_;
  Waiters waiters_;
  std::vector<std::string> cids_;
  bool hsDone_ = false;
  bool closed_ = false;
  bool halfOpen_ = false;
  uint64_t pktsSent_ = 0;
  void endHalfOpen();
  bool blocked_ = false;  // the socket's send buffer is full; a waiter will flush
  bool timerRunning_ = false;
  Clock::time_point due_ = Clock::time_point::max();  // when QUIC's next timer is due
  Error err_;
  int64_t stream_ = -1;
  Bytes rx_;
  size_t rxPos_ = 0;
  bool rxEnd_ = false;
  Error rxErr_;
  // Send queue: chunks in stream order; txBase_ is the stream offset of the first chunk's first byte.
  std::deque<Bytes> tx_;
  std::vector<Bytes> spare_;  // acknowledged chunks kept for reuse
  uint64_t txBase_ = 0;
  uint64_t txSent_ = 0;   // offset up to which ngtcp2 has taken data
  uint64_t txEnd_ = 0;    // offset after the last queued byte
  uint64_t txAcked_ = 0;
  bool dirty_ = false;
  // The batch being built: equal-sized packets to one address, the last one possibly shorter.
  std::unique_ptr<uint8_t[]> batchBuf_;
  size_t batchLen_ = 0;
  size_t batchSeg_ = 0;
  size_t batchN_ = 0;
  bool batchShort_ = false;
  Udp::endpoint batchTo_;
  struct Pending {
    Bytes data;
    size_t seg;
    Udp::endpoint to;
  };
  std::deque<Pending> pending_;  // batches (or their rest) the full socket refused, in order
};

}  // namespace corvane::p2p
