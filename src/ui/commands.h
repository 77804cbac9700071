// Commands of the home page on the main socket (/ws/main).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

// One page command. Absent (or null) members are empty or false.
struct UiCommand {
  std::string t;               // the command's name
  std::string sid;             // "chat", "kick", "codesDiffer"
  std::string rid;             // "answer"
  bool allow = false;          // "answer"
  std::string lang;            // "setlang"
  std::string id;              // "alert"
  std::string action;          // "alert"
  std::string text;            // "chat"
  bool requireAccept = false;  // "options"
  bool disableP2P = false;     // "options"
};

// Decodes one message: a JSON object whose known members have the types above (other members are
// ignored). Anything else (not JSON, not an object, a member of the wrong type) is an error, which
// closes the socket.
Result<UiCommand> ParseUiCommand(std::string_view msg);

}  // namespace corvane
