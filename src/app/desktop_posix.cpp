#include <cstdlib>

#include "app/desktop.h"
#include "core/sys.h"

namespace corvane {

Status OpenBrowser(const std::string& url) {
  if (!OnSearchPath("xdg-open")) return Error(ErrCode::kUnavailable, "no default browser (xdg-open not found)");
  return StartDetached({"xdg-open", url});
}

void ShowErrorDialog(const std::string& text) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
  if (OnSearchPath("zenity")) {
    (void)StartDetached({"zenity", "--error", "--title=Corvane", "--text=" + text});
  } else if (OnSearchPath("kdialog")) {
    (void)StartDetached({"kdialog", "--title", "Corvane", "--error", text});
  } else if (OnSearchPath("xmessage")) {
    (void)StartDetached({"xmessage", "-center", "Corvane: " + text});
  }
}

}  // namespace corvane
