#include "ui/security_headers.h"

namespace corvane {

std::string ContentSecurityPolicy(std::string_view addr) {
  std::string a(addr);
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
         "media-src 'self' blob:; worker-src 'self'; connect-src 'self' ws://" +
         a +
         "; font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

void SetPageSecurityHeaders(HttpResponse& res, std::string_view addr) {
  res.SetHeader("Content-Security-Policy", ContentSecurityPolicy(addr));
  res.SetHeader("Referrer-Policy", "no-referrer");
}

}  // namespace corvane
