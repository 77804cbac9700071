// Conversion of Asio, Beast and OpenSSL error codes into corvane::Error, in one place.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::netinternal {

// An Error for ec with the text what + ": " + a readable description. Codes: kDeadlineExceeded for
// time-outs, kClosed for an orderly or abrupt end of the connection, kResourceExhausted for size
// limits, kInvalidArgument for malformed HTTP or WebSocket data, kCancelled for aborted operations,
// kUnavailable for everything else (refused, unreachable, TLS, name resolution).
Error NetError(const boost::system::error_code& ec, std::string_view what);

// "websocket: close 1000 (normal)" plus ": reason" when the peer gave one; kClosed, carrying the close
// code as its sysErr (no errno or Asio value a kClosed error carries is in the close-code range).
Error CloseError(int code, std::string_view reason);

// The WebSocket close code of an error made by CloseError (1000 for a normal closure); 0 for any other.
int CloseCodeOf(const Error& e);

// The usual name of a WebSocket close code ("normal", "message too big", ...).
const char* CloseCodeName(int code);

}  // namespace corvane::netinternal
