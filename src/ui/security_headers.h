// The headers every answer of the UI server carries so that its pages, whose address holds the
// access token, neither leak that address nor run anything but the program's own code.
//
// Referrer-Policy "no-referrer": no request a page makes names the page's address. The content policy
// admits only this server's own scripts, styles, images (and the blob:/data: pictures the session and
// AI panels make), workers, and sockets to this server (ws://ADDR); no inline script or style, no
// plug-ins, no framing, no form posting elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace corvane {

// The Content-Security-Policy value for the UI at addr ("127.0.0.1:PORT").
std::string ContentSecurityPolicy(std::string_view addr);

// Sets Content-Security-Policy and Referrer-Policy on res (replacing values already there).
void SetPageSecurityHeaders(HttpResponse& res, std::string_view addr);

}  // namespace corvane
