#include "proto/security_code.h"

#include <algorithm>

namespace corvane {

SecurityCodeSeed::~SecurityCodeSeed() {
  crypto::Wipe(key.data(), key.size());
  crypto::Wipe(salt.data(), salt.size());
}

Result<SecurityCodeSeed> MakeSecurityCodeSeed(const crypto::Key32& shared, crypto::ByteView transcript) {
  ASSIGN_OR_RETURN(crypto::Key32 digest, crypto::Sha256(transcript));
  ASSIGN_OR_RETURN(Bytes k, crypto::HkdfSha256(shared, digest, crypto::View(kSecurityCodeInfo), 32));
  SecurityCodeSeed seed;
  std::copy_n(k.begin(), seed.key.size(), seed.key.begin());
  std::copy_n(digest.begin(), seed.salt.size(), seed.salt.begin());
  crypto::Wipe(k.data(), k.size());
  return seed;
}

Result<std::string> SecurityCodeFromStretched(crypto::ByteView s) {
  if (s.size() < 5) return InvalidArgument("security code: stretched value too short");
  uint64_t v = 0;
  for (size_t i = 0; i < 5; i++) v = (v << 8) | s[i];
  v >>= 1;  // the first 39 of these 40 bits
  std::string out;
  out.reserve(kSecurityCodeDigits);
  for (int shift : {26, 13, 0}) {
    unsigned n = 1000 + static_cast<unsigned>((v >> shift) & 0x1fff);
    out += std::to_string(n);
  }
  return out;
}

Result<std::string> DeriveSecurityCode(const SecurityCodeSeed& seed) {
  ASSIGN_OR_RETURN(Bytes s, crypto::Argon2id(seed.key, seed.salt, kSecurityCodeStretch));
  auto code = SecurityCodeFromStretched(s);
  crypto::Wipe(s.data(), s.size());
  return code;
}

std::string FormatSecurityCode(std::string_view digits) {
  if (digits.size() != kSecurityCodeDigits ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(digits);
  }
  std::string out(digits.substr(0, 4));
  out += ' ';
  out += digits.substr(4, 4);
  out += ' ';
  out += digits.substr(8, 4);
  return out;
}

WorkerPool& SecurityCodePool() {
  static WorkerPool* pool = new WorkerPool(2);  // lives for the process, like WorkerPool::Default
  return *pool;
}

Task<Result<std::string>> ComputeSecurityCode(SecurityCodeSeed seed, WorkerPool* pool) {
  WorkerPool& p = pool ? *pool : SecurityCodePool();
  // A named local job (g++ 12 coroutine temporaries: see core/async.h).
  auto job = [s = seed]() { return DeriveSecurityCode(s); };
  co_return co_await p.Run(std::move(job));
}

}  // namespace corvane
