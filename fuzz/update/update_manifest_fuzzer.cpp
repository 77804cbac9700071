// Fuzzes the update manifest. With the first byte odd, the rest is a payload that the fuzzer signs
// with its own key, so that the decoding behind the signature check is reached: a signed payload is
// never refused as badly signed, and an accepted one is complete (product, version, an allowed URL,
// 64 hex digits). With the first byte even, the rest is a whole manifest, which no one could have
// signed: it is always refused.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/encoding.h"
#include "update/update.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Key {
  EVP_PKEY* priv = nullptr;
  corvane::Bytes pub;
  Key() {
    uint8_t seed[32];
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(i * 7 + 1);
    priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    check(priv != nullptr);
    size_t n = 32;
    pub.resize(n);
    check(EVP_PKEY_get_raw_public_key(priv, pub.data(), &n) == 1 && n == 32);
  }
  std::string sign(const std::string& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    check(md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, priv) == 1);
    corvane::Bytes sig(64);
    size_t n = sig.size();
    check(EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1);
    sig.resize(n);
    return corvane::Base64Encode(sig);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Key key;
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    nlohmann::json env;
    env["payload"] = corvane::Base64Encode(rest);
    env["sig"] = key.sign(rest);
    auto info = corvane::update::Parse(key.pub, env.dump());
    if (!info.has_value()) {
      check(!info.error().is(corvane::ErrCode::kPermissionDenied));
      return 0;
    }
    check(info->product == corvane::update::kProduct);
    check(!info->version.empty() && info->sha256.size() == 64);
    check(info->url.rfind("https://", 0) == 0 || info->url.rfind("http://127.0.0.1:", 0) == 0);
    (void)corvane::update::Newer(info->version, "4.6.1");
  } else {
    auto info = corvane::update::Parse(key.pub, rest);
    check(!info.has_value());
    auto p = corvane::update::parts(rest);
    for (int64_t n : p) check(n >= 0);
  }
  return 0;
}
