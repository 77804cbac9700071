// Cryptographic primitives for the secure channel, wrapped around OpenSSL 3 and libargon2: the random
// source, SHA-256, HMAC-SHA256, HKDF-SHA256, X25519, AES-256-GCM and Argon2id.
//
// Every function is pure and thread-safe (AesGcm objects excepted: one user at a time). Failures come
// back as Error values; OpenSSL's error queue is turned into text in one place and left empty.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

namespace corvane::crypto {

using ByteView = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Overwrites memory in a way the compiler does not remove.
void Wipe(void* p, size_t n);

// Fills out from OpenSSL's cryptographic random generator.
Status Random(std::span<uint8_t> out);

Result<Key32> Sha256(ByteView data);
Result<Key32> HmacSha256(ByteView key, ByteView data);
// RFC 5869 extract-and-expand; an empty salt means HashLen zero bytes, as the RFC says.
Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t outLen);

// Constant-time comparison; a length mismatch is a mismatch (lengths are not secret).
bool ConstantTimeEqual(ByteView a, ByteView b);

// X25519 (RFC 7748). The private key is 32 random bytes; clamping happens inside.
struct X25519KeyPair {
  Key32 priv{};
  Key32 pub{};
  ~X25519KeyPair() { Wipe(priv.data(), priv.size()); }
};
Result<X25519KeyPair> X25519Generate();
Result<Key32> X25519Public(const Key32& priv);
// The shared secret with a peer's public key. peerPub must be 32 bytes. A low-order peer point, which
// would make the result all zeros whatever our key, is refused.
Result<Key32> X25519(const Key32& priv, ByteView peerPub);

// Argon2id version 1.3 (RFC 9106). Blocking and CPU-heavy: run it on a worker thread.
struct Argon2Params {
  uint32_t passes = 1;
  uint32_t memoryKiB = 32768;
  uint32_t lanes = 2;
  uint32_t outLen = 32;
  ByteView secret;
  ByteView ad;
};
Result<Bytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& p);

// AES-256-GCM (NIST SP 800-38D) with a 12-byte nonce, a 16-byte tag and no associated data. Keyed once;
// each call supplies its nonce. Not thread-safe: one caller at a time.
class AesGcm {
 public:
  static constexpr size_t kTagSize = 16;
  using Nonce = std::array<uint8_t, 12>;

  static Result<AesGcm> Create(ByteView key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Seals the concatenation a || b into out, which must hold a.size() + b.size() + kTagSize bytes:
  // ciphertext followed by the tag.
  Status Seal(const Nonce& nonce, ByteView a, ByteView b, uint8_t* out);
  // Opens sealed (ciphertext followed by tag) into out, which must hold sealed.size() - kTagSize bytes
  // and may be sealed.data() itself. On failure out holds nothing of the plaintext.
  Status Open(const Nonce& nonce, ByteView sealed, uint8_t* out);

 private:
  struct Ctx;
  explicit AesGcm(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> c_;
};

}  // namespace corvane::crypto
