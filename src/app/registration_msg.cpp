/*
 * Reads the server's JSON messages with two degrees of strictness, both after a size-bounded
 * parse. In the registration reply one member of the wrong type fails the whole decode with a
 * reason. In the incoming notice a text member of the wrong type just reads as empty, and the
 * notice is still returned.
 */
#include "app/registration_msg.h"

#include "core/json_limits.h"

namespace corvane {

Result<std::pair<std::string, Registered>> DecodeRegistrationReply(const Bytes& data) {
  auto j = ParseBoundedJson(data, ControlJsonLimit);
  if (j.is_discarded()) return Error("invalid reply from server");
  Registered r;
  std::string t;
  try {
    if (j.contains("t") && !j["t"].is_null()) t = j["t"].get<std::string>();
    if (j.contains("id") && !j["id"].is_null()) r.id = j["id"].get<std::string>();
    if (j.contains("token") && !j["token"].is_null()) r.token = j["token"].get<std::string>();
    if (j.contains("udp") && !j["udp"].is_null()) {
      // A float or an out-of-range number would not convert safely.
      const auto& u = j["udp"];
      // The type test comes first, so get runs on integers only. An unsigned value above INT64_MAX
      // turns negative in the conversion and is refused as well.
      if (!u.is_number_integer() || u.get<int64_t>() < 0 || u.get<int64_t>() > 65535) {
        return Error("invalid reply from server: udp is not a port number");
      }
      r.udp = static_cast<int>(u.get<int64_t>());
    }
    if (j.contains("privacy") && !j["privacy"].is_null()) r.privacy = j["privacy"].get<std::vector<std::string>>();
    if (j.contains("ai") && !j["ai"].is_null()) r.ai = j["ai"].get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("invalid reply from server: ") + e.what());
  }
  return std::make_pair(t, r);
}

std::optional<IncomingSession> DecodeIncoming(const Bytes& data) {
  auto j = ParseBoundedJson(data, ControlJsonLimit);
  if (j.is_discarded()) return std::nullopt;
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (str("t") != "incoming") return std::nullopt;
  IncomingSession in;
  in.sid = str("sid");
  in.from = str("from");
  auto p = j.find("privacy");
  // Assigned only for an array: a missing list leaves the struct's default, while an array without
  // text entries stores an empty list.
  if (p != j.end() && p->is_array()) {
    std::vector<std::string> list;
    for (const auto& e : *p) {
      if (e.is_string()) list.push_back(e.get<std::string>());
    }
    in.privacy = std::move(list);
  }
  return in;
}

}  // namespace corvane
