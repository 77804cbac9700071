// corvane-sign: the release publisher's tool. Makes an Ed25519 signing key and writes the signed
// update.json for an installer archive, so that updates can be served by any static web server:
//
//   corvane-sign keygen KEYFILE          new private key (PEM, mode 0600); prints the public key
//   corvane-sign pubkey KEYFILE          prints the public key (Base64 of 32 bytes) of a private key
//   corvane-sign sign -key KEYFILE -version V -url URL -archive ZIP [-date D] [-notes NOTES.json]
//                     [-out update.json]
//
// The printed public key is the value of the CMake setting CORVANE_UPDATE_PUBKEY. NOTES.json is an
// object from language code to release-notes text. Without -out the manifest goes to standard output.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/sys.h"

namespace {

using corvane::Base64Encode;
using corvane::Bytes;
using corvane::HexEncode;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Exit status 2 marks a wrong command line; failures during the work return 1 through fail.
int usage() {
  std::fputs(
      "usage:\n"
      "  corvane-sign keygen KEYFILE\n"
      "  corvane-sign pubkey KEYFILE\n"
      "  corvane-sign sign -key KEYFILE -version V -url URL -archive ZIP [-date D] [-notes NOTES.json] [-out FILE]\n",
      stderr);
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "corvane-sign: %s\n", msg.c_str());
  return 1;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  // An empty file counts as read: inserting an empty buffer sets the failure flag on ss, while the
  // stream tested here is in.
  return static_cast<bool>(in) || in.eof();
}

// Returns null for a file that cannot be opened, is not a PEM private key or holds another key
// type. With no callback given, OpenSSL asks on the terminal for the pass phrase of an encrypted
// key.
Key loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return Key(nullptr, EVP_PKEY_free);
  Key k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  // The fixed buffers for the 32-byte public key and the 64-byte signature rely on this type
  // check.
  if (k && EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) k.reset();
  return k;
}

std::string publicKeyText(EVP_PKEY* k) {
  uint8_t raw[32];
  size_t len = sizeof raw;
  // len goes in as the room in raw and comes back as the key's size.
  if (EVP_PKEY_get_raw_public_key(k, raw, &len) != 1 || len != 32) return "";
  return Base64Encode(raw, len);
}

int keygen(const std::string& path) {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!k) return fail("cannot make a key");
  corvane::Result<FILE*> created = corvane::CreatePrivateFile(path, /*replace=*/false);
  if (!created.has_value()) return fail("cannot create " + path + " (it must not exist yet)");
  FILE* f = *created;
  bool ok = f && PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) return fail("cannot write " + path);
  std::printf("%s\n", publicKeyText(k.get()).c_str());
  return 0;
}

int pubkey(const std::string& path) {
  Key k = loadKey(path);
  if (!k) return fail("cannot read an Ed25519 private key from " + path);
  std::printf("%s\n", publicKeyText(k.get()).c_str());
  return 0;
}

// Hashes the archive, builds the payload JSON, signs its bytes and wraps both in the envelope that
// Parse reads. The output is opened last, so a failure in an earlier step leaves an existing
// manifest untouched.
int sign(const std::map<std::string, std::string>& a) {
  for (const char* need : {"key", "version", "url", "archive"}) {
    if (!a.count(need) || a.at(need).empty()) return fail(std::string("-") + need + " is required");
  }
  Key k = loadKey(a.at("key"));
  if (!k) return fail("cannot read an Ed25519 private key from " + a.at("key"));
  std::string archive;
  if (!readFile(a.at("archive"), &archive)) return fail("cannot read " + a.at("archive"));
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(archive.data(), archive.size(), digest, &dlen, EVP_sha256(), nullptr) != 1) return fail("SHA-256 failed");

  // The ordered type keeps members in the order they are added here, not sorted by name.
  nlohmann::ordered_json info;
  // Parse refuses a manifest whose product differs from kProduct, so the two must stay equal.
  info["product"] = "Corvane";
  info["version"] = a.at("version");
  info["url"] = a.at("url");
  info["sha256"] = HexEncode(digest, dlen);
  info["size"] = static_cast<int64_t>(archive.size());
  std::string date = a.count("date") ? a.at("date") : "";
  // An absent or empty date becomes the current day in UTC, whatever the time zone of the
  // publisher's machine.
  if (date.empty()) {
    char buf[32];
    std::time_t now = std::time(nullptr);
    std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&now));
    date = buf;
  }
  info["date"] = date;
  if (a.count("notes")) {
    std::string text;
    if (!readFile(a.at("notes"), &text)) return fail("cannot read " + a.at("notes"));
    auto notes = nlohmann::ordered_json::parse(text, nullptr, false);
    if (notes.is_discarded() || !notes.is_object()) return fail("notes: not a JSON object");
    // decodeInfo refuses the whole manifest over a single note that is not a string, so such a
    // note is caught before signing.
    for (const auto& [lang, v] : notes.items()) {
      if (!v.is_string()) return fail("notes: the value for \"" + lang + "\" is not a text");
    }
    if (!notes.empty()) info["notes"] = notes;
  }
  // Serialised once: these exact bytes are both signed and encoded. Dumping info again after a
  // change in spacing or order would give bytes the signature does not cover.
  std::string payload = info.dump();

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t sig[64];
  // Holds the buffer's capacity on entry to EVP_DigestSign and the signature's length afterwards.
  size_t slen = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &slen, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) != 1) {
    return fail("signing failed");
  }
  nlohmann::ordered_json env;
  // Base64 carries the signed bytes unchanged inside the outer JSON, so the envelope can be
  // indented freely without affecting the signature.
  env["payload"] = Base64Encode(payload);
  env["sig"] = Base64Encode(sig, slen);
  std::string out = env.dump(2) + "\n";
  if (!a.count("out")) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  std::ofstream f(a.at("out"), std::ios::binary | std::ios::trunc);
  f << out;
  // A failed open or write leaves the stream in a failed state, so this one test after the flush
  // reports those as well.
  if (!f.flush()) return fail("cannot write " + a.at("out"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
  if (args.size() == 2 && args[0] == "pubkey") return pubkey(args[1]);
  if (!args.empty() && args[0] == "sign") {
    std::map<std::string, std::string> opts;
    // Options come in name and value pairs, and leading dashes are stripped, so -key and --key are
    // the same. The value is taken as it is, even if it starts with a dash. A repeated option
    // keeps its last value, and a name without a value, as in "sign -key K -url", ends in the
    // usage text.
    for (size_t i = 1; i < args.size(); i += 2) {
      std::string name = args[i];
      while (!name.empty() && name.front() == '-') name.erase(0, 1);
      if (name.empty() || i + 1 >= args.size()) return usage();
      opts[name] = args[i + 1];
    }
    return sign(opts);
  }
  return usage();
}
