#include "app/desktop.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"

namespace corvane {

void Fatal(const std::string& text, bool dialog) {
  LogLine(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (dialog) ShowErrorDialog(text);
  std::exit(1);
}

}  // namespace corvane
