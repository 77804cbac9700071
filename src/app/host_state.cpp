#include "app/host_state.h"

namespace corvane {

nlohmann::ordered_json TransferInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["job"] = job;
  j["dir"] = dir;
  j["name"] = name;
  j["bytes"] = bytes;
  j["total"] = total;
  j["done"] = done;
  if (!err.empty()) j["err"] = err;
  return j;
}

nlohmann::ordered_json HostState::ToJson() const {
  using J = nlohmann::ordered_json;
  J j;
  j["t"] = "state";
  j["status"] = status;
  j["statusMsg"] = statusMsg;
  j["code"] = code;
  J ss = J::array();
  for (const auto& s : sessions) {
    J e;
    e["sid"] = s.sid;
    e["peer"] = s.peer;
    e["mode"] = s.mode;
    if (!s.why.empty()) e["why"] = s.why;
    e["since"] = s.since;
    e["chat"] = s.chat;
    if (!s.securityCode.empty()) e["securityCode"] = s.securityCode;
    if (!s.transfers.empty()) {
      J ts = J::array();
      for (const auto& t : s.transfers) ts.push_back(t.ToJson());
      e["transfers"] = std::move(ts);
    }
    ss.push_back(std::move(e));
  }
  j["sessions"] = std::move(ss);
  J rs = J::array();
  for (const auto& r : requests) {
    J e;
    e["rid"] = r.rid;
    e["peer"] = r.peer;
    e["expires"] = r.expires;
    rs.push_back(std::move(e));
  }
  j["requests"] = std::move(rs);
  J as = J::array();
  for (const auto& a : alerts) as.push_back(a);
  j["alerts"] = std::move(as);
  j["ai"] = ai;
  j["requireAccept"] = requireAccept;
  j["disableP2P"] = disableP2P;
  j["lang"] = lang;
  j["version"] = version;
  j["hostname"] = hostname;
  if (site) j["site"] = true;
  if (!desktopNote.empty()) j["desktopNote"] = desktopNote;
  if (update) j["update"] = *update;
  return j;
}

}  // namespace corvane
