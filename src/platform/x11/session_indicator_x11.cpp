// The session indicator on X11: an override-redirect window (no window manager moves, frames or
// hides it) at the top centre of the screen. Override-redirect windows are stacked by their owner, so
// the indicator watches its visibility and raises itself whenever another window covers part of it.
// Texts are drawn with the system's fonts (Xft and fontconfig), a fallback font per character the
// sans-serif font lacks, so that every catalogue language shows (Thai, Khmer, Myanmar, Chinese...).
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
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane {
namespace {

constexpr int kPad = 8;
constexpr int kRowH = 30;
constexpr int kButtonW = 100;
constexpr int kButtonH = 24;
constexpr int kMinW = 320;
constexpr const char* kFontPattern = "sans-serif:pixelsize=13";
constexpr size_t kMaxFallbackFonts = 8;

// UTF-8 to code points (a malformed byte becomes U+FFFD).
std::vector<FcChar32> codePoints(const std::string& s) {
  std::vector<FcChar32> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    FcChar32 cp = len == 1 ? c : (c & (0x7F >> len));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// The system's sans-serif font through fontconfig, and for each character it lacks (Thai, Khmer,
// Chinese...) a font that has it, so that every catalogue language can be drawn.
class Fonts {
 public:
  Fonts(::Display* dpy, int screen) : dpy_(dpy), screen_(screen), base_(XftFontOpenName(dpy, screen, kFontPattern)) {}
  ~Fonts() {
    for (XftFont* f : extra_) XftFontClose(dpy_, f);
    if (base_) XftFontClose(dpy_, base_);
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  XftFont* base() const { return base_; }

  XftFont* forChar(FcChar32 c) {
    if (!base_ || XftCharExists(dpy_, base_, c)) return base_;
    for (XftFont* f : extra_) {
      if (XftCharExists(dpy_, f, c)) return f;
    }
    if (extra_.size() >= kMaxFallbackFonts) return base_;
    FcPattern* want = FcNameParse(reinterpret_cast<const FcChar8*>(kFontPattern));
    FcCharSet* cs = FcCharSetCreate();
    FcCharSetAddChar(cs, c);
    FcPatternAddCharSet(want, FC_CHARSET, cs);
    FcResult res;
    FcPattern* match = XftFontMatch(dpy_, screen_, want, &res);
    FcCharSetDestroy(cs);
    FcPatternDestroy(want);
    XftFont* f = match ? XftFontOpenPattern(dpy_, match) : nullptr;  // takes match
    if (!f) {
      if (match) FcPatternDestroy(match);
      return base_;
    }
    if (!XftCharExists(dpy_, f, c)) {
      XftFontClose(dpy_, f);
      return base_;
    }
    extra_.push_back(f);
    return f;
  }

  // Calls fn(font, run) for each run of characters one font draws.
  template <typename F>
  void runs(const std::string& s, F&& fn) {
    std::vector<FcChar32> cps = codePoints(s);
    size_t start = 0;
    XftFont* cur = nullptr;
    for (size_t i = 0; i < cps.size(); ++i) {
      XftFont* f = forChar(cps[i]);
      // Combining marks stay with the run before them.
      if (i > start && f != cur && XftCharExists(dpy_, cur, cps[i])) f = cur;
      if (i > start && f != cur) {
        fn(cur, std::vector<FcChar32>(cps.begin() + static_cast<long>(start), cps.begin() + static_cast<long>(i)));
        start = i;
      }
      cur = f;
    }
    if (cur && start < cps.size()) fn(cur, std::vector<FcChar32>(cps.begin() + static_cast<long>(start), cps.end()));
  }

  int width(const std::string& s) {
    int w = 0;
    runs(s, [&](XftFont* f, const std::vector<FcChar32>& run) {
      XGlyphInfo gi;
      XftTextExtents32(dpy_, f, run.data(), static_cast<int>(run.size()), &gi);
      w += gi.xOff;
    });
    return w;
  }

 private:
  ::Display* dpy_;
  int screen_;
  XftFont* base_;
  std::vector<XftFont*> extra_;
};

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
      if (draw_) XftDrawDestroy(draw_);
      if (!lost && win_) XDestroyWindow(dpy, win_);
      if (!lost) XSync(dpy, False);
      fonts_.reset();
      if (gc_) XFreeGC(dpy, gc_);
    }
    x11::ForgetConnection(dpy);
    XCloseDisplay(dpy);
  }

  void loop(bool& lost) {
    fonts_ = std::make_unique<Fonts>(dpy_, DefaultScreen(dpy_));
    if (!fonts_->base()) Logf("session indicator: no font for \"%s\"", kFontPattern);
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
        if (draw_) XftDrawDestroy(draw_);
        draw_ = nullptr;
        XDestroyWindow(dpy_, win_);
        win_ = 0;
      }
      return;
    }
    int textW = 0;
    for (const auto& r : view_.rows) textW = std::max(textW, textWidth(r.label));
    // The button fits its text (some languages need more than the usual width).
    buttonW_ = std::max(kButtonW, textWidth(view_.disconnect) + 2 * kPad);
    const int w = std::max(kMinW, kPad + textW + kPad + buttonW_ + kPad);
    const int h = kPad + static_cast<int>(view_.rows.size()) * kRowH;
    const int screen = DefaultScreen(dpy_);
    const int x = std::max(0, (DisplayWidth(dpy_, screen) - w) / 2);
    if (!win_)
      create(x, w, h);
    else
      XMoveResizeWindow(dpy_, win_, x, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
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
    win_ =
        XCreateWindow(dpy_, root, x, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 2, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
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
    if (!gc_) gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    const int screen = DefaultScreen(dpy_);
    draw_ = XftDrawCreate(dpy_, win_, DefaultVisual(dpy_, screen), DefaultColormap(dpy_, screen));
    XMapRaised(dpy_, win_);
  }

  int textWidth(const std::string& s) {
    if (!fonts_ || !fonts_->base()) return static_cast<int>(s.size()) * 7;
    return fonts_->width(s);
  }

  void drawText(int x, int y, const std::string& s, unsigned rgb) {
    if (!draw_ || !fonts_ || !fonts_->base()) return;
    XRenderColor rc{static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257),
                    static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257),
                    static_cast<unsigned short>((rgb & 0xFF) * 257), 0xFFFF};
    const int screen = DefaultScreen(dpy_);
    XftColor color;
    if (!XftColorAllocValue(dpy_, DefaultVisual(dpy_, screen), DefaultColormap(dpy_, screen), &rc, &color)) return;
    fonts_->runs(s, [&](XftFont* f, const std::vector<FcChar32>& run) {
      XftDrawString32(draw_, &color, f, x, y, run.data(), static_cast<int>(run.size()));
      XGlyphInfo gi;
      XftTextExtents32(dpy_, f, run.data(), static_cast<int>(run.size()), &gi);
      x += gi.xOff;
    });
    XftColorFree(dpy_, DefaultVisual(dpy_, screen), DefaultColormap(dpy_, screen), &color);
  }

  void draw() {
    if (!win_ || !gc_) return;
    XClearWindow(dpy_, win_);
    XftFont* base = fonts_ ? fonts_->base() : nullptr;
    const int ascent = base ? base->ascent : 10;
    const int descent = base ? base->descent : 3;
    for (size_t i = 0; i < view_.rows.size(); ++i) {
      const int top = kPad + static_cast<int>(i) * kRowH;
      const int baseline = top + (kButtonH + ascent - descent) / 2;
      drawText(kPad, baseline, view_.rows[i].label, 0xe7ebf2);
      const int bx = w_ - kPad - buttonW_;
      XSetForeground(dpy_, gc_, 0xf05252);
      XFillRectangle(dpy_, win_, gc_, bx, top, static_cast<unsigned>(buttonW_), kButtonH);
      const int tw = textWidth(view_.disconnect);
      drawText(bx + std::max(2, (buttonW_ - tw) / 2), baseline, view_.disconnect, 0xffffff);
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
        const int bx = w_ - kPad - buttonW_;
        const int x = ev.xbutton.x, y = ev.xbutton.y;
        if (x < bx || x >= bx + buttonW_ || y < kPad) break;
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
  std::unique_ptr<Fonts> fonts_;
  XftDraw* draw_ = nullptr;
  IndicatorView view_;
  int w_ = 0;
  int buttonW_ = kButtonW;
};

}  // namespace

std::unique_ptr<SessionIndicator> NewSessionIndicator(const std::string& display, IndicatorDisconnect onDisconnect) {
  return std::make_unique<X11Indicator>(display, std::move(onDisconnect));
}

}  // namespace corvane
