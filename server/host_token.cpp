/*
 * Keeps one server secret in memory and derives keyed MACs from it. The secret comes from a file,
 * either created on first use or supplied ready-made, and both loaders accept it only if it
 * decodes to exactly kSecretBytes. Afterwards the object is just that secret: making, checking and
 * signing are const computations over it, so a token stays valid for as long as the same secret is
 * loaded.
 */
#include "server/host_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cerrno>

#include "core/rand.h"
#include "core/strings.h"

namespace corvane::rendezvous {
namespace {

constexpr std::string_view kTokenPrefix = "v1.";

// The size is checked after each chunk, so a file that never ends is given up soon after 4096
// bytes. An empty file yields an empty string, which the callers' length check then rejects.
Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return ErrnoError(e, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) {
      ::close(fd);
      return InvalidArgument(path + ": too large for a secret file");
    }
  }
  ::close(fd);
  return out;
}

// O_EXCL makes creation fail with EEXIST when the path exists, which LoadOrCreate relies on to
// keep an existing secret. The unlinks run only after this call created the file itself.
Status writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError(errno, "create " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return ErrnoError(e, "write " + path);
    }
    // write may take only part of the data; the loop resumes at the first unwritten byte.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return ErrnoError(e, "write " + path);
  }
  return Ok();
}

}  // namespace

Result<HostTokens> HostTokens::LoadOrCreate(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError(errno, "create " + dir);
  std::string path = dir + "/secret";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ErrnoError(errno, "stat " + path);
    auto fresh = RandomBytes(kSecretBytes);
    // 32 random bytes become 64 hex digits plus a newline, which TrimSpace strips on the next
    // load.
    auto made = writeNewFile(path, HexEncode(fresh) + "\n");
    if (made.has_value()) return HostTokens(std::move(fresh));
    // Another process may have created it first; fall through and read theirs.
    if (made.error().sysErr() != EEXIST) return made.error();
  } else if ((st.st_mode & 077) != 0) {
    // Tighten a secret that others can read rather than keep serving with it exposed.
    if (::chmod(path.c_str(), 0600) != 0) return ErrnoError(errno, "chmod " + path);
  }
  ASSIGN_OR_RETURN(auto text, readSmallFile(path));
  auto bytes = HexDecode(TrimSpace(text));
  if (!bytes || bytes->size() != kSecretBytes) {
    return InvalidArgument(path + ": not a server secret (expected 64 hex digits)");
  }
  return HostTokens(std::move(*bytes));
}

Result<HostTokens> HostTokens::LoadShared(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoError(errno, "stat " + path);
  // Mode 0640 & 077 leaves 040 and is refused, while 0600 leaves 0. Unlike LoadOrCreate, this
  // never changes the file's mode.
  if ((st.st_mode & 077) != 0) {
    return InvalidArgument(path + ": readable by group or others (chmod 600 it)");
  }
  ASSIGN_OR_RETURN(auto text, readSmallFile(path));
  auto bytes = HexDecode(TrimSpace(text));
  if (!bytes || bytes->size() != kSecretBytes) {
    return InvalidArgument(path + ": not a cluster secret (expected 64 hex digits)");
  }
  return HostTokens(std::move(*bytes));
}

std::string HostTokens::Make(std::string_view code, std::string_view fpKey) const {
  // Length-prefixed fields keep (code, fp) pairs from running into each other.
  std::string msg = "corvane host token";
  msg += '\0';
  // Code "12" with key "345" gives "2:123:345", but "123" with "45" gives "3:1232:45"; without the
  // lengths both would be "12345".
  msg += std::to_string(code.size()) + ":" + std::string(code);
  msg += std::to_string(fpKey.size()) + ":" + std::string(fpKey);
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret_.data(), secret_.size(),
                 reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac, sizeof mac, &macLen)) {
    // HMAC-SHA256 is always present in OpenSSL 3; without it no token can be trusted.
    std::abort();
  }
  return std::string(kTokenPrefix) + Base64UrlEncode(mac, macLen);
}

std::string HostTokens::Sign(std::string_view label, std::string_view data) const {
  // This opening differs from the one in Make, so no label or data can reproduce a host token's
  // input. The data comes last and needs no length, as it runs to the end.
  std::string msg = "corvane signed ";
  msg += std::to_string(label.size()) + ":" + std::string(label);
  msg += '\0';
  msg += data;
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret_.data(), secret_.size(),
                 reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac, sizeof mac, &macLen)) {
    std::abort();
  }
  return HexEncode(mac, macLen);
}

bool HostTokens::Valid(std::string_view code, std::string_view fpKey, std::string_view token) const {
  if (token.empty()) return false;
  // The whole string is compared, so a token lacking the "v1." prefix fails too.
  return ConstantTimeEqual(Make(code, fpKey), token);
}

}  // namespace corvane::rendezvous
