// UI: the local UI server. Serves the embedded front end on 127.0.0.1 and is the pages' only door into
// the program: the main socket (/ws/main) pushes the host state and carries the home page's commands,
// /api/prepare and /ws/view hand a connection request over to a session page, and /api/ai and
// /api/screenshot route the local AI calls.
//
// Every route except the static files requires the access token (query "t" or header X-HV-Token), the
// exact Host header and, when present, an Origin naming this server; every refusal is 403 "forbidden".
//
// Threading: one UI per process, made before the I/O loop serves it. Start, the seams below and the
// accessors are set or called from the thread that made the UI before or while the executor runs;
// request handlers run as coroutines on the executor given to NewUI. WaitQuit may be awaited by any
// number of coroutines on that executor.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/config.h"
#include "app/host_service.h"
#include "core/async.h"
#include "core/result.h"
#include "net/http_server.h"
#include "ui/launch.h"
#include "ui/prepared.h"

namespace corvane {

class WsConn;

class UI : public std::enable_shared_from_this<UI> {
 public:
  // Runs the viewer for a redeemed view key: the session page's socket, the rendezvous server address
  // (read from the Config when the key was redeemed), the host code to connect to, and the Config. The
  // viewer owns the socket until it returns.
  using ViewerFn = std::function<Task<void>(std::shared_ptr<WsConn> page, std::string server, std::string code,
                                            std::shared_ptr<Config> cfg)>;
  // Forwards one checked /api/ai request (kind, op from the query, the page's JSON body) and returns
  // the answer to send back.
  using RelayAIFn = std::function<Task<HttpResponse>(std::string kind, std::string op, nlohmann::json body)>;
  // Takes a picture of this computer's screen: base64 JPEG text, or an error.
  using ScreenshotFn = std::function<Task<Result<std::string>>()>;

  // A UI with a fresh token (32 lower-case hex digits; a developer build takes HV_UI_TOKEN when that
  // holds 32 lower-case hex digits) and an open quit signal. Does not listen.
  static std::shared_ptr<UI> NewUI(std::shared_ptr<HostService> host, std::shared_ptr<Config> cfg, Executor ex);

  // Listens on 127.0.0.1:port (0: the system chooses) and starts serving. Fails only when the port
  // cannot be opened (or is outside 0..65535); serving errors later are not reported.
  Status Start(int port);
  // Closes the listener and the connections still speaking HTTP. Idempotent.
  void Stop();

  // "http://" + Addr() + "/?t=" + Token().
  std::string URL() const;
  // "127.0.0.1:<port>" once started, "" before.
  const std::string& Addr() const { return addr_; }
  const std::string& Token() const { return token_; }
  // A single-use launch address for a browser's command line (see ui/launch.h); "" before Start.
  std::string LaunchAddress() const;

  // Completes once the user asked to quit (at once when that already happened).
  Task<void> WaitQuit();
  bool QuitRequested() const;

  // Whether the request may use an API or WebSocket route: exact Host, matching token, and an Origin
  // that is absent or this server's own.
  bool guard(const HttpRequest& req) const;
  // Whether the request's Origin is absent, empty or exactly "http://" + Addr().
  bool sameOrigin(const HttpRequest& req) const;
  // Whether the request's client socket belongs to this process's user (see ui/peer_owner.h).
  bool peerIsOwnUser(const HttpRequest& req) const;

  // Seams for features that plug in later. Unset: a redeemed view key gets the status "@conn.failed"
  // and the socket is closed; /api/ai answers 503 {"code":"ai.off"}; /api/screenshot answers 500.
  ViewerFn runViewer;
  RelayAIFn relayAI;
  ScreenshotFn screenshot;

  // Pending connection hand-offs (exposed for tests).
  PreparedTable& prepared() { return prepared_; }

  ~UI();
  UI(std::shared_ptr<HostService> host, std::shared_ptr<Config> cfg, Executor ex);  // use NewUI
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

 private:
  void routes();
  Task<HttpResponse> handleStatic(HttpRequest& req);
  Task<HttpResponse> handlePrepare(HttpRequest& req);
  Task<HttpResponse> handleLaunch(HttpRequest& req);
  Task<HttpResponse> handleAI(HttpRequest& req);
  Task<HttpResponse> handleScreenshot(HttpRequest& req);
  std::optional<HttpResponse> checkView(HttpRequest& req);
  Task<void> serveMain(std::shared_ptr<WsConn> ws);
  Task<void> serveView(HttpRequest req, std::shared_ptr<WsConn> ws);
  Task<void> readCommands(std::shared_ptr<WsConn> ws, std::shared_ptr<Signal> done);
  void requestQuit();

  std::shared_ptr<HostService> host_;
  std::shared_ptr<Config> cfg_;
  Executor ex_;
  std::string token_;
  std::string addr_;
  ContextPtr quit_;  // cancelled once, on the first "quit"
  PreparedTable prepared_;
  LaunchCodes launches_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace corvane
