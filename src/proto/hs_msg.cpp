/*
 * Converts handshake messages between HsMsg and JSON text. Decoding bounds the whole text first,
 * parses it, then reads the members one by one and stops at the first bad one. The read helpers
 * leave their output untouched when a member is absent, so the defaults of HsMsg stand for missing
 * members. No state is kept between calls.
 */
#include "proto/internal/hs_msg.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace corvane::proto {

namespace {

Error badMessage(const std::string& why) { return InvalidArgument("handshake: bad message: " + why); }

// Writes out only once every check has passed. An absent member and an empty string both end as
// empty bytes, so a caller that needs the field has to check its length.
Status readBytes(const nlohmann::json& obj, const char* key, Bytes& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return badMessage(std::string("\"") + key + "\" is not a string");
  const auto& s = it->get_ref<const std::string&>();
  // Base64 of kMaxHsField bytes; checked before decoding so a huge field costs nothing.
  if (s.size() > (kMaxHsField + 2) / 3 * 4) return badMessage(std::string("\"") + key + "\" is too long");
  auto b = Base64Decode(s);
  if (!b) return badMessage(std::string("\"") + key + "\" is not base64");
  // The bound above rounds up to whole groups of four: (1024 + 2) / 3 * 4 = 1368 characters, which
  // can still decode to 1026 bytes. The exact limit therefore needs this second check.
  if (b->size() > kMaxHsField) return badMessage(std::string("\"") + key + "\" is too long");
  out = std::move(*b);
  return Ok();
}

// The limit counts the bytes of the string after JSON escapes are resolved, not its characters.
Status readText(const nlohmann::json& obj, const char* key, size_t limit, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return badMessage(std::string("\"") + key + "\" is not a string");
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > limit) return badMessage(std::string("\"") + key + "\" is too long");
  out = s;
  return Ok();
}

Result<HsMsg> decode(std::string_view text) {
  if (text.size() > kMaxHsMsgText) return badMessage("message too large");
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before any
  // other use of j.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return badMessage("invalid JSON");
  if (!j.is_object()) return badMessage("not a JSON object");
  HsMsg m;
  // A missing "t" is no error here and leaves m.t empty; judging the message type is left to the
  // caller.
  RETURN_IF_ERROR(readText(j, "t", 64, m.t));
  if (auto it = j.find("v"); it != j.end() && !it->is_null()) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and one above the int64_t range would change in the signed branch. So 3 is read here, -1
    // below, and 3.0 is refused as a float.
    if (it->is_number_unsigned()) {
      auto u = it->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return badMessage("\"v\" is out of range");
      m.v = static_cast<int>(u);
    } else if (it->is_number_integer()) {
      auto i = it->get<int64_t>();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        return badMessage("\"v\" is out of range");
      }
      m.v = static_cast<int>(i);
    } else {
      return badMessage("\"v\" is not an integer");
    }
  }
  RETURN_IF_ERROR(readBytes(j, "pub", m.pub));
  RETURN_IF_ERROR(readBytes(j, "nonce", m.nonce));
  RETURN_IF_ERROR(readBytes(j, "proof", m.proof));
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return badMessage("\"ok\" is not a boolean");
    m.ok = it->get<bool>();
  }
  RETURN_IF_ERROR(readText(j, "err", kMaxHsErr, m.err));
  return m;
}

}  // namespace

std::string EncodeHsMsg(const HsMsg& m) {
  // ordered_json keeps insertion order, which is the order the peer expects to see.
  nlohmann::ordered_json j;
  j["t"] = m.t;
  // Leaving out 0 loses nothing, since decoding an absent "v" gives 0 again.
  if (m.v != 0) j["v"] = m.v;
  if (!m.pub.empty()) j["pub"] = Base64Encode(m.pub);
  if (!m.nonce.empty()) j["nonce"] = Base64Encode(m.nonce);
  if (!m.proof.empty()) j["proof"] = Base64Encode(m.proof);
  if (m.ok) j["ok"] = true;
  if (!m.err.empty()) j["err"] = m.err;
  // Invalid UTF-8 in an error text is replaced rather than failing the send of a refusal.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<HsMsg> DecodeHsMsg(std::string_view text) {
  try {
    return decode(text);
  } catch (const std::exception& e) {
    // The checks above keep nlohmann from throwing; this is the boundary if one slips through.
    return badMessage(e.what());
  }
}

}  // namespace corvane::proto
