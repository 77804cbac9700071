// Manifest verification and decoding, the manifest check, and version comparison.
#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "net/http_client.h"
#include "update/update.h"

namespace corvane::update {
namespace {

using nlohmann::json;

// Returns true only when sig is a valid Ed25519 signature of msg under the raw 32-byte key. A key
// of another length, a failed OpenSSL allocation and a signature of the wrong size all come out as
// false, so the caller has a single refusal to handle.
bool verifyEd25519(const Bytes& publicKey, const Bytes& msg, const Bytes& sig) {
  if (publicKey.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest type stays null and the whole message goes into
  // one EVP_DigestVerify call instead of update steps.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The call can also return a negative value on error, which would count as true in a plain
  // boolean test; hence the comparison with 1.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// A string member: absent or null leaves out unchanged; another type is a decode error.
bool takeString(const json& j, const char* key, std::string* out, std::string* problem) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *problem = std::string("cannot decode ") + it->type_name() + " into the string member \"" + key + "\"";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// Turns the payload bytes into an Info. Absent or null members keep their defaults, and a null
// payload gives a default Info, which is left to the field checks in Parse. Unknown members are
// ignored.
Result<Info> decodeInfo(const Bytes& payload) {
  json j = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return InvalidArgument("update info: payload is not valid JSON");
  if (j.is_null()) return Info{};
  if (!j.is_object()) return InvalidArgument(std::string("update info: cannot decode ") + j.type_name() + " into an object");
  Info info;
  std::string problem;
  if (!takeString(j, "product", &info.product, &problem) || !takeString(j, "version", &info.version, &problem) ||
      !takeString(j, "url", &info.url, &problem) || !takeString(j, "sha256", &info.sha256, &problem) ||
      !takeString(j, "date", &info.date, &problem)) {
    return InvalidArgument("update info: " + problem);
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // The parser stores numbers such as 1.0 or 1e3 as floating point, so they are refused here
    // too.
    if (!it->is_number_integer()) return InvalidArgument("update info: \"size\" is not an integer");
    // Non-negative integers are parsed as unsigned, so 9223372036854775808 (INT64_MAX + 1) gets
    // this far; without the test the conversion below would make it negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return InvalidArgument("update info: \"size\" is out of range");
    }
    info.size = it->get<int64_t>();
  }
  if (auto it = j.find("notes"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return InvalidArgument("update info: \"notes\" is not an object");
    for (const auto& [lang, text] : it->items()) {
      if (!text.is_string()) return InvalidArgument("update info: a note of \"notes\" is not a string");
      info.notes[lang] = text.get<std::string>();
    }
  }
  return info;
}

bool urlAllowed(const std::string& url) {
  if (StartsWith(url, "https://")) return true;
  // Plain http only on the IPv4 loopback address with an explicit port (tests and local servers). The
  // port must be digits ending the authority, so "http://127.0.0.1:@elsewhere/" (user information that
  // looks like the loopback address) is not taken for loopback.
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!StartsWith(url, kLoopback)) return false;
  size_t i = kLoopback.size();
  size_t digits = 0;
  while (i < url.size() && url[i] >= '0' && url[i] <= '9') ++i, ++digits;
  return digits > 0 && (i == url.size() || url[i] == '/' || url[i] == '?');
}

}  // namespace

// Opens the envelope, checks the signature over the decoded payload, and only then parses that
// payload, so no field of it is acted on before the key has vouched for it. Keep this order when
// adding fields.
Result<Info> Parse(const Bytes& publicKey, std::string_view manifest) {
  json env = json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  if (env.is_discarded()) return InvalidArgument("update.json: invalid JSON");
  std::string payloadText, sigText;
  if (!env.is_null()) {
    if (!env.is_object()) return InvalidArgument(std::string("update.json: cannot decode ") + env.type_name() + " into an object");
    std::string problem;
    if (!takeString(env, "payload", &payloadText, &problem) || !takeString(env, "sig", &sigText, &problem)) {
      return InvalidArgument("update.json: " + problem);
    }
  }
  // One error covers bad Base64, an unusable key and a signature that does not match. A null
  // envelope or a missing member also ends here, since its text stays empty.
  const Error badSig(ErrCode::kPermissionDenied, "update.json: bad signature");
  auto payload = Base64Decode(payloadText);
  auto sig = Base64Decode(sigText);
  if (!payload || !sig || !verifyEd25519(publicKey, *payload, *sig)) return badSig;

  ASSIGN_OR_RETURN(Info info, decodeInfo(*payload));
  // A SHA-256 digest is 32 bytes, so its hex text has 64 characters. Only the length is tested
  // here; Download compares the text itself, ignoring case. Size, date and notes may be missing.
  if (info.product != kProduct || info.version.empty() || !urlAllowed(info.url) || info.sha256.size() != 64) {
    return InvalidArgument("update.json: incomplete");
  }
  return info;
}

// Fetches the manifest and hands the body to Parse. The request and each read are awaited together
// with ctx, so cancelling can end the check at either wait.
Task<Result<Info>> Check(ContextPtr ctx, std::string url, Bytes publicKey) {
  HttpGetOptions opts;
  opts.headers.emplace_back("Cache-Control", "no-cache");
  CO_ASSIGN_OR_RETURN(auto resp, co_await WithContext<std::unique_ptr<HttpGetResponse>>(ctx, HttpGet(url, opts)));
  if (resp->status() != 200) co_return Error(ErrCode::kUnavailable, StrFormat("update.json: HTTP %d", resp->status()));
  std::string body;
  Bytes buf(64 * 1024);
  while (body.size() < kMaxManifest) {
    // The last read is shortened so that body never exceeds kMaxManifest; a longer answer is cut
    // there and parsed as it stands.
    size_t want = std::min(buf.size(), kMaxManifest - body.size());
    CO_ASSIGN_OR_RETURN(size_t n, co_await WithContext<size_t>(ctx, resp->Read(std::span<uint8_t>(buf.data(), want))));
    if (n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  resp->Close();
  co_return Parse(publicKey, body);
}

// Reads up to three numbers from a version, dropping a leading 'v' and the non-digits around each
// piece: "v1.12.3-beta" gives {1, 12, 3}. A piece that is empty, overflows int64_t or still has
// other characters between its digits counts as 0.
std::array<int64_t, 3> parts(std::string_view v) {
  std::array<int64_t, 3> out{0, 0, 0};
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (int i = 0; i < 3; ++i) {
    std::string_view piece = v;
    bool last = i == 2;
    if (!last) {
      auto dot = v.find('.');
      if (dot == std::string_view::npos) {
        // The null data pointer marks that no dot was left, and the test at the end of the loop
        // stops on it. Thus "2" gives {2, 0, 0}, instead of reading the same piece again.
        v = {};
      } else {
        piece = v.substr(0, dot);
        v = v.substr(dot + 1);
      }
    }
    while (!piece.empty() && !isDigit(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && !isDigit(piece.back())) piece.remove_suffix(1);
    int64_t n = 0;
    // from_chars may stop early and still report success, so p is also compared with the end of
    // the piece.
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    out[i] = (ec == std::errc() && p == piece.data() + piece.size() && !piece.empty()) ? n : 0;
    if (!last && v.data() == nullptr) break;
  }
  return out;
}

// Compares number by number, the first difference deciding: 1.10.0 is newer than 1.9.3 because 10
// > 9, although text order would say otherwise. Equal versions give false, and "1.2" equals
// "1.2.0".
bool Newer(std::string_view a, std::string_view b) {
  auto pa = parts(a);
  auto pb = parts(b);
  for (int i = 0; i < 3; ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

}  // namespace corvane::update
