/*
 * Turns bytes into hex or base64 text and back, and splits URL query strings into decoded
 * name/value pairs. Both base64 variants share encode64 and decode64 and differ only in their
 * alphabet and in whether padding is written and required; decoding looks each character up in a
 * reverse table built from that same alphabet. Malformed input yields nullopt rather than a
 * partial result, while empty input yields an empty one.
 */
#include "core/encoding.h"

#include <array>

#include "core/strings.h"

namespace corvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode64(const uint8_t* d, size_t n, const char* alpha, bool pad) {
  std::string out;
  // Exact with padding, an upper bound without it: n = 4 gives 6 / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two leftover bytes fill 16 of 18 bits, so the third symbol ends in two zero bits: 4D 61
    // gives indices 19, 22, 4, hence TWE=. decode64 refuses TWF=, whose spare bits are 01.
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> table(const char* alpha) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  // The cast to uint8_t keeps a char above 127 from becoming a negative index where char is
  // signed.
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
  return t;
}

std::optional<Bytes> decode64(std::string_view s, const std::array<int8_t, 256>& t, bool padded) {
  size_t padCount = 0;
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (padCount < 2 && !s.empty() && s[s.size() - 1 - padCount] == '=') padCount++;
    s = s.substr(0, s.size() - padCount);
  } else if (s.size() % 4 == 1) {
    // One symbol beyond a multiple of four carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = t[static_cast<uint8_t>(c)];
    // '=' is in neither alphabet, so a third '=', one in mid-text or one in unpadded input ends
    // here.
    if (v < 0) return std::nullopt;
    // Bits shifted out at the top were already written; at most 12 low bits are still needed.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && s.size() % 4 == 1) return std::nullopt;
  return out;
}

}  // namespace

std::string HexEncode(const uint8_t* data, size_t n) {
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = hexVal(s[2 * i]), lo = hexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(const uint8_t* data, size_t n) { return encode64(data, n, kStd, true); }
std::string Base64UrlEncode(const uint8_t* data, size_t n) { return encode64(data, n, kUrl, false); }

std::optional<Bytes> Base64Decode(std::string_view s) {
  // Built on the first call; C++ makes this initialisation thread-safe.
  static const auto t = table(kStd);
  return decode64(s, t, true);
}
std::optional<Bytes> Base64UrlDecode(std::string_view s) {
  static const auto t = table(kUrl);
  return decode64(s, t, false);
}

std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view member = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (member.empty()) continue;
    // Splitting at the first '=' and before decoding means a=b=c gives a the value b=c, and an
    // escaped %26 or %3D never acts as a separator.
    const auto eq = member.find('=');
    auto name = PercentDecode(member.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : member.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    out.emplace(std::move(*name), std::move(*value));  // emplace keeps an earlier value
  }
  return out;
}

}  // namespace corvane
