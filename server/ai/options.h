// Settings of the AI service of corvane-rendezvous and their command-line flags (pure: no I/O).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::rendezvous::ai {

struct AiOptions {
  // Base URL of an OpenAI-compatible chat-completions API ("http://127.0.0.1:8080/v1"); the service
  // posts to it + "/chat/completions". Empty: AI is off.
  std::string baseUrl;
  // The bearer key sent to the backend (from --ai-key-file or CORVANE_AI_KEY). Never logged.
  std::string apiKey;
  std::string keyFile;
  std::string model = "default";
  std::chrono::seconds timeout{120};     // one backend call, connect to last byte
  std::string promptsDir;                // files here replace the built-in prompts of the same name
  int perComputerPerDay = 300;           // backend calls per computer and UTC day ("ai.quota")
  // Backend calls per client address (IPv6: per /64; a /56 twice, a /48 four times as many) and month
  // ("ai.orgQuota").
  int perAddressPerMonth = 20000;
  // Backend calls at once, server-wide; an address (IPv6 /64) a quarter of them, a /56 three eighths,
  // a /48 a half. Calls beyond wait in a fair line for up to queueWait, then get "ai.busy".
  int concurrency = 16;
  int perComputerConcurrency = 3;        // backend calls at once per computer
  std::chrono::milliseconds queueWait{10'000};
  int agentSteps = 40;                   // steps of one agent task before it is ended
  std::chrono::seconds agentIdle{600};   // an agent task untouched this long is forgotten
  size_t bodyLimit = 26u << 20;          // request bodies (the program sends at most 24 MiB + fp)
  size_t answerLimit = 8u << 20;         // backend answers

  bool Configured() const { return !baseUrl.empty(); }
};

// An address with its user part taken out: url without "user:secret@", and the secret (the part
// after the first ':', or the whole user part when it has none), percent-decoded.
struct UrlCredentials {
  std::string url;
  std::string secret;
  bool hadUserinfo = false;
};
UrlCredentials SplitUrlCredentials(std::string_view url);

// Applies one "--ai-..." flag. Returns false (no error) when flag is not one of them.
Result<bool> ApplyAiFlag(AiOptions& o, const std::string& flag, const std::string& value);

// Fills what the flags left empty from the environment (CORVANE_AI_URL, CORVANE_AI_MODEL,
// CORVANE_AI_KEY_FILE, CORVANE_AI_KEY) and reads the key file. Errors name the file, never the key.
// A user part in the URL is removed from baseUrl; its secret becomes the key when no other is given.
Status ResolveAiOptions(AiOptions& o);

// The flags' part of --help.
const char* AiHelpText();

}  // namespace corvane::rendezvous::ai
