// The OpenH264 codec library: finding, checking, downloading and loading it at run time.
//
// The program is never linked against the codec. `Ensure` looks for a usable copy and loads it with
// dlopen: first the file kLibraryFile next to the executable and in the data directory (each only when
// its SHA-256 digest equals the configured one), then the system's library (kSystemLibrary), and when
// none loads, it downloads the bzip2-compressed file from the configured URL into the data directory.
// Every library is checked before use: its version must have the major and minor number of the headers
// this program was compiled against (the records the encoder fills are laid out by that version), and
// it must export the two entry points. A library that fails a check is unloaded and refused with a log
// line naming the reason.
//
// Threads: Load, Available and the entry points share one process-wide mutex; the library, once
// loaded, stays loaded for the life of the process. Ensure is a task on the awaiting coroutine's
// executor; its file work runs on the worker pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/result.h"

namespace corvane::h264 {

// The vendor's file name for the version this program is built for, and the build's download settings
// (CMake: CORVANE_H264_URL, CORVANE_H264_SHA256; an empty URL or digest turns the download off).
extern const char* const kLibraryFile;
extern const char* const kSystemLibrary;
extern const char* const kDefaultURL;
extern const char* const kDefaultSHA256;
inline constexpr uint64_t kMaxLibrarySize = 67108864;  // 64 MiB of decompressed output at most

struct EnsureOptions {
  std::string dataDir;
  std::string exeDir;                              // "" skips the executable's folder
  std::string fileName = kLibraryFile;
  std::vector<std::string> systemNames = {kSystemLibrary};  // tried with the loader's search path
  std::string url = kDefaultURL;                   // "" : no download
  std::string sha256 = kDefaultSHA256;             // 64 lower-case hex digits; "" : nothing verifies
  uint64_t maxSize = kMaxLibrarySize;
  Duration timeout = std::chrono::seconds(120);    // the whole download, body included
};

// The options of this process: the data directory, the executable's folder, the build's URL and digest.
EnsureOptions DefaultEnsureOptions(const std::string& dataDir);

// Makes sure a checked library is loaded (see the file comment). No error when loaded.
Task<Status> Ensure(EnsureOptions opts);

// True when the library is loaded. Cheap.
bool Available();
// "major.minor.revision" of the loaded library, "" when none is.
std::string LoadedVersion();

// Loads the library at path (a file path or a name for the loader's search path), checks it and
// resolves its entry points. A no-op when a library is already loaded.
Status Load(const std::string& path);

// Checks a library's reported version against the headers'; the error names both.
Status CheckVersion(unsigned major, unsigned minor, unsigned revision);

// The SHA-256 digest of the file at path equals want (lower-case hex): "<path>: checksum mismatch"
// otherwise, or the file's own error.
Status Verify(const std::string& path, const std::string& want);

// GET url, decompress the body (bzip2) into path + ".tmp" (at most maxSize bytes), check its digest,
// then rename it to path. The temporary file is removed on every failure.
Task<Status> Download(std::string url, std::string path, std::string sha256, uint64_t maxSize, Duration timeout);

}  // namespace corvane::h264
