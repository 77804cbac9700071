/*
 * Converts file-transfer control messages, progress records and data headers between structs and
 * their wire form. Decode parses the bytes under SessionJsonLimit and hands the object to
 * FromJson, which reads the members through str and i64 and rejects the whole message if one
 * fails.
 */
#include "files/fx.h"

#include "core/json_limits.h"

namespace corvane::files {

namespace {

using J = nlohmann::json;

// A missing or null member leaves out unchanged and counts as success, which fits ToJson leaving
// out zero and empty members; only a wrong type fails.
bool str(const J& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool i64(const J& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // An unsigned number above INT64_MAX would turn negative in the conversion below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

nlohmann::ordered_json FX::ToJson() const {
  nlohmann::ordered_json j;
  j["t"] = "fx";
  j["op"] = op;
  j["job"] = job;
  if (fid) j["fid"] = fid;
  if (!rel.empty()) j["rel"] = rel;
  if (size) j["size"] = size;
  if (total) j["total"] = total;
  if (count) j["count"] = count;
  if (!err.empty()) j["err"] = err;
  return j;
}

std::optional<FX> FX::FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  std::string t;
  FX f;
  int64_t fid = 0;
  bool ok = str(j, "t", t) && str(j, "op", f.op) && str(j, "job", f.job) && i64(j, "fid", fid) &&
            str(j, "rel", f.rel) && i64(j, "size", f.size) && i64(j, "total", f.total) && i64(j, "count", f.count) &&
            str(j, "err", f.err);
  // fid is read as int64_t so that -1 or 4294967296 is refused here instead of wrapping in the
  // cast to uint32_t.
  if (!ok || t != "fx" || fid < 0 || fid > int64_t(UINT32_MAX)) return std::nullopt;
  f.fid = static_cast<uint32_t>(fid);
  return f;
}

std::optional<FX> FX::Decode(std::span<const uint8_t> body) {
  J j = ParseBoundedJson(body, SessionJsonLimit);
  if (j.is_discarded()) return std::nullopt;
  return FromJson(j);
}

nlohmann::ordered_json Progress::ToJson() const {
  nlohmann::ordered_json j;
  j["t"] = "progress";
  j["job"] = job;
  j["dir"] = dir;
  if (!name.empty()) j["name"] = name;
  j["bytes"] = bytes;
  j["total"] = total;
  if (done) j["done"] = true;
  if (!err.empty()) j["err"] = err;
  return j;
}

std::optional<uint32_t> DataFid(std::span<const uint8_t> msg) {
  if (msg.size() < kDataHeaderSize) return std::nullopt;
  // Most significant byte first: 00 00 01 02 gives 258.
  return (uint32_t(msg[0]) << 24) | (uint32_t(msg[1]) << 16) | (uint32_t(msg[2]) << 8) | uint32_t(msg[3]);
}

void PutDataFid(uint8_t* h, uint32_t fid) {
  h[0] = uint8_t(fid >> 24);
  h[1] = uint8_t(fid >> 16);
  h[2] = uint8_t(fid >> 8);
  h[3] = uint8_t(fid);
}

}  // namespace corvane::files
