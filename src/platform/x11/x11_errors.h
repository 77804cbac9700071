// Catching X protocol errors per connection instead of letting Xlib's default handler end the process.
//
// Xlib has one process-wide error handler. XErrorTrap installs ours once; it records an error for a
// connection that currently has a trap and passes errors of other connections to the handler that was
// installed before ours. A trap belongs to the thread that owns the connection; keeping one for a
// connection's whole life means no protocol error on it can end the process.
#pragma once

#include <X11/Xlib.h>

namespace corvane::x11 {

class XErrorTrap {
 public:
  explicit XErrorTrap(::Display* dpy);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to process every request sent so far, then returns the first error code seen
  // since the trap was made (0 when none).
  int Sync();
  // The first error code seen so far without waiting (0 when none).
  int Code() const;
  // Forgets the recorded error (after waiting for the server, so earlier requests cannot report late).
  void Reset();

 private:
  ::Display* dpy_;
};

// Keeps a lost connection from ending the process: an I/O error on dpy only sets *lost. The
// connection is unusable afterwards; its owner closes it, calling ForgetConnection before
// XCloseDisplay.
void KeepProcessOnIOError(::Display* dpy, bool* lost);
void ForgetConnection(::Display* dpy);

}  // namespace corvane::x11
