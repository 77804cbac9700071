/*
 * Turns one page message into a UiCommand, refusing it as a whole on the first problem. Size and
 * structure are checked before the document is built, then the members are copied by type.
 */
#include "ui/commands.h"

#include <nlohmann/json.hpp>

#include "core/json_limits.h"

namespace corvane {
namespace {

// Absent and null both succeed and leave *out as it was, so the default in UiCommand stands. Only
// a value of another type fails.
bool takeString(const nlohmann::json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool takeBool(const nlohmann::json& j, const char* name, bool* out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

}  // namespace

Result<UiCommand> ParseUiCommand(std::string_view msg) {
  if (msg.size() > kControlJsonLimit) return InvalidArgument("ui: command too large");
  if (!PeekJson(JsonBytes(msg)).ok) return InvalidArgument("ui: command is not JSON");
  auto j = nlohmann::json::parse(msg, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return InvalidArgument("ui: command is not JSON");
  if (!j.is_object()) return InvalidArgument("ui: command is not a JSON object");
  UiCommand c;
  // The chain stops at the first failure: {"t":"chat","sid":5} fails at "sid", and the partly
  // filled command is dropped.
  bool ok = takeString(j, "t", &c.t) && takeString(j, "sid", &c.sid) && takeString(j, "rid", &c.rid) &&
            takeBool(j, "allow", &c.allow) && takeString(j, "lang", &c.lang) && takeString(j, "id", &c.id) &&
            takeString(j, "action", &c.action) && takeString(j, "text", &c.text) &&
            takeBool(j, "requireAccept", &c.requireAccept) && takeBool(j, "disableP2P", &c.disableP2P);
  if (!ok) return InvalidArgument("ui: command member of the wrong type");
  return c;
}

}  // namespace corvane
