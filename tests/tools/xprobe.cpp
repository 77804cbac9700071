// corvane-xprobe: a small X client for end-to-end tests and benchmarks of the host side.
//
//   corvane-xprobe [--geometry WxH+X+Y] [--title TEXT] [--colour RRGGBB]
//
// Opens an override-redirect window (the whole screen unless --geometry is given), paints the block
// pattern below, takes the keyboard focus and prints "ready WxH+X+Y" on stdout. From then on it prints
// one line for every input event the window receives:
//
//   key press keysym=a text="a" state=0x0 keycode=38
//   key release keysym=Shift_L text="" state=0x1 keycode=50
//   button press b=1 x=700 y=120 state=0x0        (x, y: root coordinates)
//   motion x=701 y=121
//
// and reads commands from stdin, one per line; each is answered with "ok <command>" once the server
// has carried it out (or "error <text>"):
//
//   pattern                 repaint the whole window with the block pattern
//   fill X Y W H RRGGBB     fill a rectangle (root coordinates) with one colour
//   warp X Y                move the pointer to root X, Y
//   animate FPS             repaint the whole window with moving content FPS times a second (0 stops);
//                           first prints "frames N", the number of frames painted since the last
//                           animate command. Each frame carries a time code at the window's top left:
//                           the wall-clock time of painting in milliseconds modulo 2^24, as 24 squares
//                           of 32 x 32 pixels in a row, most significant bit first, white for 1 and
//                           black for 0 (so a viewer's picture tells how old it is)
//   animate FPS W H         the same, but only the time code and the W x H area right below it are
//                           painted (a small changing area: a clock, a cursor, typing)
//   focus                   take the keyboard focus again
//   lower                   put the window below every other one (a desktop under managed windows)
//   quit                    exit
//
// With CORVANE_PAINT_TRACE naming a file, every animated frame appends "<code> <us> <us>" to it: its
// time code and the wall-clock microseconds when the code was taken and when the picture was flushed
// to the server (for the drawn-frames benchmark, which follows each picture to the viewer's page).
//
// With --title the window is an ordinary top-level window that the window manager frames and
// focuses, named TEXT (_NET_WM_NAME and WM_NAME) and carrying the probe's _NET_WM_PID. With --colour it
// is painted in that one colour instead of the pattern.
//
// Block pattern: the root is divided into 128 x 128 blocks; block (bx, by) = (x / 128, y / 128) has
// the colour R = 40 + (37 bx) mod 180, G = 40 + (59 by) mod 180, B = 40 + (83 (bx + by)) mod 180.
// The pattern is a function of root coordinates, so a window at an offset shows its part of it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlock = 128;

uint32_t patternColour(int rootX, int rootY) {
  const int bx = rootX / kBlock, by = rootY / kBlock;
  const uint32_t r = 40 + static_cast<uint32_t>((37 * bx) % 180);
  const uint32_t g = 40 + static_cast<uint32_t>((59 * by) % 180);
  const uint32_t b = 40 + static_cast<uint32_t>((83 * (bx + by)) % 180);
  return (r << 16) | (g << 8) | b;
}

// UTF-8 of a code point.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The character a keysym types, as a JSON string literal ("" for keys that type none).
std::string textOf(KeySym ks) {
  uint32_t c = 0;
  if (ks == XK_Return || ks == XK_KP_Enter) {
    c = '\n';
  } else if (ks == XK_Tab) {
    c = '\t';
  } else if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) {
    c = static_cast<uint32_t>(ks);
  } else if (ks == XK_EuroSign) {
    c = 0x20AC;
  } else if ((ks & 0xFF000000) == 0x01000000) {
    c = static_cast<uint32_t>(ks & 0xFFFFFF);
  }
  std::string out = "\"";
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c != 0) {
    appendUtf8(out, c);
  }
  return out + "\"";
}

class Probe {
 public:
  bool Open(const char* geometry, const char* title, const char* colour) {
    if (colour) solid_ = static_cast<long>(std::strtoul(colour, nullptr, 16) & 0xFFFFFF);
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) {
      std::fprintf(stderr, "corvane-xprobe: cannot open display\n");
      return false;
    }
    const int scr = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, scr);
    w_ = DisplayWidth(dpy_, scr);
    h_ = DisplayHeight(dpy_, scr);
    if (geometry) {
      unsigned gw = 0, gh = 0;
      const int m = XParseGeometry(geometry, &x_, &y_, &gw, &gh);
      if (m & WidthValue) w_ = static_cast<int>(gw);
      if (m & HeightValue) h_ = static_cast<int>(gh);
    }
    if (DefaultDepth(dpy_, scr) < 24) {
      std::fprintf(stderr, "corvane-xprobe: needs a 24-bit screen\n");
      return false;
    }
    XSetWindowAttributes attrs{};
    attrs.override_redirect = title ? False : True;
    attrs.background_pixel = 0;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       ExposureMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, root_, x_, y_, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    if (title) {
      XSizeHints hints{};
      hints.flags = USPosition | USSize;
      hints.x = x_, hints.y = y_, hints.width = w_, hints.height = h_;
      XSetWMNormalHints(dpy_, win_, &hints);
      XStoreName(dpy_, win_, title);
      XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
      unsigned long pid = static_cast<unsigned long>(getpid());
      XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XWindowEvent(dpy_, win_, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    paintPattern();
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    std::printf("ready %dx%d+%d+%d\n", w_, h_, x_, y_);
    std::fflush(stdout);
    return true;
  }

  int Run() {
    std::string pending;
    bool stdinOpen = true;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      std::fflush(stdout);
      int timeout = -1;
      if (fps_ > 0) {
        const auto now = Clock::now();
        if (now >= nextFrame_) {
          animateFrame();
          nextFrame_ += std::chrono::microseconds(1000000 / fps_);
          if (nextFrame_ < now) nextFrame_ = now + std::chrono::microseconds(1000000 / fps_);
          continue;
        }
        timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextFrame_ - now).count()) + 1;
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0) continue;
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char buf[4096];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
          return 0;  // the test went away
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!command(line)) return 0;
        }
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
    }
  }

 private:
  struct Fill {
    int x, y, w, h;
    uint32_t colour;
  };

  void paintPattern() {
    fills_.clear();
    if (solid_ >= 0) {
      XSetForeground(dpy_, gc_, static_cast<unsigned long>(solid_));
      XFillRectangle(dpy_, win_, gc_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
      return;
    }
    for (int by = (y_ / kBlock) * kBlock; by < y_ + h_; by += kBlock) {
      for (int bx = (x_ / kBlock) * kBlock; bx < x_ + w_; bx += kBlock) {
        XSetForeground(dpy_, gc_, patternColour(bx, by));
        XFillRectangle(dpy_, win_, gc_, bx - x_, by - y_, kBlock, kBlock);
      }
    }
  }

  void paintFill(const Fill& f) {
    XSetForeground(dpy_, gc_, f.colour);
    XFillRectangle(dpy_, win_, gc_, f.x - x_, f.y - y_, static_cast<unsigned>(f.w), static_cast<unsigned>(f.h));
  }

  // Moving content over the whole window: a smooth diagonal gradient, a band of fine texture and
  // bright bars, all shifted every frame, so that every part of the screen changes.
  void animateFrame() {
    if (!image_) {
      pixels_.assign(static_cast<size_t>(w_) * h_, 0);
      image_ = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                            reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(w_),
                            static_cast<unsigned>(h_), 32, w_ * 4);
    }
    const int f = frame_++;
    // The same picture as a per-pixel formula would give, painted from per-frame tables: red and the
    // bars depend on x alone, blue on x + y, green on y; only the textured bands need work per pixel.
    // Painting stays a small share of the machine, so the screen's consumers get the CPU.
    redOf_.resize(static_cast<size_t>(w_));
    blueOf_.resize(static_cast<size_t>(w_) + h_);
    for (int x = 0; x < w_; ++x) {
      const bool bar = ((x + f * 16) % 480) < 24;
      redOf_[x] = bar ? kBar : ((static_cast<uint32_t>((x + f * 4) / 8) & 0xFF) << 16);
    }
    for (int k = 0; k < w_ + h_; ++k) blueOf_[k] = static_cast<uint32_t>((k + f * 6) / 12) & 0xFF;
    for (int y = 0; y < h_; ++y) {
      uint32_t* row = pixels_.data() + static_cast<size_t>(y) * w_;
      const uint32_t* blue = blueOf_.data() + y;
      const uint32_t g = static_cast<uint32_t>((y + f * 2) / 5) & 0xFF;
      if (((y + f * 3) / 40) % 5 != 0) {
        for (int x = 0; x < w_; ++x) row[x] = redOf_[x] == kBar ? kBar : redOf_[x] | (g << 8) | blue[x];
        continue;
      }
      const uint32_t ty = static_cast<uint32_t>((y * 13) ^ (f * 5));
      for (int x = 0; x < w_; ++x) {
        if (redOf_[x] == kBar) {
          row[x] = kBar;
          continue;
        }
        const uint32_t t = (static_cast<uint32_t>(x * 7) ^ ty) & 0x3F;
        row[x] = (redOf_[x] ^ (t << 16)) | (((g ^ (t << 1)) & 0xFF) << 8) | ((blue[x] ^ (t << 2)) & 0xFF);
      }
    }
    const long long takenUs = wallUs();
    const uint32_t code = static_cast<uint32_t>((takenUs / 1000) & 0xFFFFFF);
    for (int bit = 0; bit < 24; ++bit) {
      const uint32_t c = (code >> (23 - bit)) & 1 ? 0xFFFFFF : 0;
      for (int y = 0; y < std::min(32, h_); ++y) {
        for (int x = bit * 32; x < std::min((bit + 1) * 32, w_); ++x) pixels_[static_cast<size_t>(y) * w_ + x] = c;
      }
    }
    if (areaW_ > 0) {
      const int codeW = std::min(24 * 32, w_), codeH = std::min(32, h_);
      XPutImage(dpy_, win_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(codeW), static_cast<unsigned>(codeH));
      const int aw = std::min(areaW_, w_), ah = std::min(areaH_, h_ - codeH);
      if (ah > 0) {
        XPutImage(dpy_, win_, gc_, image_, 0, codeH, 0, codeH, static_cast<unsigned>(aw), static_cast<unsigned>(ah));
      }
    } else {
      XPutImage(dpy_, win_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
    }
    XFlush(dpy_);
    if (paintTrace_) {
      std::fprintf(paintTrace_, "%u %lld %lld\n", code, takenUs, wallUs());
      std::fflush(paintTrace_);
    }
  }

  static long long wallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case Expose:
        if (ev.xexpose.count == 0 && fps_ == 0) {
          std::vector<Fill> keep = fills_;
          paintPattern();
          fills_ = keep;
          for (const auto& f : fills_) paintFill(f);
        }
        break;
      case KeyPress:
      case KeyRelease: {
        char buf[32];
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
        const char* name = ks == NoSymbol ? nullptr : XKeysymToString(ks);
        std::string sym = name ? name : (ks == NoSymbol ? "NoSymbol" : "0x" + hex(ks));
        std::printf("key %s keysym=%s text=%s state=0x%x keycode=%u\n", ev.type == KeyPress ? "press" : "release",
                    sym.c_str(), textOf(ks).c_str(), ev.xkey.state, ev.xkey.keycode);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        std::printf("button %s b=%u x=%d y=%d state=0x%x\n", ev.type == ButtonPress ? "press" : "release",
                    ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.state);
        break;
      case MotionNotify:
        std::printf("motion x=%d y=%d\n", ev.xmotion.x_root, ev.xmotion.y_root);
        break;
      default:
        break;
    }
  }

  static std::string hex(unsigned long v) {
    char b[32];
    std::snprintf(b, sizeof b, "%lx", v);
    return b;
  }

  // Carries out one command line; false ends the program.
  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) return true;
    if (cmd == "quit") return false;
    if (cmd == "pattern") {
      paintPattern();
    } else if (cmd == "fill") {
      Fill f{};
      std::string colour;
      if (!(in >> f.x >> f.y >> f.w >> f.h >> colour) || colour.size() != 6 || f.w <= 0 || f.h <= 0) {
        return reply("error usage: fill X Y W H RRGGBB");
      }
      f.colour = static_cast<uint32_t>(std::strtoul(colour.c_str(), nullptr, 16));
      fills_.push_back(f);
      paintFill(f);
    } else if (cmd == "warp") {
      int x = 0, y = 0;
      if (!(in >> x >> y)) return reply("error usage: warp X Y");
      XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, x, y);
    } else if (cmd == "animate") {
      int fps = 0, aw = 0, ah = 0;
      if (!(in >> fps) || fps < 0 || fps > 240) return reply("error usage: animate FPS [W H]");
      if (in >> aw >> ah) {
        if (aw <= 0 || ah <= 0) return reply("error usage: animate FPS [W H]");
      } else {
        aw = ah = 0;
      }
      areaW_ = aw;
      areaH_ = ah;
      std::printf("frames %d\n", frame_ - framesReported_);
      framesReported_ = frame_;
      fps_ = fps;
      nextFrame_ = Clock::now();
    } else if (cmd == "focus") {
      XRaiseWindow(dpy_, win_);
      XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    } else if (cmd == "lower") {
      XLowerWindow(dpy_, win_);
    } else {
      return reply("error unknown command " + cmd);
    }
    XSync(dpy_, False);
    return reply("ok " + cmd);
  }

  bool reply(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return true;
  }

  ::Display* dpy_ = nullptr;
  Window root_ = 0, win_ = 0;
  GC gc_ = nullptr;
  long solid_ = -1;  // --colour, or -1 for the pattern
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  std::vector<Fill> fills_;  // painted since the last pattern, repainted on exposure
  int fps_ = 0;
  int areaW_ = 0, areaH_ = 0;  // animate paints only this area below the time code; 0: everything
  int frame_ = 0;
  int framesReported_ = 0;
  Clock::time_point nextFrame_{};
  std::vector<uint32_t> pixels_;
  static constexpr uint32_t kBar = 0xF0F0F0;  // the bright bars
  std::vector<uint32_t> redOf_, blueOf_;      // per-frame tables of animateFrame
  XImage* image_ = nullptr;  // wraps pixels_; never destroyed (the process ends with it)
  // CORVANE_PAINT_TRACE, or null; closed with the process.
  std::FILE* paintTrace_ = [] {
    const char* p = std::getenv("CORVANE_PAINT_TRACE");
    return p && *p ? std::fopen(p, "a") : nullptr;
  }();
};

}  // namespace

int main(int argc, char** argv) {
  const char* geometry = nullptr;
  const char* title = nullptr;
  const char* colour = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--geometry") == 0 && i + 1 < argc) {
      geometry = argv[++i];
    } else if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
      title = argv[++i];
    } else if (std::strcmp(argv[i], "--colour") == 0 && i + 1 < argc) {
      colour = argv[++i];
    } else {
      std::fprintf(stderr, "usage: corvane-xprobe [--geometry WxH+X+Y] [--title TEXT] [--colour RRGGBB]\n");
      return 2;
    }
  }
  Probe probe;
  if (!probe.Open(geometry, title, colour)) return 1;
  return probe.Run();
}
