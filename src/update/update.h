// The update package: the signed manifest (Parse, Check), version comparison (parts, Newer), the
// download of the installer archive with its size limit and SHA-256 check (Download) and taking the
// installer out of the archive (extractInstaller). Deciding when to check and running the installer
// belong to the host's update flow (app/update_flow.cpp).
//
// Threading: Check and Download are tasks on the caller's executor; file writes, hashing and the ZIP
// work run on the default worker pool. Parse, parts, Newer and extractInstaller are plain functions
// (extractInstaller blocks on file I/O). Nothing here logs; every failure is returned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/encoding.h"
#include "core/result.h"

namespace corvane::update {

inline constexpr int64_t kMaxDownload = 524288000;     // 500 MiB: archive and installer limit
inline constexpr size_t kMaxManifest = 1048576;        // 1 MiB of update.json is read at most
inline constexpr const char* kProduct = "Corvane";
inline constexpr const char* kInstallerPrefix = "Corvane-Setup-";
// The installer's file name ending on this platform (".deb" here; the Windows backend uses ".exe").
const char* InstallerSuffix();

// The signed payload of update.json.
struct Info {
  std::string product;
  std::string version;
  std::string url;
  std::string sha256;  // 64 hex digits, either case
  int64_t size = 0;
  std::string date;
  std::map<std::string, std::string> notes;  // language code -> release notes
};

// Verifies and decodes a manifest file (the JSON envelope {"payload","sig"}) under an Ed25519 public key
// (32 bytes; any other length fails every manifest with "update.json: bad signature").
Result<Info> Parse(const Bytes& publicKey, std::string_view manifest);

// GET url with "Cache-Control: no-cache", at most kMaxManifest bytes of the body, then Parse. Transport
// errors come back unchanged; a status other than 200 is "update.json: HTTP <status>". Cancelled with ctx.
Task<Result<Info>> Check(ContextPtr ctx, std::string url, Bytes publicKey);

// The three numbers of a version text ("v4.7" -> 4, 7, 0; "4.6.1-beta" -> 4, 6, 1).
std::array<int64_t, 3> parts(std::string_view v);
// Whether version a is newer than version b.
bool Newer(std::string_view a, std::string_view b);

// Bytes so far and the expected total (the declared length, else Info::size; may be 0).
using Progress = std::function<void(int64_t done, int64_t total)>;

// Downloads info.url into dir/update.zip (dir is created; the file is made afresh, mode 0600, never
// through a link), checks its size and SHA-256 and returns the path of the installer taken out of it.
// The stream stops at the signed size (Info::size when set, else kMaxDownload): a longer one is
// "download: larger than the signed size". On every failure (transport, size, checksum, an archive
// without an installer, cancellation) no archive and no partial installer stay behind. progress (may
// be empty) is called on the caller's executor after every block. Cancelled with ctx.
Task<Result<std::string>> Download(ContextPtr ctx, Info info, std::string dir, Progress progress);

// Copies the first entry of the ZIP archive whose last path element is an installer name into dir under
// that element as name; returns its path. Blocking.
Result<std::string> extractInstaller(const std::string& archive, const std::string& dir);

}  // namespace corvane::update
