// Command-line options of corvane-rendezvous and their parsing (pure: no I/O).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::rendezvous {

// Numbers an operator may want to know; --help prints them.
inline constexpr uint16_t kDefaultPort = 21118;
inline constexpr int kAddressTriesAllowed = 10;  // failed connects per viewer address in one window
inline constexpr int kCodeTriesAllowed = 20;     // failed connects per host code in one window
inline constexpr size_t kMaxMessageBytes = 32u << 20;  // relayed message limit (33,554,432 bytes)

struct ServerOptions {
  std::string listenHost = "0.0.0.0";
  uint16_t listenPort = kDefaultPort;
  // -1: the same number as the bound TCP port; 0: no address probe.
  int udpPort = -1;
  std::string dataDir = "rendezvous-data";
  std::string certFile;
  std::string keyFile;
  std::string privacyFile;
  bool trustProxy = false;
  bool help = false;

  // Developer settings (not in --help); tests shorten the waits with them.
  std::chrono::milliseconds sessionWait{10'000};  // host must dial /session within this
  std::chrono::seconds hostIdle{90};             // a silent host registration is dropped
  std::chrono::seconds guessWindow{30 * 60};     // failed connects are counted over this window
  std::chrono::seconds guessBlock{30 * 60};      // refusal period once a limit is passed
  std::chrono::seconds relayIdle{300};           // a relay direction silent this long ends the session
  std::chrono::seconds relayWrite{120};          // one relayed message must be delivered within this
};

// Parses argv[1..]. Accepts "--name value" and "--name=value". Unknown flags, missing values and
// malformed numbers or addresses are errors whose text names the flag.
Result<ServerOptions> ParseOptions(const std::vector<std::string>& args);

// Splits "host:port" or "[v6]:port". The host may be empty (meaning all addresses).
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& s);

// The text printed for --help.
std::string HelpText();

}  // namespace corvane::rendezvous
