// The handshake's key schedule: transcript, session keys and proofs. Pure; the Argon2id step makes
// DeriveSessionKeys slow (tens of milliseconds), so callers run it on a worker thread.
#pragma once

#include <string_view>

#include "core/encoding.h"
#include "core/result.h"
#include "proto/crypto.h"

namespace corvane::proto {

inline constexpr int kProtocolVersion = 3;
inline constexpr size_t kNonceSize = 16;

inline constexpr crypto::Argon2Params kCodeStretch{.passes = 1, .memoryKiB = 32768, .lanes = 2, .outLen = 32, .secret = {}, .ad = {}};

struct SessionKeys {
  crypto::Key32 mac{};  // keys the proofs
  crypto::Key32 h2v{};  // host-to-viewer traffic
  crypto::Key32 v2h{};  // viewer-to-host traffic
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};

// "HV1", then host public key, host nonce, viewer public key, viewer nonce, each preceded by its length
// as two big-endian bytes. A part longer than 65535 bytes cannot be framed and is refused.
Result<Bytes> BuildTranscript(crypto::ByteView hostPub, crypto::ByteView hostNonce, crypto::ByteView viewerPub,
                              crypto::ByteView viewerNonce);

// digest = SHA-256(transcript); stretched = Argon2id(code, salt = digest[0:16]);
// HKDF-SHA256(shared || stretched, salt = digest, info = "halvern session v1") -> mac | h2v | v2h.
Result<SessionKeys> DeriveSessionKeys(const crypto::Key32& shared, std::string_view code, crypto::ByteView transcript);

// HMAC-SHA256 under mac of "viewer" or "host".
Result<crypto::Key32> ViewerProof(const SessionKeys& k);
Result<crypto::Key32> HostProof(const SessionKeys& k);

}  // namespace corvane::proto
