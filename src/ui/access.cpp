/*
 * Decides whether a request may reach the UI: RequestAllowed checks Host, then the token from
 * PresentedToken, then Origin, and the first mismatch refuses it.
 */
#include "ui/access.h"

#include "core/strings.h"

namespace corvane {

bool OriginAllowed(const HttpRequest& req, std::string_view addr) {
  auto origin = req.Header("Origin");
  if (!origin || origin->empty()) return true;
  return *origin == std::string("http://").append(addr);
}

std::string PresentedToken(const HttpRequest& req) {
  auto q = req.Query("t");
  // A nonempty "t" wins even when it is wrong; a correct header does not rescue it.
  if (q && !q->empty()) return *q;
  return req.HeaderOr("X-HV-Token");
}

bool RequestAllowed(const HttpRequest& req, std::string_view addr, std::string_view token) {
  // An unstarted server (no address) and an empty token admit nobody.
  if (addr.empty() || token.empty()) return false;
  auto host = req.Header("Host");
  // A page whose own name was rebound to this address still sends that name as Host and fails
  // here.
  if (!host || *host != addr) return false;
  if (!ConstantTimeEqual(PresentedToken(req), token)) return false;
  return OriginAllowed(req, addr);
}

}  // namespace corvane
