// The security code: twelve digits that both people of a session can read to each other (by phone, say)
// to see that no one sits in the middle. Each side of a handshake derives it from what only the two
// ends of that one handshake share:
//
//   T = SHA-256(transcript)                       the bytes the key schedule hashes
//   K = HKDF-SHA256(shared secret, salt = T, info = "corvane security code v1")
//   S = Argon2id(K, salt = T[0:16], 2 passes, 128 MiB, 2 lanes, 32 bytes)
//   code = S's first 39 bits (big-endian) as three 13-bit numbers n1 n2 n3, each written 1000 + n
//
// Someone in the middle runs one handshake with each side, so the two sides get the codes of two
// different handshakes. He chooses his key towards the host after seeing the host's first message and
// can try keys until the host's read deadline runs out; the Argon2id step makes each try cost about
// half a second of two cores and 128 MiB, so a matching pair of codes stays out of reach. Nothing on
// the wire changes.
//
// Threading: MakeSecurityCodeSeed is cheap and pure. DeriveSecurityCode blocks for the Argon2id step
// (hundreds of milliseconds, 128 MiB); ComputeSecurityCode runs it on SecurityCodePool() and may be
// awaited from any coroutine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/result.h"
#include "proto/crypto.h"

namespace corvane {

inline constexpr std::string_view kSecurityCodeInfo = "corvane security code v1";
inline constexpr crypto::Argon2Params kSecurityCodeStretch{
    .passes = 2, .memoryKiB = 131072, .lanes = 2, .outLen = 32, .secret = {}, .ad = {}};
inline constexpr size_t kSecurityCodeDigits = 12;

// What a finished handshake leaves for its security code: K and the salt T[0:16]. Secret (it makes the
// code, which an attacker must not compute ahead); wiped on destruction.
struct SecurityCodeSeed {
  crypto::Key32 key{};
  std::array<uint8_t, 16> salt{};
  SecurityCodeSeed() = default;
  SecurityCodeSeed(const SecurityCodeSeed&) = default;
  SecurityCodeSeed& operator=(const SecurityCodeSeed&) = default;
  ~SecurityCodeSeed();
};

// K and the salt from the handshake's X25519 secret and its transcript (proto/internal/key_schedule.h).
Result<SecurityCodeSeed> MakeSecurityCodeSeed(const crypto::Key32& shared, crypto::ByteView transcript);

// The twelve digits (no spaces) of the first 39 bits of s, which must be at least 5 bytes long.
Result<std::string> SecurityCodeFromStretched(crypto::ByteView s);

// The Argon2id step and the digits. Blocking and CPU-heavy.
Result<std::string> DeriveSecurityCode(const SecurityCodeSeed& seed);

// "4821 1937 7512" from "482119377512"; other input comes back unchanged.
std::string FormatSecurityCode(std::string_view digits);

// Two threads kept for security codes, apart from the handshakes' pool: at most two derivations (and
// 256 MiB) at a time, and a burst of sessions never holds up other handshakes' key derivation.
WorkerPool& SecurityCodePool();

// DeriveSecurityCode on pool (nullptr: SecurityCodePool()); the seed is copied in and wiped there.
Task<Result<std::string>> ComputeSecurityCode(SecurityCodeSeed seed, WorkerPool* pool = nullptr);

}  // namespace corvane
