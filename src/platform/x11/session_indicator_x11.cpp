// The session indicator on X11: an override-redirect window (no window manager moves, frames or
// hides it) at the top centre of the screen. Override-redirect windows are stacked by their owner, so
// the indicator watches its visibility and raises itself whenever another window covers part of it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "platform/session_indicator.h"
#include "platform/x11/x11_errors.h"

// Xlib last: its macros (None, Status, Bool) would otherwise break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane {
namespace {

constexpr int kPad = 8;
constexpr int kRowH = 30;
constexpr int kButtonW = 100;
constexpr int kButtonH = 24;
constexpr int kMinW = 320;

class X11Indicator final : public SessionIndicator {
 public:
  X11Indicator(const std::string& display, IndicatorDisconnect onDisconnect)
      : display_(display), onDisconnect_(std::move(onDisconnect)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }

  ~X11Indicator() override {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  void Show(IndicatorView view) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_ = std::move(view);
    }
    poke();
  }

 private:
  void poke() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    Display* dpy = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!dpy) {
      Logf("session indicator: cannot open the display %s", display_.empty() ? "$DISPLAY" : display_.c_str());
      return;
    }
    bool lost = false;
    {
      x11::XErrorTrap trap(dpy);
      x11::KeepProcessOnIOError(dpy, &lost);
      dpy_ = dpy;
      loop(lost);
      if (!lost && win_) XDestroyWindow(dpy, win_);
      if (!lost) XSync(dpy, False);
      if (font_) XFreeFont(dpy, font_);
      if (gc_) XFreeGC(dpy, gc_);
    }
    x11::ForgetConnection(dpy);
    XCloseDisplay(dpy);
  }

  void loop(bool& lost) {
    font_ = XLoadQueryFont(dpy_, "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1");
    if (!font_) font_ = XLoadQueryFont(dpy_, "fixed");
    while (!stop_ && !lost) {
      XFlush(dpy_);
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (XPending(dpy_) == 0) (void)::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (lost) break;
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::optional<IndicatorView> next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        next.swap(pending_);
      }
      if (next && *next != view_) apply(std::move(*next));
      while (!lost && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
    }
  }

  void apply(IndicatorView v) {
    view_ = std::move(v);
    if (view_.rows.empty()) {
      if (win_) {
        XDestroyWindow(dpy_, win_);
        win_ = 0;
      }
      return;
    }
    int textW = 0;
    for (const auto& r : view_.rows) textW = std::max(textW, textWidth(r.label));
    const int w = std::max(kMinW, kPad + textW + kPad + kButtonW + kPad);
    const int h = kPad + static_cast<int>(view_.rows.size()) * kRowH;
    const int screen = DefaultScreen(dpy_);
    const int x = std::max(0, (DisplayWidth(dpy_, screen) - w) / 2);
    if (!win_) create(x, w, h);
    else XMoveResizeWindow(dpy_, win_, x, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    w_ = w;
    XRaiseWindow(dpy_, win_);
    draw();
  }

  void create(int x, int w, int h) {
    Window root = DefaultRootWindow(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x1c2330;
    a.border_pixel = 0xf05252;
    a.event_mask = ExposureMask | VisibilityChangeMask | ButtonPressMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, root, x, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 2, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask,
                         &a);
    XStoreName(dpy_, win_, kIndicatorTitle);
    const std::string title = kIndicatorTitle;
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XClassHint hint{const_cast<char*>(kIndicatorClass), const_cast<char*>(kIndicatorClass)};
    XSetClassHint(dpy_, win_, &hint);
    // For window managers and tools that look at types and states even of unmanaged windows.
    Atom above = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&above), 1);
    Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    XGCValues gv{};
    if (font_) gv.font = font_->fid;
    if (!gc_) gc_ = XCreateGC(dpy_, win_, font_ ? GCFont : 0, &gv);
    XMapRaised(dpy_, win_);
  }

  int textWidth(const std::string& s) const {
    if (!font_) return static_cast<int>(s.size()) * 7;
    auto wide = toChar2b(s);
    return XTextWidth16(font_, wide.data(), static_cast<int>(wide.size()));
  }

  // UTF-8 to the 16-bit characters of an ISO 10646 font (outside the basic plane: U+FFFD).
  static std::vector<XChar2b> toChar2b(const std::string& s) {
    std::vector<XChar2b> out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      unsigned cp = 0xFFFD;
      int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      if (i + static_cast<size_t>(len) > s.size()) len = 1;
      if (len == 1) cp = c < 0x80 ? c : 0xFFFD;
      else {
        cp = c & (0x7F >> len);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        if (cp > 0xFFFF) cp = 0xFFFD;
      }
      out.push_back(XChar2b{static_cast<unsigned char>(cp >> 8), static_cast<unsigned char>(cp & 0xFF)});
      i += static_cast<size_t>(len);
    }
    return out;
  }

  void drawText(int x, int y, const std::string& s) {
    auto wide = toChar2b(s);
    XDrawString16(dpy_, win_, gc_, x, y, wide.data(), static_cast<int>(wide.size()));
  }

  void draw() {
    if (!win_ || !gc_) return;
    XClearWindow(dpy_, win_);
    const int ascent = font_ ? font_->ascent : 10;
    const int descent = font_ ? font_->descent : 3;
    for (size_t i = 0; i < view_.rows.size(); ++i) {
      const int top = kPad + static_cast<int>(i) * kRowH;
      const int base = top + (kButtonH + ascent - descent) / 2;
      XSetForeground(dpy_, gc_, 0xe7ebf2);
      drawText(kPad, base, view_.rows[i].label);
      const int bx = w_ - kPad - kButtonW;
      XSetForeground(dpy_, gc_, 0xf05252);
      XFillRectangle(dpy_, win_, gc_, bx, top, kButtonW, kButtonH);
      XSetForeground(dpy_, gc_, 0xffffff);
      const int tw = textWidth(view_.disconnect);
      drawText(bx + std::max(2, (kButtonW - tw) / 2), base, view_.disconnect);
    }
  }

  void handle(const XEvent& ev) {
    if (!win_ || ev.xany.window != win_) return;
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) draw();
        break;
      case VisibilityNotify:
        if (ev.xvisibility.state != VisibilityUnobscured) XRaiseWindow(dpy_, win_);
        break;
      case ButtonPress: {
        const int bx = w_ - kPad - kButtonW;
        const int x = ev.xbutton.x, y = ev.xbutton.y;
        if (x < bx || x >= bx + kButtonW || y < kPad) break;
        const size_t row = static_cast<size_t>((y - kPad) / kRowH);
        if (row >= view_.rows.size() || (y - kPad) % kRowH >= kButtonH) break;
        if (onDisconnect_) onDisconnect_(view_.rows[row].id);
        break;
      }
      default:
        break;
    }
  }

  const std::string display_;
  const IndicatorDisconnect onDisconnect_;
  const int wake_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<IndicatorView> pending_;  // guarded by mu_
  std::thread thread_;

  // The indicator's thread only.
  Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
  XFontStruct* font_ = nullptr;
  IndicatorView view_;
  int w_ = 0;
};

}  // namespace

std::unique_ptr<SessionIndicator> NewSessionIndicator(const std::string& display, IndicatorDisconnect onDisconnect) {
  return std::make_unique<X11Indicator>(display, std::move(onDisconnect));
}

}  // namespace corvane
