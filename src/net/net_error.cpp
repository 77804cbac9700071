/*
 * Turns library error codes and WebSocket close codes into Error values that callers can test.
 * NetError runs two separate lookups on the same code: describe chooses the text and codeOf the
 * class, so a new special case may need an entry in both. CloseError and CloseCodeOf are a pair
 * that carries a close code through an Error's sysErr field. Nothing here keeps state.
 */
#include "net/internal/net_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/err.h>

#include "core/strings.h"

namespace corvane::netinternal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "unknown";
  }
}

Error CloseError(int code, std::string_view reason) {
  std::string text = StrFormat("websocket: close %d (%s)", code, CloseCodeName(code));
  if (!reason.empty()) text += ": " + std::string(reason);
  return Error(ErrCode::kClosed, text, code);
}

// The range test tells the two sources of kClosed apart, since NetError also stores a number in
// sysErr. A close with 1001 gives 1001, while a connection reset holds a small errno value and
// gives 0.
int CloseCodeOf(const Error& e) {
  return e.is(ErrCode::kClosed) && e.sysErr() >= 1000 && e.sysErr() <= 4999 ? e.sysErr() : 0;
}

namespace {

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "connection closed by peer";
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation aborted";
  if (ec == asio::ssl::error::stream_truncated) return "tls: connection truncated";
  // A truncated stream has a category of its own, which is why it is tested before this branch.
  if (ec.category() == asio::error::get_ssl_category()) {
    // The library's text, e.g. "certificate verify failed".
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    // The reason is null when OpenSSL has no text for the code. The temporary from message() lives
    // until the returned string is built.
    return std::string("tls: ") + (reason ? reason : ec.message().c_str());
  }
  return ec.message();
}

ErrCode codeOf(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return ErrCode::kDeadlineExceeded;
  if (ec == asio::error::operation_aborted) return ErrCode::kCancelled;
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == websocket::error::closed ||
      ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted) {
    return ErrCode::kClosed;
  }
  if (ec == websocket::error::message_too_big || ec == http::error::body_limit ||
      ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return ErrCode::kResourceExhausted;
  }
  // Comparing categories catches the HTTP errors not named above, so this test must stay below
  // end_of_stream and the size limits, which share that category. Each WebSocket condition
  // likewise matches a group of codes.
  if (ec.category() == boost::system::error_code(http::error::bad_target).category() ||
      ec == websocket::condition::protocol_violation || ec == websocket::condition::handshake_failed) {
    return ErrCode::kInvalidArgument;
  }
  return ErrCode::kUnavailable;
}

}  // namespace

// Call this only with a real failure: a zero code would still come out as kUnavailable.
Error NetError(const boost::system::error_code& ec, std::string_view what) {
  std::string d = describe(ec);
  return Error(codeOf(ec), what.empty() ? d : std::string(what) + ": " + d, ec.value());
}

}  // namespace corvane::netinternal
