#include "platform/x11/x11_errors.h"

#include <map>
#include <mutex>

namespace corvane::x11 {
namespace {

std::mutex gMu;
std::map<::Display*, int>* gTraps = nullptr;  // connection -> first error code (0 while none)
XErrorHandler gPrevious = nullptr;
std::map<::Display*, bool*>* gKept = nullptr;  // connections that survive an I/O error
XIOErrorHandler gPreviousIO = nullptr;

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

// Xlib calls the I/O error handler first and the per-connection exit handler only when it returns;
// the default handler ends the process. Ours returns for the connections we keep.
int onIOError(::Display* dpy) {
  XIOErrorHandler prev = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = gKept->find(dpy);
    if (it != gKept->end()) {
      *it->second = true;
      return 0;
    }
    prev = gPreviousIO;
  }
  return prev ? prev(dpy) : 0;
}

void onIOErrorExit(::Display* dpy, void* lost) {
  *static_cast<bool*>(lost) = true;
  std::lock_guard<std::mutex> lock(gMu);
  gKept->erase(dpy);
}

void installIOOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard<std::mutex> lock(gMu);
    gKept = new std::map<::Display*, bool*>();
    gPreviousIO = XSetIOErrorHandler(onIOError);
  });
}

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

void KeepProcessOnIOError(::Display* dpy, bool* lost) {
  installIOOnce();
  {
    std::lock_guard<std::mutex> lock(gMu);
    (*gKept)[dpy] = lost;
  }
  XSetIOErrorExitHandler(dpy, onIOErrorExit, lost);
}

void ForgetConnection(::Display* dpy) {
  if (!gKept) return;
  std::lock_guard<std::mutex> lock(gMu);
  gKept->erase(dpy);
}

}  // namespace corvane::x11
