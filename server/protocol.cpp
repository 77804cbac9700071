/*
 * Reads and writes the JSON texts of the signalling exchange. Input goes through parseJson, which
 * reports bad text as a discarded value, and then through type checks that return errors; replies
 * are built as json objects and written by dump. FingerprintKey and ParseHello both end in
 * fingerprintKey, so a fingerprint gives the same key by either way. The functions share no state.
 */
#include "server/protocol.h"

#include <nlohmann/json.hpp>

namespace corvane::rendezvous {
namespace {

using nlohmann::json;

// Parses without exceptions; discarded (invalid) input gives a json value of type discarded.
json parseJson(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

// Never throws: text that is not UTF-8 is written with replacement characters.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing member and an explicit null both give an empty text; any other type is an error.
Result<std::string> stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return InvalidArgument(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// Writes the members in the fixed order g, v, m, h with empty defaults: {"v":"2","g":"a"} becomes
// ["a","2",[],""]. Null gives the same key as an empty object. The order of the texts inside m is
// kept, so the same texts in another order give a different key.
Result<std::string> fingerprintKey(const json& fp) {
  if (fp.is_null()) return dump(json::array({"", "", json::array(), ""}));
  if (!fp.is_object()) return InvalidArgument("\"fp\" is not an object");
  ASSIGN_OR_RETURN(auto g, stringMember(fp, "g"));
  ASSIGN_OR_RETURN(auto v, stringMember(fp, "v"));
  ASSIGN_OR_RETURN(auto h, stringMember(fp, "h"));
  json macs = json::array();
  if (auto it = fp.find("m"); it != fp.end() && !it->is_null()) {
    // A list of more than 64 entries is an error; it is not cut short.
    if (!it->is_array() || it->size() > 64) return InvalidArgument("\"fp\".\"m\" is not a list of texts");
    for (const auto& m : *it) {
      if (!m.is_string()) return InvalidArgument("\"fp\".\"m\" is not a list of texts");
      macs.push_back(m);
    }
  }
  // The array form is unambiguous whatever the members contain.
  return dump(json::array({g, v, macs, h}));
}

}  // namespace

// Leading zeros count: "000000042" is a code, "42" is not.
bool IsHostCode(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> FingerprintKey(std::string_view fpJson) {
  json fp = parseJson(fpJson);
  if (fp.is_discarded()) return InvalidArgument("fingerprint is not JSON");
  return fingerprintKey(fp);
}

Result<Hello> ParseHello(std::string_view text) {
  json msg = parseJson(text);
  if (msg.is_discarded() || !msg.is_object()) return InvalidArgument("hello is not a JSON object");
  ASSIGN_OR_RETURN(auto t, stringMember(msg, "t"));
  if (t != "hello") return InvalidArgument("expected hello, got \"" + t + "\"");
  Hello h;
  ASSIGN_OR_RETURN(h.id, stringMember(msg, "id"));
  ASSIGN_OR_RETURN(h.token, stringMember(msg, "token"));
  auto fp = msg.find("fp");
  // A hello without "fp" is treated like one with null and gets the key of an all-empty
  // fingerprint.
  ASSIGN_OR_RETURN(h.fpKey, fingerprintKey(fp == msg.end() ? json() : *fp));
  return h;
}

std::string RegisteredMessage(const std::string& code, const std::string& token, int udpPort,
                              const std::vector<std::string>& privacy, bool ai) {
  json m = json::object();
  m["t"] = "registered";
  m["id"] = code;
  m["token"] = token;
  m["udp"] = udpPort;
  m["privacy"] = privacy;  // a JSON list even when empty
  m["ai"] = ai;
  return dump(m);
}

std::string IncomingMessage(const std::string& sid, const std::string& from,
                            const std::optional<std::vector<std::string>>& privacy) {
  json m = json::object();
  m["t"] = "incoming";
  m["sid"] = sid;
  m["from"] = from;
  // An empty list is still written; only nullopt leaves the member out.
  if (privacy) m["privacy"] = *privacy;
  return dump(m);
}

std::string ReadyMessage(int udpPort) {
  json m = json::object();
  m["t"] = "ready";
  m["udp"] = udpPort;
  return dump(m);
}

std::string ConnectErrorMessage(std::string_view code) {
  json m = json::object();
  m["t"] = "error";
  std::string key = "@";
  key += code;  // two steps: GCC 12 at -O2 warns falsely (-Wrestrict) about "@" + std::string(code)
  m["code"] = std::string(code);
  m["err"] = key;
  return dump(m);
}

std::string RelayErrorMessage(std::string_view text) {
  json m = json::object();
  m["t"] = "error";
  m["err"] = std::string(text);
  return dump(m);
}

bool IsBadCodeReply(std::string_view text) {
  // hs3 refusals are tiny; skip the parse for everything that cannot be one.
  if (text.size() > 512 || text.find("@conn.badCode") == std::string_view::npos) return false;
  // The phrase may stand in some other member, so the match is confirmed on the parsed object.
  json msg = parseJson(text);
  if (msg.is_discarded() || !msg.is_object()) return false;
  auto t = msg.find("t");
  auto err = msg.find("err");
  // A "t" or "err" of another type compares unequal, which gives false and not an exception.
  return t != msg.end() && err != msg.end() && *t == "hs3" && *err == "@conn.badCode";
}

}  // namespace corvane::rendezvous
