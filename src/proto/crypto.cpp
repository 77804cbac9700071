/*
 * Puts OpenSSL and libargon2 calls behind functions that return values or errors. OpenSSL objects
 * live in unique_ptr handles, so an early return on failure frees them. The hash and key functions
 * write into fixed 32-byte arrays and treat any other reported length as a failure. AesGcm is the
 * only part with state: Create keys one context for sealing and one for opening, and each Seal or
 * Open then restarts its context with a fresh nonce.
 */
#include "proto/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <string>

namespace corvane::crypto {

namespace {

// The one place where OpenSSL's error queue becomes an Error. The queue is drained so that a stale
// entry never shows up in a later, unrelated failure.
Error sslError(const std::string& what) {
  // Builds one line from the whole queue, as in \"sha256: first; second\". With an empty queue, as
  // when only a length check failed, the text is just what.
  std::string text = what;
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return Error(ErrCode::kInternal, text);
}

// Stateless deleters for the OpenSSL handles below; unique_ptr calls them only for a non-null
// pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes int lengths; our messages stay far below this, but a caller's mistake must not wrap.
constexpr size_t kMaxCipherInput = INT_MAX / 2;

}  // namespace

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

Status Random(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes takes an int, so a larger size would change value in the cast below.
  if (out.size() > INT_MAX) return InvalidArgument("random: request too large");
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return sslError("random");
  return Ok();
}

Result<Key32> Sha256(ByteView data) {
  Key32 out{};
  unsigned int len = 0;
  // The length check guards the fixed array's meaning: a shorter digest would otherwise pass with
  // zeros at its end.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    return sslError("sha256");
  }
  return out;
}

Result<Key32> HmacSha256(ByteView key, ByteView data) {
  Key32 out{};
  size_t len = 0;
  // EVP_Q_mac refuses a null key pointer even with length 0; an empty key is a valid HMAC key.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), data.data(), data.size(), out.data(),
                out.size(), &len) == nullptr ||
      len != out.size()) {
    return sslError("hmac-sha256");
  }
  return out;
}

Result<Bytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t outLen) {
  // HKDF numbers its output blocks with one byte and each SHA-256 block is 32 bytes, so 255 * 32 =
  // 8160 bytes is the most it can produce.
  if (outLen == 0 || outLen > 255 * 32) return InvalidArgument("hkdf-sha256: bad output length");
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return sslError("hkdf-sha256");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return sslError("hkdf-sha256");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The entries point at the caller's buffers
  // and at digest rather than copying them, so these must stay alive until the derive call.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  // An absent salt and an empty one are the same in RFC 5869 (HashLen zeros); OpenSSL wants it absent.
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  // The end marker follows the last entry in use: index 2 when salt and info are both empty, index
  // 4 when both are present.
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(outLen);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return sslError("hkdf-sha256");
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // An empty span may carry a null pointer, so the comparison is skipped.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OpenSSL computes the public half while loading the raw private key, so the pair cannot get out
// of step.
Result<Key32> X25519Public(const Key32& priv) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return sslError("x25519");
  Key32 pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return sslError("x25519");
  return pub;
}

Result<X25519KeyPair> X25519Generate() {
  X25519KeyPair kp;
  // Any 32 random bytes will do as a private key, since the clamping is part of the X25519
  // computation.
  RETURN_IF_ERROR(Random(kp.priv));
  ASSIGN_OR_RETURN(kp.pub, X25519Public(kp.priv));
  return kp;
}

Result<Key32> X25519(const Key32& priv, ByteView peerPub) {
  if (peerPub.size() != 32) return InvalidArgument("x25519: public key must be 32 bytes");
  PkeyPtr me(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!me) return sslError("x25519");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), peerPub.size()));
  if (!peer) return sslError("x25519");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(me.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return sslError("x25519");
  }
  Key32 shared{};
  size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    // OpenSSL itself refuses an all-zero result; say what that means instead of its generic text.
    ERR_clear_error();
    return InvalidArgument("x25519: low-order or invalid public key");
  }
  // Enforces the rule here as well, whatever the derive call accepted. The OR runs over all 32
  // bytes without an early exit, and acc stays 0 only if every byte is 0.
  uint8_t acc = 0;
  for (uint8_t b : shared) acc |= b;
  if (acc == 0) return InvalidArgument("x25519: low-order or invalid public key");
  return shared;
}

Result<Bytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& p) {
  // The context holds 32-bit lengths; without this check an input of 2^32 + 8 bytes would be
  // hashed as if it were 8 bytes long.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX) return InvalidArgument("argon2id: input too long");
  Bytes out(p.outLen);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = p.outLen;
  // libargon2 takes non-const pointers but only reads them (no ARGON2_FLAG_CLEAR_* flags).
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  // Secret and ad are optional: a default view gives a null pointer with length 0, which libargon2
  // accepts.
  ctx.secret = const_cast<uint8_t*>(p.secret.data());
  ctx.secretlen = static_cast<uint32_t>(p.secret.size());
  ctx.ad = const_cast<uint8_t*>(p.ad.data());
  ctx.adlen = static_cast<uint32_t>(p.ad.size());
  ctx.t_cost = p.passes;
  ctx.m_cost = p.memoryKiB;
  // The lane count is part of the hash, so changing it changes the result. The thread count
  // affects only speed; here each lane gets its own thread.
  ctx.lanes = p.lanes;
  ctx.threads = p.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Range checks on costs, output length and salt length are left to libargon2, whose error code
  // becomes the message below.
  int rc = argon2id_ctx(&ctx);
  if (rc != ARGON2_OK) return Error(ErrCode::kInternal, std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

// ---------------------------------------------------------------------------------------------------
struct AesGcm::Ctx {
  CipherCtxPtr enc;
  CipherCtxPtr dec;
};

// The special members are defined here because unique_ptr needs the complete Ctx to destroy it. A
// moved-from object has a null c_ and may only be destroyed or assigned to.
AesGcm::AesGcm(std::unique_ptr<Ctx> c) : c_(std::move(c)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::Create(ByteView key) {
  if (key.size() != 32) return InvalidArgument("aes-256-gcm: key must be 32 bytes");
  auto c = std::make_unique<Ctx>();
  c->enc.reset(EVP_CIPHER_CTX_new());
  c->dec.reset(EVP_CIPHER_CTX_new());
  if (!c->enc || !c->dec) return sslError("aes-256-gcm");
  // Keyed once here; every message then sets only its nonce. The default GCM nonce length is 12.
  if (EVP_EncryptInit_ex(c->enc.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return sslError("aes-256-gcm");
  }
  return AesGcm(std::move(c));
}

// The caller must never repeat a nonce under the same key: GCM then loses both its secrecy and its
// authentication.
Status AesGcm::Seal(const Nonce& nonce, ByteView a, ByteView b, uint8_t* out) {
  if (a.size() > kMaxCipherInput || b.size() > kMaxCipherInput) return InvalidArgument("aes-256-gcm: message too long");
  EVP_CIPHER_CTX* ctx = c_->enc.get();
  int len = 0;
  // Null cipher and key arguments keep those set in Create; only the nonce is replaced and the
  // message state restarted.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return sslError("aes-256-gcm seal");
  size_t off = 0;
  // GCM encrypts as a stream, so two updates give the same bytes as one over the joined input.
  // With a of 5 bytes and b of 100, the ciphertext fills offsets 0 to 104 and the tag 105 to 120.
  for (ByteView part : {a, b}) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(ctx, out + off, &len, part.data(), static_cast<int>(part.size())) != 1) {
      return sslError("aes-256-gcm seal");
    }
    off += static_cast<size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx, out + off, &len) != 1) return sslError("aes-256-gcm seal");
  off += static_cast<size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + off) != 1) return sslError("aes-256-gcm seal");
  return Ok();
}

Status AesGcm::Open(const Nonce& nonce, ByteView sealed, uint8_t* out) {
  // Too short to hold a tag, so it is reported exactly like a failed check. Exactly 16 bytes is
  // valid and means an empty message.
  if (sealed.size() < kTagSize) return Error(ErrCode::kDataLoss, "aes-256-gcm: message authentication failed");
  size_t n = sealed.size() - kTagSize;
  if (n > kMaxCipherInput) return InvalidArgument("aes-256-gcm: message too long");
  uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);  // out may overlap the ciphertext, never the tag
  EVP_CIPHER_CTX* ctx = c_->dec.get();
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return sslError("aes-256-gcm open");
  // The plaintext is written to out before the tag has been checked, so nothing may use it until
  // this function returns success.
  if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(n)) != 1) {
    return sslError("aes-256-gcm open");
  }
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) return sslError("aes-256-gcm open");
  if (EVP_DecryptFinal_ex(ctx, out + len, &len) != 1) {
    // A tag mismatch is an ordinary outcome with its own error, so OpenSSL's entries are dropped
    // rather than left for a later sslError.
    ERR_clear_error();
    if (n > 0) Wipe(out, n);  // unauthenticated plaintext must not be left for a careless caller
    return Error(ErrCode::kDataLoss, "aes-256-gcm: message authentication failed");
  }
  return Ok();
}

}  // namespace corvane::crypto
