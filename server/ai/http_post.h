// A small HTTP/1.1 POST client for the AI backend: one request per connection ("Connection: close"),
// http:// and https:// (certificate and host name verified against the system store), the whole
// exchange bounded by one deadline and the answer by a size limit. No proxy, no redirects.
//
// Threading: runs on the awaiting coroutine's executor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/result.h"

namespace corvane::rendezvous::ai {

struct PostRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/json";
  std::string body;
  Duration timeout = std::chrono::seconds(60);
  size_t answerLimit = 8u << 20;
};

struct PostAnswer {
  int status = 0;
  std::string body;
};

// Errors: kInvalidArgument for a bad URL, kUnavailable when the server cannot be reached or the
// exchange breaks, kDeadlineExceeded past the time-out, kResourceExhausted for an answer over the
// limit, kDataLoss for an answer that is not HTTP.
Task<Result<PostAnswer>> HttpPost(PostRequest req);

// --- Pure parts (exposed for tests) ---

struct ParsedUrl {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};
Result<ParsedUrl> ParsePostUrl(std::string_view url);

// Reads an HTTP/1.x response from the bytes received so far. nullopt: more bytes are needed (when
// atEof is false); an error: the bytes are not a valid response (or, at EOF, an incomplete one).
// Handles Content-Length, chunked transfer coding and bodies that end with the connection.
Result<std::optional<PostAnswer>> ParseResponse(std::string_view raw, bool atEof, size_t limit);

}  // namespace corvane::rendezvous::ai
