#include "platform/x11/x11_errors.h"

#include <map>
#include <mutex>

namespace corvane::x11 {
namespace {

std::mutex gMu;
std::map<::Display*, int>* gTraps = nullptr;  // connection -> first error code (0 while none)
XErrorHandler gPrevious = nullptr;

int onXError(::Display* dpy, XErrorEvent* ev) {
  XErrorHandler prev = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = gTraps->find(dpy);
    if (it != gTraps->end()) {
      if (it->second == 0) it->second = ev->error_code;
      return 0;
    }
    prev = gPrevious;
  }
  return prev ? prev(dpy, ev) : 0;
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard<std::mutex> lock(gMu);
    gTraps = new std::map<::Display*, int>();
    gPrevious = XSetErrorHandler(onXError);
  });
}

void onIOErrorExit(::Display*, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

XErrorTrap::XErrorTrap(::Display* dpy) : dpy_(dpy) {
  installOnce();
  XSync(dpy_, False);  // errors of earlier requests are not ours to report
  std::lock_guard<std::mutex> lock(gMu);
  (*gTraps)[dpy_] = 0;
}

XErrorTrap::~XErrorTrap() {
  // No XSync here: the connection may be lost already. Owners sync before dropping a trap when late
  // errors matter; errors that arrive after it go to the previous handler.
  std::lock_guard<std::mutex> lock(gMu);
  gTraps->erase(dpy_);
}

int XErrorTrap::Sync() {
  XSync(dpy_, False);
  return Code();
}

int XErrorTrap::Code() const {
  std::lock_guard<std::mutex> lock(gMu);
  auto it = gTraps->find(dpy_);
  return it == gTraps->end() ? 0 : it->second;
}

void XErrorTrap::Reset() {
  XSync(dpy_, False);
  std::lock_guard<std::mutex> lock(gMu);
  auto it = gTraps->find(dpy_);
  if (it != gTraps->end()) it->second = 0;
}

void KeepProcessOnIOError(::Display* dpy, bool* lost) { XSetIOErrorExitHandler(dpy, onIOErrorExit, lost); }

}  // namespace corvane::x11
