// Running the installer on Linux: the archive carries a Debian package, which the system's package tool
// installs. The step that runs as root checks the archive itself: it copies the archive into a folder
// of its own, checks the copy's SHA-256 against the signed checksum and installs from the copy, so
// nothing done to the files in the user's data folder after the download's check reaches the package
// tool. A process running as root does this in-process (InstallArchive); without root rights the
// program runs itself through pkexec (ElevatedInstallArgv), which asks the user for permission.
//
// Threading: InstallerArgv is pure; RunInstallerCommand blocks until the command ends (call it from a
// worker thread).
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::update {

inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr const char* kPackageTool = "/usr/bin/dpkg";

// The command that installs installer (an absolute path): {pkexec, dpkg, "-i", installer} when elevate,
// else {dpkg, "-i", installer}. A non-empty launcher (a developer build's test seam) takes the place of
// the command's first element, so it receives exactly the arguments the real program would.
std::vector<std::string> InstallerArgv(const std::string& installer, bool elevate, const std::string& launcher);

// Folder under which the root step makes its private copy (a folder of mode 0700 with a random name).
inline constexpr const char* kPrivateInstallBase = "/var/tmp";
// The program's option for the root step: "<self> --install-update ARCHIVE SHA256".
inline constexpr const char* kInstallUpdateFlag = "--install-update";

// The unprivileged program's command for the root step: {pkexec, selfExe, "--install-update", archive,
// sha256}; a non-empty launcher takes pkexec's place (a developer build's test seam).
std::vector<std::string> ElevatedInstallArgv(const std::string& selfExe, const std::string& archive,
                                             const std::string& sha256, const std::string& launcher);

// The root step: makes a fresh folder (mode 0700) under privateBase, copies archive (a regular file,
// opened without following links, at most kMaxDownload bytes) into it while hashing, refuses a copy
// whose SHA-256 is not sha256 ("install: the archive does not match its signed checksum"), takes the
// installer out of the copy and runs InstallerArgv(installer, false, launcher) there. The folder and
// everything in it is removed on every way out. Blocking.
Status InstallArchive(const std::string& archive, const std::string& sha256, const std::string& privateBase,
                      const std::string& launcher);

// Runs argv (argv[0] is a path) with the installer's folder as working folder and waits for it. Exit
// status 0 is success. When elevated, pkexec's 126 (the user dismissed the prompt) and 127 (not
// authorised) become "@upd.cancelled". Any other ending is "installer: exit status N" or
// "installer: killed by signal N"; a start failure is the system's error.
Status RunInstallerCommand(const std::vector<std::string>& argv, const std::string& workDir, bool elevated);

}  // namespace corvane::update
