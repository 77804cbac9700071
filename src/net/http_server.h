// HttpServer: a small HTTP/1.1 server on Asio coroutines with exact-path routes, a fallback route and
// WebSocket upgrades that produce WsConn objects. Used by the local UI server and the rendezvous server.
//
// Threading: an HttpServer belongs to the executor given at construction; Listen, the Handle* calls
// and Start are made before serving starts (from any thread, but not concurrently with each other).
// Stop may be called from any thread. Handlers run as coroutines on the server's executor.
//
// Connections: every connection is served by a task of its own, one request after another (keep-alive;
// no pipelining in parallel). The wait for a request's header (including the idle wait between
// keep-alive requests) is limited by Options::readHeaderTimeout; a client that sends nothing is
// closed. The body read and the response write have their own limits so that a stalled client cannot
// hold a task forever. Malformed requests are answered 400 "bad request" (431 for an oversized header)
// and the connection is closed. Every socket is closed on every way out; a connection that was
// upgraded to a WebSocket is owned by its WsConn, which the server closes when onSocket returns.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/async.h"
#include "core/result.h"
#include "net/ws_conn.h"

namespace corvane {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent ("/api/prepare?x=1")
  std::string path;    // the target's path, percent-decoded ("/a b" for "/a%20b")
  // Query members: the first value of each name, percent-decoded ('+' is a space).
  std::map<std::string, std::string> query;
  // Header fields in arrival order, names as sent; use Header() for case-insensitive lookup.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than the route's limit; body then holds nothing and the connection is closed
  // after the response. Handlers answer 400 (or 413) themselves.
  bool bodyTooLarge = false;
  std::string remoteIp;  // "127.0.0.1", "::1"
  uint16_t remotePort = 0;
  bool upgrade = false;  // a WebSocket upgrade request
  // Set by a WebSocket route's upgrade check for its socket handler, which receives this request (what
  // the check found, e.g. a redeemed code, so the handler need not look it up again).
  std::any state;

  // The first value of header name (case-insensitive), or nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of header name (case-insensitive) in arrival order, joined with sep; nullopt when
  // absent (for fields that may come more than once, such as X-Forwarded-For).
  std::optional<std::string> JoinedHeader(std::string_view name, std::string_view sep) const;
  // The first value of header name, or an empty string.
  std::string HeaderOr(std::string_view name, std::string_view dflt = "") const;
  // The first value of query member name, or nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // "ip:port" ("[::1]:port" for IPv6).
  std::string RemoteAddr() const;
};

// Sets target, path (percent-decoded) and query (ParseQuery, core/encoding.h) from a request target as
// sent. False when the path or a query member does not percent-decode (the request is then answered
// 400); path and query are then left empty where they failed.
bool SetRequestTarget(HttpRequest& req, std::string_view target);

struct HttpResponse {
  int status = 200;
  // Content-Length, Connection and Server are set by the server; anything else is sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // status with Content-Type "text/plain; charset=utf-8" and body as given.
  static HttpResponse Text(int status, std::string body);
  // status with Content-Type "application/json" and body = j written by the JSON encoder plus "\n".
  static HttpResponse Json(int status, const nlohmann::json& j);
  static HttpResponse Json(int status, const nlohmann::ordered_json& j);
  // Adds (or replaces, case-insensitively) a header; returns *this for chaining.
  HttpResponse& SetHeader(std::string name, std::string value);
};

using HttpHandler = std::function<Task<HttpResponse>(HttpRequest&)>;

struct RouteOptions {
  // Largest request body read for the route; a longer one sets HttpRequest::bodyTooLarge.
  size_t bodyLimit = 1024 * 1024;
  // When set, the limit for each request instead (asked once its header is read). A body over a limit
  // of 0 is a malformed request for the route: answered 400 "bad request" without the handler.
  std::function<size_t(const HttpRequest&)> bodyLimitFor{};
};

struct UpgradeOptions {
  // Decides whether the request's Origin is acceptable; a refusal is answered 403 "forbidden" by the
  // upgrade step. Empty: accept a missing Origin or one whose host[:port] equals the Host header.
  std::function<bool(const HttpRequest&)> checkOrigin;
  size_t readBufferBytes = 64 * 1024;
  size_t writeBufferBytes = 256 * 1024;
  // Largest accepted message on the upgraded connection; 0 means no limit.
  size_t readLimit = kDefaultWsReadLimit;
  // true: the server closes the connection when onSocket returns. false: onSocket may hand the
  // connection to another owner; it closes when the last owner lets go of it.
  bool closeOnReturn = true;
};

// What to do with a newly accepted connection, decided from the peer's address before anything is
// read (connection caps).
struct Admission {
  bool drop = false;  // close at once
  // Answer the first request with this (its header read within Options::refuseTimeout) and close.
  std::optional<HttpResponse> refusal{};
  // Held while the connection is served (e.g. its place in a count): until its last answer is written
  // (not through the short linger after it), or for an upgraded connection as long as the WebSocket
  // lives.
  std::shared_ptr<void> ticket{};
};
using AdmitConnection = std::function<Admission(const std::string& remoteIp)>;

// Returns a refusal to send instead of upgrading, or nullopt to go ahead; may set the request's state
// for the socket handler.
using UpgradeCheck = std::function<std::optional<HttpResponse>(HttpRequest&)>;
// Runs in the request's task after the upgrade; the server closes the connection when it returns.
using SocketHandler = std::function<Task<void>(HttpRequest, std::shared_ptr<WsConn>)>;

class HttpServer {
 public:
  struct Options {
    Duration readHeaderTimeout = std::chrono::seconds(10);
    Duration bodyTimeout = std::chrono::seconds(30);
    Duration writeTimeout = std::chrono::seconds(30);
    size_t headerLimit = 64 * 1024;
    // The wait for a later request on a kept-alive connection; zero: readHeaderTimeout.
    Duration keepAliveTimeout{};
    // Header fields added to every response (built-in answers and the 101 included) that does not
    // set them itself, e.g. {"Server", "..."}.
    std::vector<std::pair<std::string, std::string>> responseHeaders{};
    // Asked for every accepted connection; empty: serve them all.
    AdmitConnection admit{};
    Duration refuseTimeout = std::chrono::seconds(2);
  };

  explicit HttpServer(Executor ex);
  HttpServer(Executor ex, Options opts);
  // Stops the server (see Stop).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host (a numeric IPv4 or IPv6 address) and port (0: the system chooses).
  // Returns the bound address as the system reports it, "127.0.0.1:54321" ("[::1]:54321" for IPv6).
  Result<std::string> Listen(const std::string& host, uint16_t port);
  // Serves TLS on the listener with a PEM certificate chain and private key (call before Start). Fails
  // when either does not load or the key does not belong to the certificate.
  Status UseTls(const std::string& certChainFile, const std::string& keyFile);

  // An exact-path route (path as decoded, without the query). A later call for the same path replaces
  // the earlier one.
  void Handle(std::string path, HttpHandler handler, RouteOptions opts = {});
  // The route for every path without an exact route. Default: 404 "404 page not found".
  void HandleFallback(HttpHandler handler, RouteOptions opts = {});
  // A WebSocket route: check runs first (its response is sent instead of upgrading); then a request
  // that is not a WebSocket upgrade gets 400, a refused Origin 403; then the upgrade, then onSocket.
  void HandleWebSocket(std::string path, UpgradeCheck check, SocketHandler onSocket, UpgradeOptions opts = {});

  // Starts the accept loop as a task on the server's executor. Requires a successful Listen.
  void Start();
  // Closes the listener and every connection still speaking HTTP (upgraded WebSockets stay with their
  // owners). Idempotent; tasks end on their own shortly after.
  void Stop();

  // The address returned by Listen ("" before).
  std::string Addr() const;
  // Connections still speaking HTTP (on the server's executor).
  size_t OpenConnections() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace corvane
