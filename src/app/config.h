// Configuration record, data directory, server-address helpers and process-wide values.
//
// Config is shared by pointer between the host service, the UI server and sessions; every access
// takes its mutex for the duration of a copy or an update (never together with the host service's).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace corvane {

// Program version text: start log line, HostState "version", the host's "info", update checks.
inline constexpr const char* kVersion = "4.6.1";

// Build-time values (see CMake CORVANE_DEV_BUILD and CORVANE_DEFAULT_SERVER).
const std::string& DevBuild();       // "1" in developer builds, empty in the delivered build
const std::string& DefaultServer();  // ws://<IPv4>:21118
inline bool IsDevBuild() { return DevBuild() == "1"; }
// The product's web site opened by the home page's footer links; empty when the build names none (the
// links are then hidden). Developer builds take HV_SITE_URL when it is set.
std::string SiteURL();

// Process-wide hooks: set during start-up, read afterwards (no lock).
struct Hooks {
  std::function<void(const std::string& url)> openURL;  // open a link for the user
  std::function<void()> attention;                      // bring the window forward (may be empty)
  std::function<void()> requestSAS;                     // agent role only (empty otherwise)
  bool agentMode = false;
};
Hooks& ProcessHooks();

struct ConfigValues {
  bool requireAccept = false;
  bool disableP2P = false;
  std::string lang;
};

class Config {
 public:
  // A record that saves to path (config.json). Use LoadConfig in the program.
  Config(std::string path, std::string server) : path_(std::move(path)), server_(std::move(server)) {}

  std::string Server() const;
  void SetServer(std::string s);
  ConfigValues Values() const;
  bool RequireAccept() const { return Values().requireAccept; }
  bool DisableP2P() const { return Values().disableP2P; }
  std::string Lang() const { return Values().lang; }
  void SetLang(std::string lang);
  void SetOptions(bool requireAccept, bool disableP2P);
  const std::string& Path() const { return path_; }

  // Atomic replace: writes path + ".tmp" (mode 0600), then renames it over path. The mutex is held
  // for the whole operation.
  Status Save();

  // Decodes a config.json text into values. Keys other than the three are ignored ("server" too);
  // values decoded before a malformed point keep their values, the rest stay default.
  static ConfigValues Decode(std::string_view text, std::string* problem = nullptr);
  // Two-space indented JSON object with keys in the order requireAccept, disableP2P, lang.
  static std::string Encode(const ConfigValues& v);

 private:
  mutable std::mutex mu_;
  std::string path_;
  std::string server_;
  ConfigValues v_;
  friend std::shared_ptr<Config> LoadConfig(const std::string&, const std::function<std::string(const char*)>&);
};

using Getenv = std::function<std::string(const char*)>;
std::string RealGetenv(const char* name);

// The data directory: HV_DATA_DIR when set, else UserConfigBase()/Corvane (moving an older "Halvern"
// folder over once). Creates it and makes it private (core/sys.h PrivateDir); never fails (creation
// errors are ignored).
std::string DataDir(const Getenv& env = RealGetenv);

// The folder that holds the user's per-program settings folders: on POSIX $XDG_CONFIG_HOME when it is
// absolute, else $HOME/.config ("./" without HOME); on Windows the user's roaming application data
// folder (%APPDATA%, from the system's known folders; env is not consulted there).
std::string UserConfigBase(const Getenv& env);

// Loads dataDir/config.json (missing or malformed: defaults), sets Server to the built-in default or,
// in a developer build, to NormalizeServer(HV_SERVER) when that is set. Never fails; a problem with
// the file is logged.
std::shared_ptr<Config> LoadConfig(const std::string& dataDir, const Getenv& env = RealGetenv);

// ws:// or wss:// form of a server address, or empty text.
std::string NormalizeServer(std::string_view s);
// http(s):// form of a ws(s):// address; other text unchanged. Case-sensitive scheme test.
std::string HttpBase(std::string_view s);

}  // namespace corvane
