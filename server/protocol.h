// The JSON messages the server exchanges with hosts and viewers (pure: text in, text out).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::rendezvous {

// A host's first message on /host: {"t":"hello","id","token","fp"}.
struct Hello {
  std::string id;     // the code the host had, or empty
  std::string token;  // the token that came with it, or empty
  std::string fpKey;  // canonical fingerprint (see FingerprintKey)
};

// Parses a hello. Missing "id"/"token"/"fp" are empty; wrong types, another "t" or text that is not a
// JSON object are errors.
Result<Hello> ParseHello(std::string_view text);

// The canonical text of a fingerprint JSON value ({"g","v","m","h"}, or null): the same machine gives
// the same key whatever the key order or spacing. Unknown members are ignored; wrong types are errors.
Result<std::string> FingerprintKey(std::string_view fpJson);

// True for exactly nine ASCII digits.
bool IsHostCode(std::string_view s);

std::string RegisteredMessage(const std::string& code, const std::string& token, int udpPort,
                              const std::vector<std::string>& privacy, bool ai);
// "privacy" is left out when the host has no list of its own.
std::string IncomingMessage(const std::string& sid, const std::string& from,
                            const std::optional<std::vector<std::string>>& privacy);
std::string ReadyMessage(int udpPort);
// {"t":"error","code":code,"err":"@"+code}; code is a catalogue key without the "@".
std::string ConnectErrorMessage(std::string_view code);
// {"t":"error","err":text}: what the relay says in place of a handshake message.
std::string RelayErrorMessage(std::string_view text);

// True when a relayed text message is the host's hs3 refusing a wrong code ("err" "@conn.badCode").
bool IsBadCodeReply(std::string_view text);

}  // namespace corvane::rendezvous
