/*
 * Splits a request target into its decoded path and query, looks up request fields, and builds
 * text and JSON responses. The server calls SetRequestTarget once for each request it parses,
 * handlers then read the result through the HttpRequest lookups, and the HttpResponse they return
 * goes back to the server for sending. Header names are compared through one helper that ignores
 * case, over lists that keep arrival order and may hold a name twice.
 */
#include <nlohmann/json.hpp>
#include <strings.h>

#include "core/encoding.h"
#include "net/http_server.h"
#include "net/internal/url.h"

namespace corvane {
namespace {

// Comparing the sizes first makes a.size() a valid bound for both views, which need not end in a
// NUL.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool SetRequestTarget(HttpRequest& req, std::string_view target) {
  req.target = std::string(target);
  std::string_view t = req.target;
  // For "/a%20b?x=1" q is 6: the path is decoded from "/a%20b" to "/a b" and the query is parsed
  // from "x=1".
  auto q = t.find('?');
  auto path = PercentDecode(t.substr(0, q), false);
  req.path = path ? std::move(*path) : std::string();
  // Cleared before either failure return, so a reused request cannot keep an old query.
  req.query.clear();
  if (!path) return false;
  if (q == std::string_view::npos) return true;
  auto query = ParseQuery(t.substr(q + 1));
  if (!query) return false;
  req.query = std::move(*query);
  return true;
}

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::JoinedHeader(std::string_view name, std::string_view sep) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers) {
    if (!equalFold(n, name)) continue;
    // Testing the optional rather than the text keeps the separator after an empty first value.
    if (out) {
      out->append(sep);
      out->append(v);
    } else {
      out = v;
    }
  }
  return out;
}

std::string HttpRequest::HeaderOr(std::string_view name, std::string_view dflt) const {
  auto v = Header(name);
  // A header that is present but empty yields "", not dflt.
  return v ? *v : std::string(dflt);
}

std::optional<std::string> HttpRequest::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::string HttpRequest::RemoteAddr() const { return netinternal::JoinHostPort(remoteIp, remotePort); }

HttpResponse HttpResponse::Text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Json(int status, const nlohmann::json& j) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = j.dump() + "\n";
  return r;
}

// Unlike the other overload, this keeps members in insertion order.
HttpResponse HttpResponse::Json(int status, const nlohmann::ordered_json& j) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = j.dump() + "\n";
  return r;
}

// Only the first match changes, and it keeps its existing spelling.
HttpResponse& HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (equalFold(n, name)) {
      v = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

}  // namespace corvane
