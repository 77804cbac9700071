// Command-line options of corvane-rendezvous and their parsing (pure: no I/O).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "server/ai/options.h"
#include "server/forwarded.h"

namespace corvane::rendezvous {

// Numbers an operator may want to know; --help prints them.
inline constexpr uint16_t kDefaultPort = 21118;
inline constexpr int kAddressTriesAllowed = 10;  // failed connects per IPv4 address or IPv6 /64 in one window
inline constexpr int kNet24TriesAllowed = 30;    // ... per IPv4 /24
inline constexpr int kNet56TriesAllowed = 20;    // ... per IPv6 /56
inline constexpr int kNet48TriesAllowed = 40;    // ... per IPv6 /48
inline constexpr int kCodeTriesAllowed = 20;     // failed connects per host code in one window
inline constexpr int kServerTriesPerMinute = 300;  // failed connects server-wide, sustained
inline constexpr int kServerTriesBurst = 2000;
inline constexpr int kHostsPerAddress = 256;     // registrations held at once per address (IPv6: x2 per /64, x8 per /48)
inline constexpr int kSocketsPerAddress = 1024;  // sockets held at once per address (the same multiples)
inline constexpr int kPendingPerCode = 4;        // connects to one code waiting for their handshake
inline constexpr int kPendingPerViewer = 8;      // connects from one address waiting for their handshake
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
  // The peers whose X-Forwarded-For is believed (with trustProxy); loopback unless --trusted-proxies.
  ProxyRanges trustedProxies = ProxyRanges::Loopback();
  bool help = false;
  ai::AiOptions ai;  // the "--ai-..." flags
  // Several nodes: with redisUrl the node shares codes and presence through Redis (see cluster.h).
  std::string redisUrl;
  std::string nodeId;             // required with redisUrl
  std::string nodeAddr;           // host:port other nodes reach this one on (default: the bound address)
  std::string clusterSecretFile;  // required with redisUrl: signs host tokens on every node alike
  std::string nodeCaFile;         // CAs trusted for other nodes' certificates (their links over wss://)

  // Developer settings (not in --help); tests shorten the waits with them.
  std::chrono::milliseconds sessionWait{10'000};  // host must dial /session within this
  std::chrono::seconds hostIdle{90};             // a silent host registration is dropped
  std::chrono::seconds guessWindow{30 * 60};     // failed connects are counted over this window
  std::chrono::seconds guessBlock{30 * 60};      // refusal period once a limit is passed
  std::chrono::seconds relayIdle{300};           // a relay direction silent this long ends the session
  std::chrono::seconds relayWrite{120};          // one relayed message must be delivered within this
  std::chrono::seconds handshakeWait{20};        // a relayed session's handshake must finish within this
  // Scales the per-address caps (sockets, registrations and the registration rate); 1 = the defaults.
  // Load tests that run thousands of hosts from one address raise it.
  int addressCapScale = 1;
  // Sockets served at once; 0: derived from the process's limit on open files.
  size_t maxConnections = 0;
};

// Parses argv[1..]. Accepts "--name value" and "--name=value". Unknown flags, missing values and
// malformed numbers or addresses are errors whose text names the flag.
Result<ServerOptions> ParseOptions(const std::vector<std::string>& args);

// Whether id may name a node: 1 to 64 of A-Z a-z 0-9 . _ -
bool ValidNodeId(const std::string& id);

// Splits "host:port" or "[v6]:port". The host may be empty (meaning all addresses).
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& s);

// A flag's whole value as a number from lo to hi, or an error naming the flag and the value.
Result<long long> ParseNumberFlag(const std::string& flag, const std::string& v, long long lo, long long hi);

// The text printed for --help.
std::string HelpText();

}  // namespace corvane::rendezvous
