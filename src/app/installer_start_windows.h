// How the Windows update starts its setup program, with the system call behind a seam for tests.
//
// The stand-alone program asks the shell to run the setup program elevated ("runas", which shows the
// system's elevation prompt) with "/S /RUN": silent, then start the program. The service's agent
// already has the service's rights: it starts it with "/S" alone, hidden. Either way the setup
// program's own folder is its working folder and nobody waits for it: it replaces this program,
// which ends right after (RestartProgram).
//
// Before the start the archive the download checked is checked again and the setup program taken out
// of it afresh, while both files are held open without write or delete sharing, so that nothing
// written into the user's data folder after the download's check is what runs with raised rights.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "core/result.h"

namespace corvane {

struct InstallerStart {
  std::wstring file;        // the setup program
  std::wstring parameters;  // "/S" or "/S /RUN"
  std::wstring folder;      // its folder
  std::wstring verb;        // L"runas", or empty for a plain start
  int show = SW_SHOWNORMAL;  // SW_HIDE for the agent
};

// Starts the program as described; 0 on success, else the Windows error code (ERROR_CANCELLED when
// the user declined the elevation prompt).
using InstallerStarter = std::function<DWORD(const InstallerStart&)>;
DWORD ShellStartInstaller(const InstallerStart& s);

// The start for installer (Download's result): agent is the service's agent role.
InstallerStart InstallerStartFor(const std::string& installer, bool agent);

// Checks update.zip beside installer against sha256 (the archive's signed checksum), takes the setup
// program out of it again, and starts it with start while both stay held. Errors: a declined prompt
// "@upd.cancelled"; an archive that no longer matches "install: the archive does not match its signed
// checksum"; other start failures the system's error.
Status StartVerifiedInstaller(const std::string& installer, const std::string& sha256, bool agent,
                              const InstallerStarter& start);

}  // namespace corvane
