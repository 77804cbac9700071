// HostRegistry: which live host connection holds which code.
//
// Pure bookkeeping: connections are named by ids chosen by the caller, codes come from an injectable
// generator. Owned and used by the server's I/O thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::rendezvous {

class HostRegistry {
 public:
  using CodeSource = std::function<std::string()>;
  // The default source draws 9 uniform random digits from the system's cryptographic source.
  HostRegistry();
  explicit HostRegistry(CodeSource source) : source_(std::move(source)) {}

  struct Result {
    std::string code;
    bool kept = false;                     // the host got back the code it asked for
    std::optional<uint64_t> replaced;      // a stale connection of the same machine that held it
  };

  // Registers connection conn. When claimValid (the hello's token matched its code and fingerprint)
  // the host gets its code back unless another machine's live connection holds it; a connection of
  // the same machine (same fpKey) holding it is taken to be stale and is reported as replaced. Otherwise
  // the host gets a fresh code held by nobody.
  Result Register(uint64_t conn, std::string_view wantedCode, bool claimValid, const std::string& fpKey);

  // Releases code if conn still holds it; returns whether it did.
  bool Release(uint64_t conn, const std::string& code);

  std::optional<uint64_t> Holder(const std::string& code) const;
  // The fingerprint key of the machine holding code, or nullopt.
  std::optional<std::string> FpKey(const std::string& code) const;
  size_t size() const { return byCode_.size(); }

  static std::string RandomCode();

 private:
  struct Entry {
    uint64_t conn;
    std::string fpKey;
  };
  std::string freshCode() const;

  CodeSource source_;
  std::unordered_map<std::string, Entry> byCode_;
};

}  // namespace corvane::rendezvous
