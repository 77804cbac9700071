// Byte/text encodings: hex and base64 (standard with padding, URL-safe without padding).
#pragma once

#include <cstdint>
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

}  // namespace corvane
