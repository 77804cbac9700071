#include "p2p/packets.h"

#include <algorithm>
#include <cstring>

#include "core/rand.h"

namespace corvane::p2p {

DatagramClass Classify(std::span<const uint8_t> d) {
  if (d.empty()) return DatagramClass::kDrop;
  if (d[0] == 0) return DatagramClass::kOwn;
  if (d[0] & 0x40) return DatagramClass::kQuic;
  return DatagramClass::kDrop;
}

Bytes MakeProbe() {
  Bytes p(kProbeMagic.begin(), kProbeMagic.end());
  Bytes r = RandomBytes(8);
  p.insert(p.end(), r.begin(), r.end());
  return p;
}

bool ReplyMatches(std::span<const uint8_t> d, std::span<const uint8_t> probe) {
  if (probe.size() != kProbeLen || d.size() < kProbeLen + 1) return false;
  return std::equal(probe.begin(), probe.end(), d.begin());
}

Bytes MakePunch(std::span<const uint8_t> token) {
  Bytes p(kPunchMagic.begin(), kPunchMagic.end());
  p.insert(p.end(), token.begin(), token.end());
  return p;
}

bool PunchCarries(std::span<const uint8_t> d, std::span<const uint8_t> token) {
  if (token.empty() || d.size() != kPunchMagic.size() + token.size()) return false;
  if (!std::equal(kPunchMagic.begin(), kPunchMagic.end(), d.begin())) return false;
  uint8_t diff = 0;  // the whole token is compared, whatever differs first
  for (size_t i = 0; i < token.size(); i++) diff |= static_cast<uint8_t>(d[kPunchMagic.size() + i] ^ token[i]);
  return diff == 0;
}

std::optional<std::string> ParseProbeReply(std::span<const uint8_t> d) {
  d = d.first(std::min(d.size(), kMaxNonQuicRead));
  if (d.size() < kProbeLen + 1) return std::nullopt;
  // A punch packet has the same leading zero and passes Classify too; it differs from the probe
  // magic in the fourth byte and stops here.
  if (!std::equal(kProbeMagic.begin(), kProbeMagic.end(), d.begin())) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(d.data()) + kProbeLen, d.size() - kProbeLen);
}

std::string stunAddr(const std::string& serverUrl, int udpPort) {
  if (udpPort <= 0 || udpPort > 65535) return "";
  std::string_view s = serverUrl;
  auto scheme = s.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  s.remove_prefix(scheme + 3);
  // The path is cut before the user part, so an '@' in a path is not taken for the end of a user
  // name: "u@host:8443/a@b" leaves "host".
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string host;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return "";
    host = std::string(s.substr(1, close - 1));
  } else {
    // Without a colon rfind gives npos, and substr then keeps the whole text.
    host = std::string(s.substr(0, s.rfind(':')));
  }
  if (host.empty()) return "";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(udpPort);
  return host + ":" + std::to_string(udpPort);
}

std::array<uint8_t, kFrameHeader> EncodeFrameHeader(MsgType type, uint32_t len) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

size_t FrameReader::Feed(std::span<const uint8_t> in) {
  size_t used = 0;
  while (!err_ && !ready_ && used < in.size()) {
    if (hdrGot_ < kFrameHeader) {
      size_t n = std::min(kFrameHeader - hdrGot_, in.size() - used);
      std::memcpy(hdr_.data() + hdrGot_, in.data() + used, n);
      hdrGot_ += n;
      used += n;
      if (hdrGot_ < kFrameHeader) break;
      uint64_t len = (uint64_t(hdr_[1]) << 24) | (uint64_t(hdr_[2]) << 16) | (uint64_t(hdr_[3]) << 8) | hdr_[4];
      if (len > limit_) {
        err_ = Error(ErrCode::kInvalidArgument, "message too large (" + std::to_string(len) + ")");
        break;
      }
      if (hdr_[0] != 1 && hdr_[0] != 2) {
        err_ = Error(ErrCode::kInvalidArgument, "bad message type (" + std::to_string(hdr_[0]) + ")");
        break;
      }
      cur_.type = static_cast<MsgType>(hdr_[0]);
      cur_.data.clear();
      // Grows with what arrives, not with what the header claims.
      cur_.data.reserve(std::min<uint64_t>(len, 1 << 20));
      want_ = len;
    }
    // For an empty payload n is 0 and the message is ready in this same pass, even if the header
    // used up the input.
    size_t n = std::min<uint64_t>(want_ - cur_.data.size(), in.size() - used);
    cur_.data.insert(cur_.data.end(), in.begin() + used, in.begin() + used + n);
    used += n;
    if (cur_.data.size() == want_) ready_ = true;
  }
  return used;
}

Message FrameReader::Take() {
  Message m = std::move(cur_);
  cur_ = Message{};
  ready_ = false;
  hdrGot_ = 0;
  want_ = 0;
  return m;
}

}  // namespace corvane::p2p
