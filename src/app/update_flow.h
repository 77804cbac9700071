// The host's update flow: where updates come from, how the installer is run on this platform, the
// window-reopen marker of the service's agent, and the settings of the checking loop. The loop, the
// stored UpdateState and InstallUpdate are members of HostService (app/update_flow.cpp).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/async.h"
#include "core/encoding.h"

namespace corvane {

// The update part of the host state (JSON "update"): present once a newer version was found.
struct UpdateState {
  std::string version;
  std::map<std::string, std::string> notes;
  std::string stage;  // "available", "downloading", "installing", "error"
  int pct = 0;        // 0..100
  std::string err;    // with "error": an error text or a "@" message key

  // {"version", "notes" (left out when empty), "stage", "pct", "err" (left out when empty)}
  nlohmann::ordered_json ToJson() const;
};

struct UpdateSource {
  std::string url;  // empty: no checks
  Bytes key;        // Ed25519 public key; a bad Base64 text leaves a key every manifest fails with
};

// The built-in manifest URL and key (CMake CORVANE_UPDATE_URL, CORVANE_UPDATE_PUBKEY); in a developer
// build HV_UPDATE_URL and HV_UPDATE_PUBKEY replace them when not empty.
UpdateSource updateSource(const Getenv& env = RealGetenv);

// Installs the update whose installer Download took out to path: the root step (update/installer.h)
// checks the archive beside it (update.zip) against sha256, the archive's signed checksum, in a copy
// of its own and installs from that copy. A process running as root takes the step itself; any other
// runs "<this program> --install-update ARCHIVE SHA256" through pkexec. In a developer build
// HV_UPDATE_INSTALLER (when set) is run in place of the command's first program (the package tool for
// root, pkexec otherwise), with the same arguments. Blocking. A declined permission prompt is
// "@upd.cancelled".
Status runInstaller(const std::string& path, const std::string& sha256, const Getenv& env = RealGetenv);

// The root step as a program role ("--install-update ARCHIVE SHA256", started through pkexec): the
// process's exit status (0 installed, 1 otherwise, with the reason on standard error).
int RunInstallUpdate(const std::string& archive, const std::string& sha256);

// The agent's marker "reopen-window" in dataDir: written (mode 0644, the time in RFC 3339) before the
// installer runs, removed when it fails, and taken at the next agent start, which reopens the user's
// window when the marker is less than 15 minutes old.
inline constexpr const char* kReopenMarker = "reopen-window";
Status WriteReopenMarker(const std::string& dataDir, std::time_t now);
void RemoveReopenMarker(const std::string& dataDir);
// Removes the marker; returns whether it existed and was written less than 15 minutes before now.
bool TakeReopenMarker(const std::string& dataDir, std::time_t now);

// Replaces this process with a fresh start of exe (the program's path as found at start) with args, so
// that the newly installed program opens its window again. Returns only on failure.
Status RestartProgram(const std::string& exe, const std::vector<std::string>& args);

// Settings of the update flow in HostService::Options.
struct UpdateOptions {
  std::function<UpdateSource()> source;  // empty: no checks
  std::string dataDir;                   // archive and installer go to dataDir/update; the marker lives here
  // Runs the installer (blocking; called on a thread of its own). Empty: updates cannot be installed.
  // installer is Download's result, archiveSha256 the manifest's signed checksum of the archive.
  std::function<Status(const std::string& installer, const std::string& archiveSha256)> runInstaller;
  // Called after the installer succeeded (the stand-alone program restarts itself here).
  std::function<void()> afterInstall;
  Duration firstCheck = std::chrono::seconds(3);
  Duration interval = std::chrono::hours(6);
  Duration checkTimeout = std::chrono::seconds(60);
  Duration downloadTimeout = std::chrono::minutes(20);
};

}  // namespace corvane
