// Host tokens: what lets a host keep its code across reconnects and server restarts.
//
// A token is an HMAC-SHA256, under the server secret, of the code and the host's fingerprint. The
// server stores nothing per host: a hello whose token matches its code and fingerprint proves that
// this server once gave that code to that machine. The secret lives in the data folder in the file
// "secret" (64 hex digits, mode 0600) and is never logged.
#pragma once

#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

namespace corvane::rendezvous {

class HostTokens {
 public:
  static constexpr size_t kSecretBytes = 32;

  // Reads dir/secret, or creates dir (0700) and the file (0600) with a fresh random secret when it does
  // not exist. A file of the wrong form is an error: replacing it would silently take every host's code.
  static Result<HostTokens> LoadOrCreate(const std::string& dir);
  // Reads a secret shared by several server nodes (the same form: 64 hex digits). The file must exist
  // and must not be readable by group or others.
  static Result<HostTokens> LoadShared(const std::string& path);
  explicit HostTokens(Bytes secret) : secret_(std::move(secret)) {}

  // fpKey is the canonical form of the fingerprint (FingerprintKey in protocol.h).
  std::string Make(std::string_view code, std::string_view fpKey) const;
  // Constant-time check; false for empty tokens.
  bool Valid(std::string_view code, std::string_view fpKey, std::string_view token) const;
  // An HMAC-SHA256 under the secret of data for the purpose label (never the same as a host token's),
  // as hex: what the nodes of one cluster prove their links with.
  std::string Sign(std::string_view label, std::string_view data) const;

 private:
  Bytes secret_;
};

}  // namespace corvane::rendezvous
