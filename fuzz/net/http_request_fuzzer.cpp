// Fuzzes the reading of an HTTP request head as the local UI server does it: the header parser with the
// server's default header limit, then the request target split into path and query. Also the URL
// readers used for dialling (server and proxy addresses come from settings and the environment).
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>

#include "net/http_server.h"
#include "net/internal/url.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<uint32_t>(corvane::HttpServer::Options{}.headerLimit));
  hp.body_limit(boost::none);
  hp.eager(false);
  boost::beast::error_code ec;
  size_t used = 0;
  while (used < size && !hp.is_header_done()) {
    size_t n = hp.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_more) break;
    if (ec || n == 0) break;
    used += n;
  }
  if (!ec && hp.is_header_done()) {
    corvane::HttpRequest req;
    req.method = std::string(hp.get().method_string());
    for (const auto& f : hp.get()) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool ok = corvane::SetRequestTarget(req, hp.get().target());
    if (ok && req.path.size() > req.target.size()) std::abort();
    if (!ok && !req.path.empty()) std::abort();
    (void)req.Header("Host");
    (void)req.Query("t");
  }

  if (auto u = corvane::netinternal::ParseWsUrl(text); u.has_value()) {
    if (u->target.empty() || u->target[0] != '/') std::abort();
    if (u->scheme != "ws" && u->scheme != "wss") std::abort();
  }
  (void)corvane::netinternal::ParseProxyUrl(text);
  (void)corvane::netinternal::IsLoopbackHost(text);
  return 0;
}
