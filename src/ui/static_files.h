// Serving the embedded front-end files.
#pragma once

#include <string>
#include <string_view>

#include "net/http_server.h"
#include "ui/embedded_web.h"

namespace corvane {

// The embedded file at path ("index.html", "i18n/th.json"), or nullptr.
const EmbeddedFile* FindWebFile(std::string_view path);

// Content type from the file name's extension; "application/octet-stream" when unknown.
std::string ContentTypeFor(std::string_view path);

// The answer to a static-file request whose Host was already checked: "/" is index.html, a missing
// file is 404; every answer carries "Cache-Control: no-store" and "X-Frame-Options: DENY". Only GET and
// HEAD are served (405 otherwise); HEAD gets the headers without the body.
HttpResponse ServeWebFile(const HttpRequest& req);

}  // namespace corvane
