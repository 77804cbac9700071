// HttpGet: an HTTP/1.1 GET client for http:// and https:// URLs whose body is read piece by piece, so
// that large downloads never sit in memory whole. Used by the update check and download. HttpPost sends
// a body the same way (the AI relay).
//
// Threading: HttpGet runs on the awaiting coroutine's executor; the returned response belongs to it and
// its Task-returning members must be awaited there. Close may be called from any thread.
//
// Limits: the whole exchange (name resolution, connect, proxy, TLS, header and every body read) must end
// before Options::timeout; a read after that fails with kDeadlineExceeded. Callers add shorter limits by
// racing the calls against their context (WithContext); a cancelled read leaves the response unusable.
// Redirects (301, 302, 303, 307, 308) are followed, at most Options::maxRedirects (10) in a row. TLS verifies the server's
// certificate against the system store (plus Options::caFile) and the host name. The proxy comes from
// the environment (HTTPS_PROXY for https://, HTTP_PROXY for http://, NO_PROXY honoured; loopback targets
// never use one).
//
// Errors: kInvalidArgument for a bad URL, kUnavailable for network, TLS and proxy failures,
// kDeadlineExceeded for the time limit, kClosed when the server ends the connection inside the body.
// A response with any status is a success of HttpGet; callers check status().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/result.h"

namespace corvane {

struct HttpGetOptions {
  // Extra request headers (e.g. {"Cache-Control", "no-cache"}).
  std::vector<std::pair<std::string, std::string>> headers;
  Duration timeout = std::chrono::minutes(10);
  // A PEM file of certificate authorities trusted in addition to the system store; for tests.
  std::string caFile;
  // nullopt: proxy from the environment; "": direct; otherwise an http:// proxy URL.
  std::optional<std::string> proxy;
  // Redirects followed in a row; 0 returns a redirect as the response. The options' headers go to
  // every hop, so a caller sending a secret in them keeps this at 0.
  int maxRedirects = 10;
};

class HttpGetResponse {
 public:
  class Impl;  // internal (net/http_client.cpp)

  int status() const;
  // The declared Content-Length, or nullopt when the response has none (chunked or until close).
  std::optional<uint64_t> contentLength() const;
  // The first value of header name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;

  // Reads the next piece of the body into buf (at most buf.size() bytes, buf not empty). Returns 0 at
  // the end of the body, and 0 again on every later call.
  Task<Result<size_t>> Read(std::span<uint8_t> buf);
  // Closes the connection; later reads fail with kClosed. Idempotent.
  void Close();
  // A function that closes the connection from any thread, usable after the response is gone (to end a
  // read from outside, e.g. when a context is cancelled).
  std::function<void()> Closer() const;

  explicit HttpGetResponse(std::shared_ptr<Impl> impl);
  ~HttpGetResponse();
  HttpGetResponse(const HttpGetResponse&) = delete;
  HttpGetResponse& operator=(const HttpGetResponse&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends GET url and reads the response header. (Two overloads instead of a default argument:
// g++ 12 coroutine temporaries, see core/async.h.)
Task<Result<std::unique_ptr<HttpGetResponse>>> HttpGet(std::string url, HttpGetOptions opts);
Task<Result<std::unique_ptr<HttpGetResponse>>> HttpGet(std::string url);

// Sends POST url with the given Content-Type and body and reads the response header. Redirects follow
// the usual browser rules: 307 and 308 repeat the POST with the same body, 301, 302 and 303 continue
// with a GET without a body.
Task<Result<std::unique_ptr<HttpGetResponse>>> HttpPost(std::string url, std::string contentType, std::string body,
                                                        HttpGetOptions opts);

}  // namespace corvane
