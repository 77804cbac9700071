// Bounded reading of JSON that comes from outside (the peer, the page, the server). A document is
// refused before it is built when it is larger than the limit for its message type or nested deeper
// than kJsonDepthLimit: building a DOM costs tens of bytes per input byte, and deep nesting costs stack.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Control messages never need more than this.
constexpr size_t kControlJsonLimit = 64 * 1024;
// Clipboard text is at most 4 MiB of UTF-8; JSON escaping of control characters can make it up to six
// times longer.
constexpr size_t kClipJsonLimit = 6 * 4194304 + 1024;
// File-transfer records and the page's transfer requests (a "download" carries every chosen path).
constexpr size_t kFileJsonLimit = 16 * 1024 * 1024;
// A folder listing ("ls_r") travels as one sealed message on the relay link, which carries at most
// 33,554,432 bytes per message (the kind byte and the 16-byte tag included), so no listing can be
// larger than this. Listings are passed on to the page as text, never parsed into a document here, so
// the limit costs no more memory than the message already holds.
constexpr size_t kListingJsonLimit = 32 * 1024 * 1024 - 64;
constexpr int kJsonDepthLimit = 32;

// What a scan without building a document found.
struct JsonPeek {
  bool ok = false;      // well-formed JSON, no deeper than the depth limit
  bool tooDeep = false; // the scan stopped at the depth limit
  bool object = false;  // the top-level value is an object
  std::string type;     // the top-level object's last "t" member when that is a string, else ""
};

JsonPeek PeekJson(std::span<const uint8_t> text, int maxDepth = kJsonDepthLimit);

// The size limit of a session or page message by its "t": kClipJsonLimit for "clip", kFileJsonLimit
// for "ls_r", "fx", "upload" and "download", kControlJsonLimit for everything else.
size_t SessionJsonLimit(std::string_view type);
// The size limit of a host message that the viewer passes to its page as text without building a
// document: kListingJsonLimit for "ls_r", SessionJsonLimit(type) for everything else.
size_t ForwardJsonLimit(std::string_view type);
// kControlJsonLimit whatever the type: for the server's messages and the home page's commands.
size_t ControlJsonLimit(std::string_view type);

// Parses a message read from outside. The result is discarded (is_discarded()) when the text is not a
// JSON object, is deeper than kJsonDepthLimit, or is longer than limitFor(its type) bytes; in that case
// no document was built (size and depth are checked first). why, when given, receives a short reason.
nlohmann::json ParseBoundedJson(std::span<const uint8_t> text, size_t (*limitFor)(std::string_view),
                                std::string* why = nullptr);
nlohmann::ordered_json ParseBoundedOrderedJson(std::span<const uint8_t> text, size_t (*limitFor)(std::string_view),
                                               std::string* why = nullptr);
inline std::span<const uint8_t> JsonBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace corvane
