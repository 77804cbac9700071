// Transport: the server's listening socket, HTTP requests and WebSocket upgrades (optionally over
// TLS), on the program's HTTP server (net/http_server.h). It knows no routes of its own: a Router
// answers plain requests and serves upgraded sockets, which it reads and writes piece by piece through
// ServerConn (the relay's bounded buffers). Adds the server's connection caps.
//
// Threading: everything runs on the executor given to Listen; Stop may be called from that executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/result.h"
#include "server/caps.h"
#include "server/conn.h"
#include "server/forwarded.h"

namespace corvane::rendezvous {

struct RequestInfo {
  std::string method;
  std::string path;                            // percent-decoded, without the query
  std::map<std::string, std::string> query;    // first value of each member, percent-decoded
  std::string remoteIp;                        // the socket peer's address
  std::optional<std::string> forwardedFor;     // X-Forwarded-For as sent
  std::optional<std::string> fingerprint;      // X-HV-FP as sent
  std::optional<std::string> hostCode;         // X-HV-Code as sent (the caller's host code)
  std::optional<std::string> hostToken;        // X-HV-Host-Token as sent (never logged)
  bool upgrade = false;                        // a WebSocket upgrade request

  std::optional<std::string> Query(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

class Router {
 public:
  virtual ~Router() = default;
  // Answers a request that is not upgraded to a WebSocket.
  virtual HttpReply HandleHttp(const RequestInfo& req) = 0;
  // The paths whose upgrade requests become WebSockets (asked once, when the transport is made). A
  // request to one of them that is not an upgrade is answered by HandleHttp.
  virtual std::vector<std::string> SocketPaths() const = 0;
  // Asked before a socket path is upgraded: a reply refuses the upgrade with it (and closes the
  // connection), nullopt lets it go ahead.
  virtual std::optional<HttpReply> Admit(const RequestInfo&) { return std::nullopt; }
  // Serves one upgraded connection, in a task of its own. The router owns the connection from here:
  // the transport keeps no reference besides its list for Stop.
  virtual Task<void> HandleSocket(RequestInfo req, ServerConnPtr conn) = 0;
  // Requests for which this is above zero have their body read, up to that many bytes, and are
  // answered by HandleBody instead of HandleHttp. The others keep having no body.
  virtual size_t BodyLimit(const RequestInfo&) const { return 0; }
  // Answers a request with a body: the body read, or kResourceExhausted when it passed the limit
  // (the connection is closed after the answer). May take its time: nothing is read meanwhile.
  virtual Task<HttpReply> HandleBody(RequestInfo req, Result<std::string> body) { co_return HandleHttp(req); }
};

struct TransportOptions {
  std::string host = "0.0.0.0";
  uint16_t port = 0;
  std::string certFile;  // PEM chain; with keyFile: TLS
  std::string keyFile;
  size_t readLimit = 32u << 20;                    // default message limit of upgraded sockets
  Duration requestTimeout = std::chrono::seconds(10);  // header of the first request, and the upgrade
  Duration keepAliveIdle = std::chrono::seconds(30);   // wait between requests on one connection
  Duration bodyTimeout = std::chrono::seconds(60);     // a request body (see Router::BodyLimit)
  // Socket admission. Sockets from proxies are exempt from the per-address limits.
  SocketCaps::Limits caps;
  ProxyRanges proxies;
  Duration refuseTimeout = std::chrono::seconds(2);  // a refused socket's request must come within this
  // Told of each socket refused by the caps (for metrics); may be empty.
  std::function<void(SocketCaps::Verdict)> onRefused;
};

// Opens a WebSocket to another server (ws://ADDR/PATH?QUERY or wss://, directly, never through a
// proxy) as a ServerConn read piece by piece: for the links between the nodes of a cluster. caFile:
// authorities trusted for a wss:// server's certificate besides the system's (may be empty).
Task<Result<ServerConnPtr>> DialSocket(std::string url, Duration timeout, size_t readLimit, std::string caFile);

class Transport {
 public:
  // Binds and listens. Errors name the address.
  static Result<std::unique_ptr<Transport>> Listen(Executor ex, TransportOptions opts, Router& router);
  ~Transport();

  // "127.0.0.1:21118" / "[::1]:21118" as bound.
  std::string Address() const;
  uint16_t Port() const;
  bool Tls() const;
  // Starts accepting.
  void Start();
  // Stops accepting and closes every connection still open (WebSockets with close code 1001).
  void Stop();
  size_t OpenConnections() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::rendezvous
