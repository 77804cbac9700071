// The few operating-system services the shared code needs, behind one interface: sys_posix.cpp on
// Linux, sys_windows.cpp on Windows (CMake picks the file). Paths are UTF-8 on both systems.
//
// File privacy: on POSIX the program's files are made readable by their owner only (mode 0600, folders
// 0700). On Windows the data directory lives in the user's profile (%APPDATA%), which only that user,
// the system account and the administrators can read; PrivateDir and the private file calls give
// their folder or file that access list explicitly (protected from the parent's entries), so that a
// data directory placed elsewhere (HV_DATA_DIR) is private as well.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane {

// A path from UTF-8 text (on Windows std::filesystem::path(std::string) takes the text as the
// system's legacy code page instead).
inline std::filesystem::path Utf8Path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

// The UTF-8 text of p.
inline std::string Utf8String(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The local broken-down time of t (thread-safe).
std::tm LocalTime(std::time_t t);

// The broken-down UTC time of t (thread-safe).
std::tm UtcTime(std::time_t t);

// Local time minus UTC at t, in seconds (east of Greenwich is positive).
long UtcOffsetSeconds(std::time_t t);

// The operating system's name as a host tells its viewers: "linux" or "windows".
const char* SystemName();

// This computer's name ("" when the system does not say).
std::string HostName();

// The processors this process may run on (its affinity mask, which a container or `taskset` may have
// narrowed), at least 1. What work is split into, rather than the machine's processor count.
unsigned UsableCpus();

// The full path of the running program ("" when unknown).
std::string SelfExePath();

// True when the process runs with the system's highest rights (root on POSIX; never on Windows,
// where no step of the program runs as the system's own account).
bool IsSuperUser();

// Keeps a write to a closed socket or pipe from ending the process (SIGPIPE on POSIX; nothing to do on
// Windows).
void IgnoreBrokenPipe();

// True when standard error is a terminal (or a console).
bool StderrIsTerminal();

// The Unicode simple lower-case mapping of code point cp (cp itself when it has none).
uint32_t LowerCodePoint(uint32_t cp);

// How WriteFileReplacing leaves the file: readable by the owner alone, or by everyone.
enum class FileAccess { kPrivate, kShared };

// Writes data to path + ".tmp" and moves it over path in one step, so that a reader sees the old or the
// new content, never a part. With sync the data reaches the disk before the move.
Status WriteFileReplacing(const std::string& path, std::string_view data, FileAccess access, bool sync);

// Opens path for appending (a private file, created when missing), emptied first with truncate. The
// caller owns the FILE.
Result<FILE*> OpenPrivateAppend(const std::string& path, bool truncate);

// std::fopen for a UTF-8 path (any length on Windows), not inherited by started programs. mode as
// fopen's ("rb", "wb", ...). nullptr with errno set on failure.
FILE* OpenFile(const std::string& path, const char* mode);

// Creates path afresh for writing, private to the user, exclusively and never through a link. With
// replace whatever had the name (a file, a planted link) is removed first; without, an existing name
// fails the call.
Result<FILE*> CreatePrivateFile(const std::string& path, bool replace);

// Makes dir readable (not writable) by every user where the system has such modes (0755 on POSIX;
// nothing on Windows, where the folder keeps its parent's access list).
void SharedDir(const std::string& dir);

// Moves from over to (replacing a file there) in one step.
Status RenameFile(const std::string& from, const std::string& to);

// Removes the file path; false when it could not (it is missing, or in use on Windows).
bool RemoveFile(const std::string& path);

// Creates dir (with its parents) when missing and makes it private to the user. Errors are ignored: a
// folder that cannot be made private still serves.
void PrivateDir(const std::string& dir);

// Starts argv (argv[0] a program on the search path or a full path) detached: nothing waits for it and
// no standard stream is shared. Fails when the program cannot be started.
Status StartDetached(const std::vector<std::string>& argv);

// True when the program prog is found on the search path.
bool OnSearchPath(const std::string& prog);

// The modification time of path in seconds since the epoch, or an error.
Result<std::time_t> ModifiedTime(const std::string& path);

// True when dir exists and this process may create files in it.
bool WritableDir(const std::string& dir);

}  // namespace corvane
