// The bytes of the direct transport that are not QUIC, and the frame format of the direct link. Pure
// code: no sockets, no threads.
//
// Datagrams on an endpoint's socket are told apart by their first byte. Our own packets (address probe,
// probe reply, punch) begin with a zero byte. QUIC packets always carry the fixed bit (0x40): both sides
// switch off greasing of that bit, so a peer that follows the protocol never clears it. Anything else is
// dropped, so no QUIC packet can ever reach the probe/punch reader and no probe reply can reach QUIC.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/encoding.h"
#include "core/msg_conn.h"
#include "core/result.h"

namespace corvane::p2p {

inline constexpr std::array<uint8_t, 4> kProbeMagic = {0x00, 0x48, 0x56, 0x53};  // "\0HVS"
inline constexpr std::array<uint8_t, 4> kPunchMagic = {0x00, 0x48, 0x56, 0x50};  // "\0HVP"
inline constexpr size_t kProbeLen = 12;
inline constexpr size_t kMaxNonQuicRead = 1500;

enum class DatagramClass { kQuic, kOwn, kDrop };
DatagramClass Classify(std::span<const uint8_t> d);

// A probe: the 4 leading bytes and 8 random bytes.
Bytes MakeProbe();
// True when d answers probe: the same 12 leading bytes (magic and nonce) and at least one byte more.
bool ReplyMatches(std::span<const uint8_t> d, std::span<const uint8_t> probe);

// A punch: the 4 leading bytes, then the session's punch token (none for a plain punch).
Bytes MakePunch(std::span<const uint8_t> token);
// True when d is a punch that carries exactly this (non-empty) token.
bool PunchCarries(std::span<const uint8_t> d, std::span<const uint8_t> token);
// The address text of a probe reply, or nullopt for anything else (punch packets included). Only the
// first kMaxNonQuicRead bytes of a datagram are looked at; shorter than 13 bytes is never a reply.
std::optional<std::string> ParseProbeReply(std::span<const uint8_t> d);

// The probe address for a server base URL and the server's UDP port: "host:port", "[v6]:port", or
// empty when the port is 0 or the URL does not parse.
std::string stunAddr(const std::string& serverUrl, int udpPort);

// ---------------------------------------------------------------------------------------------------
// Frames on the link's stream: type byte (1 text, 2 binary), payload length (4 bytes, big-endian),
// payload.
inline constexpr size_t kFrameHeader = 5;
inline constexpr uint64_t kMaxFramePayload = 64ull << 20;  // 67,108,864

std::array<uint8_t, kFrameHeader> EncodeFrameHeader(MsgType type, uint32_t len);

// Reads frames from a byte stream fed in pieces of any size. Feed consumes bytes up to the end of one
// complete message and stops there, so a caller can hand back flow-control credit for exactly what was
// taken. A length above the limit is an error ("message too large (N)"), and so is a type other than
// 1 or 2; after an error the reader takes nothing more.
class FrameReader {
 public:
  explicit FrameReader(uint64_t limit = kMaxFramePayload) : limit_(limit) {}
  // Returns the number of bytes consumed from in.
  size_t Feed(std::span<const uint8_t> in);
  bool HasMessage() const { return ready_; }
  Message Take();
  const std::optional<Error>& error() const { return err_; }
  // True between frames (no partial header or payload held).
  bool AtBoundary() const { return !ready_ && hdrGot_ == 0; }

 private:
  uint64_t limit_;
  std::array<uint8_t, kFrameHeader> hdr_{};
  size_t hdrGot_ = 0;
  uint64_t want_ = 0;
  Message cur_;
  bool ready_ = false;
  std::optional<Error> err_;
};

}  // namespace corvane::p2p
