/*
 * Turns the public handshake values, the X25519 secret and the code into session keys, and those
 * into proofs. The transcript's digest salts both the Argon2id and the HKDF step, which ties the
 * keys to the exact public values exchanged. Both ends must therefore build the transcript from
 * the same parts in the same order.
 */
#include "proto/internal/key_schedule.h"

#include <algorithm>

namespace corvane::proto {

namespace {
// These strings are hash inputs: changing one gives results that no longer match a peer using the
// old text.
constexpr std::string_view kTranscriptTag = "HV1";
constexpr std::string_view kHkdfInfo = "halvern session v1";
constexpr std::string_view kViewerLabel = "viewer";
constexpr std::string_view kHostLabel = "host";
}  // namespace

// Copies are plain member copies, and each one wipes its own keys when it dies.
SessionKeys::~SessionKeys() {
  crypto::Wipe(mac.data(), mac.size());
  crypto::Wipe(h2v.data(), h2v.size());
  crypto::Wipe(v2h.data(), v2h.size());
}

Result<Bytes> BuildTranscript(crypto::ByteView hostPub, crypto::ByteView hostNonce, crypto::ByteView viewerPub,
                              crypto::ByteView viewerNonce) {
  Bytes t(kTranscriptTag.begin(), kTranscriptTag.end());
  for (crypto::ByteView part : {hostPub, hostNonce, viewerPub, viewerNonce}) {
    if (part.size() > 0xffff) return InvalidArgument("handshake: transcript part too long");
    // The length prefix keeps part boundaries distinct, so "ab","c" and "a","bc" give different
    // transcripts. A 32-byte part is preceded by 00 20.
    t.push_back(static_cast<uint8_t>(part.size() >> 8));
    t.push_back(static_cast<uint8_t>(part.size()));
    t.insert(t.end(), part.begin(), part.end());
  }
  return t;
}

Result<SessionKeys> DeriveSessionKeys(const crypto::Key32& shared, std::string_view code, crypto::ByteView transcript) {
  ASSIGN_OR_RETURN(crypto::Key32 digest, crypto::Sha256(transcript));
  ASSIGN_OR_RETURN(Bytes stretched,
                   crypto::Argon2id(crypto::View(code), crypto::ByteView(digest.data(), 16), kCodeStretch));
  Bytes ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), stretched.begin(), stretched.end());
  // The result is kept unchecked until both input buffers are wiped, so a failure leaves no key
  // material in them. The 96 bytes are three 32-byte keys, cut in the order below.
  auto okm = crypto::HkdfSha256(ikm, digest, crypto::View(kHkdfInfo), 96);
  crypto::Wipe(ikm.data(), ikm.size());
  crypto::Wipe(stretched.data(), stretched.size());
  if (!okm.has_value()) return okm.error();
  SessionKeys k;
  std::copy_n(okm->begin(), 32, k.mac.begin());
  std::copy_n(okm->begin() + 32, 32, k.h2v.begin());
  std::copy_n(okm->begin() + 64, 32, k.v2h.begin());
  crypto::Wipe(okm->data(), okm->size());
  return k;
}

// Different labels under one key make the proofs differ, so a side cannot pass by echoing its
// peer's proof.
Result<crypto::Key32> ViewerProof(const SessionKeys& k) { return crypto::HmacSha256(k.mac, crypto::View(kViewerLabel)); }
Result<crypto::Key32> HostProof(const SessionKeys& k) { return crypto::HmacSha256(k.mac, crypto::View(kHostLabel)); }

}  // namespace corvane::proto
