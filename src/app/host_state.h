// The host's state snapshot pushed to the home page, and its parts.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The host user's answer to a connect request.
enum class AskAnswer { kAllowed, kDeclined, kTimedOut };

// One pending question to the local user (JSON: rid, peer, expires).
struct RequestInfo {
  std::string rid;    // 16 lower-case hex digits
  std::string peer;   // viewer label from the server
  long long expires;  // Unix seconds when the question lapses
};

// One file transfer of a session as the host's page shows it.
struct TransferInfo {
  std::string job;
  std::string dir;   // "in" (to this computer) or "out" (from this computer)
  std::string name;  // the file or selection being moved
  long long bytes = 0, total = 0;
  bool done = false;
  std::string err;  // why it failed (a catalogue reference or an error text); empty otherwise
  // {"job","dir","name","bytes","total","done"} and "err" when not empty.
  nlohmann::ordered_json ToJson() const;
};

// One running session in a snapshot.
struct SessionInfo {
  std::string sid;
  std::string peer;
  std::string mode;  // "relay" or "p2p"
  std::string why;   // relay: the catalogue key of the reason; sent only when not empty
  long long since = 0;
  nlohmann::ordered_json chat;  // the session's chat list, or null when it has none yet
  // The relay handshake's security code, 12 digits; empty (and left out of the JSON) until computed.
  std::string securityCode;
  std::vector<TransferInfo> transfers;  // oldest first; "transfers" is left out while there are none
};

// HostState: JSON keys in this exact order.
struct HostState {
  std::string status;     // "connecting", "online", "offline"
  std::string statusMsg;  // "connecting", "ready", "cannot reach the server", or empty
  std::string code;       // only while status is "online"
  std::vector<SessionInfo> sessions;
  std::vector<RequestInfo> requests;
  std::vector<nlohmann::ordered_json> alerts;  // alert records, oldest first
  bool ai = false;
  bool requireAccept = false;
  bool disableP2P = false;
  std::string lang;
  std::string version;
  std::string hostname;
  bool site = false;  // the program has a web site for the footer links ("site": true, else left out)
  std::optional<nlohmann::ordered_json> update;  // left out when there is none
  std::string desktopNote;  // catalogue key of what the home page says about this desktop; left out when empty

  // {"t":"state", ...} with keys in order; lists are never null.
  nlohmann::ordered_json ToJson() const;
  std::string ToJsonText() const { return ToJson().dump(); }
};

}  // namespace corvane
