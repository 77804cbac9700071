// Access rules of the local UI server, as pure functions of a request so they can be tested alone.
#pragma once

#include <string_view>

#include "net/http_server.h"

namespace corvane {

// The Origin header is absent or empty, or is exactly "http://" + addr.
bool OriginAllowed(const HttpRequest& req, std::string_view addr);

// All of: the Host header equals addr byte for byte; the token (query member "t", or the header
// X-HV-Token when that is absent or empty) equals token, compared in constant time; OriginAllowed.
bool RequestAllowed(const HttpRequest& req, std::string_view addr, std::string_view token);

// The token the request presents: the first query value of "t" when not empty, else X-HV-Token.
std::string PresentedToken(const HttpRequest& req);

}  // namespace corvane
