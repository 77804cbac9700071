// Byte/text encodings: hex and base64 (standard with padding, URL-safe without padding).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<uint8_t>;

inline std::string_view AsText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lower-case hex, high nibble first.
std::string HexEncode(const uint8_t* data, size_t n);
inline std::string HexEncode(const Bytes& b) { return HexEncode(b.data(), b.size()); }
inline std::string HexEncode(std::string_view s) {
  return HexEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> HexDecode(std::string_view s);

// RFC 4648 section 4 alphabet, with '=' padding.
std::string Base64Encode(const uint8_t* data, size_t n);
inline std::string Base64Encode(const Bytes& b) { return Base64Encode(b.data(), b.size()); }
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Strict: requires correct padding, rejects characters outside the alphabet and non-zero trailing bits.
std::optional<Bytes> Base64Decode(std::string_view s);

// RFC 4648 section 5 alphabet, no padding.
std::string Base64UrlEncode(const uint8_t* data, size_t n);
inline std::string Base64UrlEncode(std::string_view s) {
  return Base64UrlEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Rejects padding and characters outside the alphabet.
std::optional<Bytes> Base64UrlDecode(std::string_view s);

// The query part of a URL (after the '?'): "a=1&b=x%20y&a=2" -> {a:"1", b:"x y"}. Names and values
// are percent-decoded with '+' as a space (PercentDecode in core/strings.h); the first value of a name
// wins; empty members are skipped; a member without '=' has an empty value. nullopt when any member
// holds a malformed escape: the whole query is refused rather than a member silently dropped, so that
// a request never goes ahead without a parameter its sender gave.
std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace corvane
