// The file-transfer protocol: "fx" control messages (JSON, kind 1), the file-data message (kind 5:
// a 4-byte big-endian file id, then 1 to 65,536 content bytes) and the "progress" record the viewer's
// page receives. Pure encoding, no I/O.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

namespace corvane::files {

inline constexpr size_t kChunkSize = 65536;     // content bytes per file-data message, at most
inline constexpr size_t kDataHeaderSize = 4;

struct FX {
  std::string op;   // "start", "mkdir", "begin", "end", "done", "error", "cancel"
  std::string job;
  uint32_t fid = 0;
  std::string rel;
  int64_t size = 0;
  int64_t total = 0;
  int64_t count = 0;
  std::string err;

  // {"t":"fx","op":...,"job":...} with fid, rel, size, total, count and err left out when zero/empty.
  nlohmann::ordered_json ToJson() const;
  // Decodes an "fx" body; nullopt when it is not a JSON object with "t" "fx" or a member has the
  // wrong type.
  static std::optional<FX> Decode(std::span<const uint8_t> body);
  static std::optional<FX> FromJson(const nlohmann::json& j);
};

struct Progress {
  std::string job;
  std::string dir;   // "down" or "up", set by the owner; "" from the Receiver
  std::string name;  // left out when empty
  int64_t bytes = 0;
  int64_t total = 0;
  bool done = false;  // left out when false
  std::string err;    // left out when empty

  nlohmann::ordered_json ToJson() const;
};

// The file id of a file-data message; nullopt when the message is shorter than 4 bytes.
std::optional<uint32_t> DataFid(std::span<const uint8_t> msg);
void PutDataFid(uint8_t* header, uint32_t fid);

}  // namespace corvane::files
