/*
 * Answers requests for front-end files from the table built into the program. ServeWebFile maps
 * the request path to a table path, FindWebFile looks it up, and ContentTypeFor labels the result.
 */
#include "ui/static_files.h"

#include <algorithm>

#include "core/strings.h"

namespace corvane {

const EmbeddedFile* FindWebFile(std::string_view path) {
  auto files = EmbeddedWebFiles();
  // The binary search needs the table sorted by path. It yields the first entry not less than
  // path, which may be a different file, hence the equality check.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto slash = path.rfind('/');
  // Looking at the last segment alone keeps a dot in a folder name from choosing the type;
  // lower-casing lets "LOGO.PNG" match ".png".
  std::string name = ToLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (const auto& [ext, type] : kTypes) {
    if (EndsWith(name, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

HttpResponse ServeWebFile(const HttpRequest& req) {
  HttpResponse res;
  if (req.method != "GET" && req.method != "HEAD") {
    res = HttpResponse::Text(405, "method not allowed\n");
    res.SetHeader("Allow", "GET, HEAD");
  } else {
    std::string_view path = req.path;
    // One slash is removed, so "/" becomes empty and then index.html.
    if (StartsWith(path, "/")) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const EmbeddedFile* f = FindWebFile(path);
    if (!f) {
      res = HttpResponse::Text(404, "404 page not found\n");
    } else {
      res.status = 200;
      res.SetHeader("Content-Type", ContentTypeFor(f->path));
      if (req.method == "GET") res.body.assign(f->data);
    }
  }
  // Set after the branches so that the 404 and 405 answers carry these headers too.
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("X-Frame-Options", "DENY");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace corvane
