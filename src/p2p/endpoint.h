// The direct transport: one IPv4 UDP socket per session attempt (Endpoint) that learns its public
// address from the rendezvous server's probe, punches holes towards the peer's candidates, and carries
// the QUIC link (Conn) on the same socket, so the NAT mapping opened by the probe and the punching is
// the one QUIC then uses.
//
// Threading: an Endpoint and its links belong to the executor Open ran on (the I/O thread); QUIC is
// driven by that executor's timers and socket reads, never by a thread of its own. Every Task-returning
// member is awaited from a coroutine running there; Close may only be called there too.
//
// Ownership: the setup that opens an endpoint closes it, unless a link took it over (keep): then Close
// does nothing and the link's Close closes the endpoint in the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/msg_conn.h"
#include "core/result.h"

namespace corvane::p2p {

inline constexpr const char* kAlpn = "halvern-p2p";

struct QuicOptions {
  Duration handshakeIdle = std::chrono::seconds(4);
  Duration idle = std::chrono::seconds(25);
  Duration keepAlive = std::chrono::seconds(5);
  uint64_t streamWindow = 2ull << 20;
  uint64_t maxStreamWindow = 16ull << 20;
  uint64_t connWindow = 4ull << 20;
  uint64_t maxConnWindow = 32ull << 20;
  // Host: how long an accepted connection may take to deliver its opening byte once its stream is open.
  Duration openingByte = std::chrono::seconds(3);
  // Viewer: candidate j is dialled after dialFirst + j * dialStep.
  Duration dialFirst = std::chrono::milliseconds(150);
  Duration dialStep = std::chrono::milliseconds(50);
  // Unsent and unacknowledged bytes a writer may leave queued before WriteMessage waits.
  size_t sendQueue = 8u << 20;
};

struct EndpointOptions {
  Duration probeWait = std::chrono::milliseconds(400);
  int probeTries = 3;
  Duration punchEvery = std::chrono::milliseconds(100);
  int punchRounds = 40;
  // Viewer: how long its punches wait, so that the host's first punches (sent when the viewer's
  // candidates arrive over the relay) open the host's NAT mapping first. A router that accepts
  // unsolicited UDP to itself would otherwise keep the viewer's early punch against the host's
  // public port and map the host's packets to another one.
  Duration viewerPunchDelay = std::chrono::milliseconds(100);
  // Sources of token-carrying punches from addresses the peer did not announce that are taken as the
  // peer's too (punched, dialled by the viewer, admitted by the host).
  size_t maxLearnt = 8;
  // When the peer's network rewrites ports (its public port differs from its local one), the ports
  // around the public one are punched as well: at most this many extra destinations, added a few per
  // round within the punch rounds.
  int predictPorts = 64;
  int predictPerRound = 8;
  // Host: server connections whose handshake has not finished; Initials beyond them are dropped.
  size_t maxHalfOpen = 8;
  // The address the socket binds; tests use 127.0.0.1. Candidates still list localIPs().
  std::string bindAddr = "0.0.0.0";
  // Local candidates in place of localIPs() (tests); nullopt: localIPs().
  std::optional<std::vector<std::string>> localIPs;
  QuicOptions quic;
};

struct EndpointStats {
  uint64_t quic = 0;       // datagrams handed to QUIC
  uint64_t own = 0;        // datagrams handed to the probe/punch reader
  uint64_t dropped = 0;    // neither
  uint64_t replies = 0;    // probe replies seen by the reader
  uint64_t quicNoFixedBit = 0;  // QUIC-looking datagrams without the fixed bit (never expected)
  uint64_t repliesRefused = 0;  // probe replies from another source or with another nonce
  uint64_t tokenPunches = 0;    // punches that carried the session's token
  uint64_t learnt = 0;          // peer addresses learnt from those punches
  uint64_t predicted = 0;       // extra destinations punched around the peer's public port
  uint64_t initialsRefused = 0;  // Initials from sources the host does not admit
  uint64_t initialsCapped = 0;   // Initials dropped because the half-open connections were at the cap
  size_t halfOpen = 0;           // server connections whose handshake has not finished
  size_t halfOpenPeak = 0;
};

// A "p2p" candidate list whose first entry (the public address the probe saw) has another port than
// the local ones: the network in front of that computer rewrites ports, so its mapping towards the
// peer is likely another port again.
bool RewritesPorts(const std::vector<std::string>& cands);

class Conn;
struct EndpointImpl;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Opens the socket (the only failure), asks probeAddr (when not empty) for the public address, and
  // lists the candidates: the public address first when known, then each local IPv4 address with the
  // socket's port, without duplicates.
  static Task<Result<std::shared_ptr<Endpoint>>> Open(std::string probeAddr, EndpointOptions opts = {});

  const std::vector<std::string>& Cands() const;
  uint16_t Port() const;
  // The public "ip:port" as the probe server sees this socket, or "no STUN reply".
  Task<Result<std::string>> whoami(std::string probeAddr);
  // Sends a punch packet to every IPv4 candidate each round until ctx ends or the rounds run out; the
  // addresses learnt on the way (see SetToken) join the rounds.
  Task<void> punch(ContextPtr ctx, std::vector<std::string> peerCands);

  // The session's punch token (both sides derive it from the one-time secret). With a token, punches
  // carry it, and a punch that carries it from an address the peer did not announce teaches that
  // address (at most maxLearnt). Without one, punches are the plain 4 bytes and nothing is learnt.
  void SetToken(Bytes token);
  // The addresses learnt so far, as "ip:port".
  std::vector<std::string> Learnt() const;
  // True when Open asked a probe address and got no reply.
  bool ProbeFailed() const;

  // Host: listens for the viewer's QUIC connections (while punching towards viewerCands) until one
  // opens its stream and delivers the opening byte, or ctx ends. Only Initials from the announced
  // candidates or learnt addresses may start a connection, and at most maxHalfOpen at a time.
  Task<Result<std::shared_ptr<Conn>>> HostAccept(ContextPtr ctx, std::vector<std::string> viewerCands);
  // Viewer: dials every host candidate, staggered (while punching), and every learnt address as it is
  // learnt; the first connection wins.
  Task<Result<std::shared_ptr<Conn>>> ViewerDial(ContextPtr ctx, std::vector<std::string> hostCands);

  // Does nothing while a link owns the endpoint; otherwise stops the reader and closes QUIC and the
  // socket. Idempotent.
  void Close();
  bool closed() const;
  EndpointStats stats() const;

  ~Endpoint();
  explicit Endpoint(std::unique_ptr<EndpointImpl> impl);
  EndpointImpl& impl() { return *impl_; }

 private:
  friend class Conn;
  std::unique_ptr<EndpointImpl> impl_;
};

// The local IPv4 addresses of interfaces that are up, not loopback, not link-local (169.254/16).
std::vector<std::string> localIPs();

// The direct link: one QUIC connection and its single bidirectional stream, framed as a MsgConn
// (5-byte header: type, 4-byte big-endian length; payload at most 64 MiB). Any number of readers and
// writers may call in; frames stay whole. Close sends a connection close "bye" (code 0) once and
// closes the endpoint it owns.
class QuicConn;
struct ConnState;

// What QUIC measures on a direct link.
struct LinkStats {
  uint64_t sent = 0;  // packets sent
  uint64_t lost = 0;  // packets with stream data declared lost (spurious losses included)
  double smoothedRttMs = 0;
};

class Conn : public MsgConn {
 public:
  LinkStats Stats() const;
  Conn(std::shared_ptr<Endpoint> ep, std::shared_ptr<QuicConn> qc);
  ~Conn() override;
  Task<Result<Message>> ReadMessage() override;
  Task<Status> WriteMessage(MsgType type, std::span<const uint8_t> data) override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  void Close() override;

 private:
  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<QuicConn> qc_;
  AsyncMutex rmu_;
  AsyncMutex wmu_;
  std::unique_ptr<ConnState> st_;
  bool closed_ = false;
};

}  // namespace corvane::p2p
