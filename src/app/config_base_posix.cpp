#include <cstdlib>

#include "app/config.h"

namespace corvane {

std::string RealGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string UserConfigBase(const Getenv& env) {
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = env("HOME");
    base = home.empty() ? "." : home + "/.config";
  }
  return base;
}

}  // namespace corvane
