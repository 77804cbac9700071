// Running the installer on Linux: the archive carries a Debian package, which the system's package tool
// installs. Without root rights the tool is started through pkexec, which asks the user for
// permission; the process running as root (the service) starts the tool directly.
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

// Runs argv (argv[0] is a path) with the installer's folder as working folder and waits for it. Exit
// status 0 is success. When elevated, pkexec's 126 (the user dismissed the prompt) and 127 (not
// authorised) become "@upd.cancelled". Any other ending is "installer: exit status N" or
// "installer: killed by signal N"; a start failure is the system's error.
Status RunInstallerCommand(const std::vector<std::string>& argv, const std::string& workDir, bool elevated);

}  // namespace corvane::update
