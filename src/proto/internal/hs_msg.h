// hsMsg: the JSON text message of the handshake, and its encoder and decoder. Pure; no I/O.
//
// Wire form: {"t":..,"v":..,"pub":..,"nonce":..,"proof":..,"ok":..,"err":..} in this key order, every
// member but "t" left out when zero or empty; byte fields in standard base64 with padding.
//
// The decoder reads outside input: it never throws, ignores unknown members, treats null as absent, and
// refuses texts over kMaxHsMsgText, byte fields over kMaxHsField bytes and "err" over kMaxHsErr bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/result.h"

namespace corvane::proto {

inline constexpr size_t kMaxHsMsgText = 64 * 1024;
// A nonce is length-prefixed with two bytes in the transcript, and nothing legitimate comes close to this.
inline constexpr size_t kMaxHsField = 1024;
inline constexpr size_t kMaxHsErr = 4096;

struct HsMsg {
  std::string t;
  int v = 0;
  Bytes pub;
  Bytes nonce;
  Bytes proof;
  bool ok = false;
  std::string err;

  friend bool operator==(const HsMsg&, const HsMsg&) = default;
};

std::string EncodeHsMsg(const HsMsg& m);
// Errors have code kInvalidArgument and a text starting with "handshake: ".
Result<HsMsg> DecodeHsMsg(std::string_view text);

}  // namespace corvane::proto
