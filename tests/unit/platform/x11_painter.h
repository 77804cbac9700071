// A tiny X client for tests: paints on the root window and makes windows with named cursors.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <string>

#include "platform/capture.h"

namespace corvane::testing {

// Painting, cursor and pointer calls end in XSync, so the server has handled the request when they
// return and a capture over another connection can see the result. Check ok() first: without a
// display the constructor stops early and the handles stay null.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    visual_ = DefaultVisual(dpy_, DefaultScreen(dpy_));
    depth_ = DefaultDepth(dpy_, DefaultScreen(dpy_));
  }
  ~Painter() {
    if (!dpy_) return;
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  ::Display* dpy() const { return dpy_; }

  // Scales each 8-bit channel to the width of its visual mask, then shifts it into place. With
  // mask 0xf800 the shift is 11 and the mask shrinks to 31, so 128 becomes 128*31/255 = 15, stored
  // as 0x7800.
  unsigned long Pixel(Rgb c) const {
    auto part = [](uint8_t v, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) mask >>= 1, shift++;
      return ((unsigned long)(v)*mask / 255) << shift;
    };
    return part(c.r, visual_->red_mask) | part(c.g, visual_->green_mask) | part(c.b, visual_->blue_mask);
  }

  void Fill(int x, int y, int w, int h, Rgb c) {
    XSetForeground(dpy_, gc_, Pixel(c));
    XFillRectangle(dpy_, root_, gc_, x, y, unsigned(w), unsigned(h));
    XSync(dpy_, False);
  }

  // Puts a BGRX picture on a 24-bit screen.
  void Put(int x, int y, const Image& img) {
    // The XImage borrows the picture's own buffer, so rows must be packed at four bytes per pixel
    // with no padding.
    XImage* xi = XCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, 0,
                              reinterpret_cast<char*>(const_cast<uint8_t*>(img.pixels.data())), unsigned(img.width),
                              unsigned(img.height), 32, img.width * 4);
    XPutImage(dpy_, root_, gc_, xi, 0, 0, x, y, unsigned(img.width), unsigned(img.height));
    // XDestroyImage would also free the data, which the picture's vector owns, so the pointer is
    // detached first.
    xi->data = nullptr;
    XDestroyImage(xi);
    XSync(dpy_, False);
  }

  // A mapped window whose cursor carries the given name.
  Window WindowWithCursor(int x, int y, int w, int h, const char* cursorName, unsigned shape = XC_xterm) {
    Window win = XCreateSimpleWindow(dpy_, root_, x, y, unsigned(w), unsigned(h), 0, 0, Pixel({50, 60, 70}));
    // Set before mapping, so the window never appears without its named cursor.
    SetCursor(win, cursorName, shape);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void SetCursor(Window win, const char* cursorName, unsigned shape = XC_xterm) {
    ::Cursor c = XCreateFontCursor(dpy_, shape);
    XFixesSetCursorName(dpy_, c, cursorName);
    XDefineCursor(dpy_, win, c);
    XSync(dpy_, False);
  }
  void Warp(int x, int y) {
    XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
  Visual* visual_ = nullptr;
  int depth_ = 0;
};

}  // namespace corvane::testing
