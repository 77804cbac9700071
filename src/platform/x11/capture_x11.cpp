// X11 capture: XShm + XDamage fast path, XGetImage fallback, pointer from XQueryPointer and XFixes.
#include "platform/x11/capture_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status  // Xlib's macro; ours is corvane::Status

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/log.h"
#include "platform/x11/x11_errors.h"

namespace corvane::x11 {

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// True when the image's pixels are B, G, R, x bytes in memory with no row padding.
bool isPackedBGRX(const XImage* img) {
  // These pixels can be handed out in place. The padding test matters because the view built in
  // finish carries no stride.
  return img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
         img->blue_mask == 0xff && img->byte_order == LSBFirst && img->bytes_per_line == img->width * 4;
}

// Converts any true-colour ZPixmap image into RGBA using its masks.
void convertToRGBA(const XImage* img, std::vector<uint8_t>& out) {
  const int w = img->width, h = img->height;
  out.resize(size_t(w) * size_t(h) * 4);
  const int bpp = img->bits_per_pixel / 8;
  // Counts the zero bits below the mask: 0xf800 gives 11.
  auto shiftOf = [](unsigned long m) {
    int s = 0;
    while (m && !(m & 1)) m >>= 1, s++;
    return s;
  };
  // Stretches a channel of any width to 0..255, multiplying first to keep precision. For mask
  // 0xf800 max is 31, so a channel value of 16 becomes 16 * 255 / 31 = 131. An empty mask gives 0
  // and avoids dividing by zero.
  auto scale = [](unsigned long v, unsigned long mask, int shift) -> uint8_t {
    unsigned long max = mask >> shift;
    if (max == 0) return 0;
    return uint8_t(((v & mask) >> shift) * 255 / max);
  };
  const int rs = shiftOf(img->red_mask), gs = shiftOf(img->green_mask), bs = shiftOf(img->blue_mask);
  for (int y = 0; y < h; y++) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(img->data) + size_t(y) * img->bytes_per_line;
    uint8_t* dst = out.data() + size_t(y) * w * 4;
    for (int x = 0; x < w; x++, src += bpp, dst += 4) {
      unsigned long v = 0;
      for (int i = 0; i < bpp; i++) {
        // Builds the value by significance so the masks fit either byte order: with four bytes,
        // MSBFirst takes src[3] for i = 0.
        int k = img->byte_order == LSBFirst ? i : bpp - 1 - i;
        v |= (unsigned long)src[k] << (8 * i);
      }
      dst[0] = scale(v, img->red_mask, rs);
      dst[1] = scale(v, img->green_mask, gs);
      dst[2] = scale(v, img->blue_mask, bs);
      dst[3] = 255;
    }
  }
}

class Impl final : public X11Capturer {
 public:
  explicit Impl(X11CaptureOptions opt) : opt_(std::move(opt)) {}
  ~Impl() override { closeAll(); }

  Result<Captured> Capture(const Display& d) override;
  std::string Name() const override { return usingShm_ ? "XShm" : "X11"; }
  Cursor CursorState(const Display& d) override;
  void Close() override { closeAll(); }
  bool WaitForChange(std::chrono::steady_clock::time_point until) override;
  bool TellsChanges() const override { return dpy_ && !lost_ && damage_ != 0; }
  int ShmAttempts() const override { return shmAttempts_; }

 private:
  Status ensureOpen();
  void closeAll();
  void drainEvents();
  Status openShm(int w, int h);
  void releaseShm();
  void releasePlain();
  void shmFailed(const Error& e, SteadyTime now);
  Result<Captured> finish(XImage* img, bool damageKnown);
  bool readShmBands(const Rect& r);
  std::string shapeFor(Atom a);

  X11CaptureOptions opt_;
  ::Display* dpy_ = nullptr;
  // KeepProcessOnIOError is given this field's address. Once it is set, teardown sends no more
  // requests and frees only what is local.
  bool lost_ = false;
  std::unique_ptr<XErrorTrap> trap_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int rootW_ = 0, rootH_ = 0;

  bool hasShm_ = false;
  bool hasFixes_ = false;
  int fixesEvent_ = 0;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  bool damagePending_ = true;
  std::chrono::steady_clock::time_point damageSeen_{};  // when damagePending_ became true
  std::chrono::steady_clock::time_point watched_{};     // when WaitForChange last looked at the events

  XImage* shmImg_ = nullptr;
  // Xlib keeps a pointer to this struct inside shmImg_, so it must stay in place as long as the
  // image exists.
  XShmSegmentInfo shm_{};
  XImage* plainImg_ = nullptr;
  std::vector<uint8_t> converted_;

  // The rectangle both images were sized and filled for.
  Rect rect_;
  bool have_ = false;
  bool lastFromShm_ = false;          // current_ is the shared-memory image, complete
  std::vector<PixelRect> damageRects_;  // this capture's damage, in picture coordinates
  ImageView current_;
  bool usingShm_ = false;
  RetryGate gate_;
  int shmAttempts_ = 0;

  bool cursorKnown_ = false;
  Atom cursorAtom_ = 0;
  std::map<Atom, std::string> shapes_;
};

Status Impl::ensureOpen() {
  if (dpy_ && lost_) closeAll();
  if (dpy_) return Ok();
  const char* name = opt_.displayName.empty() ? nullptr : opt_.displayName.c_str();
  dpy_ = XOpenDisplay(name);
  if (!dpy_) return Unavailable(std::string("cannot open X display ") + XDisplayName(name));
  lost_ = false;
  KeepProcessOnIOError(dpy_, &lost_);
  trap_ = std::make_unique<XErrorTrap>(dpy_);
  int scr = DefaultScreen(dpy_);
  root_ = RootWindow(dpy_, scr);
  visual_ = DefaultVisual(dpy_, scr);
  depth_ = DefaultDepth(dpy_, scr);
  rootW_ = DisplayWidth(dpy_, scr);
  rootH_ = DisplayHeight(dpy_, scr);
  // Brings ConfigureNotify when the screen is resized, which keeps rootW_ and rootH_ current in
  // drainEvents.
  XSelectInput(dpy_, root_, StructureNotifyMask);

  hasShm_ = XShmQueryExtension(dpy_) == True;
  int fixesErr = 0, major = 0, minor = 0;
  // XFixes expects the version exchange before its other requests. Regions and cursor names, both
  // used here, came with version 2.
  hasFixes_ = XFixesQueryExtension(dpy_, &fixesEvent_, &fixesErr) && XFixesQueryVersion(dpy_, &major, &minor) &&
              major >= 2;
  if (hasFixes_) XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
  int damageErr = 0;
  if (hasFixes_ && XDamageQueryExtension(dpy_, &damageEvent_, &damageErr)) {
    // NonEmpty sends one notice when the damage stops being empty and no more until it is
    // subtracted, so Capture must subtract before it can trust the absence of a notice.
    damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(dpy_, nullptr, 0);
    // Both create calls return ids without waiting for the server, so a refusal shows only after
    // this round trip.
    if (trap_->Sync() != 0) {
      // Damage tracking is an optimisation: without it every capture reads the screen.
      damage_ = 0;
      parts_ = 0;
      trap_->Reset();
    }
  }
  damagePending_ = true;
  have_ = false;
  cursorKnown_ = false;
  shapes_.clear();
  return Ok();
}

void Impl::releaseShm() {
  if (!shmImg_) return;
  // On a lost connection the server side is skipped, but the local mapping and image are still
  // freed.
  if (dpy_ && !lost_) {
    XShmDetach(dpy_, &shm_);
    XSync(dpy_, False);
  }
  if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  // The pixels lay in the segment just detached, not in memory the image owns.
  shmImg_->data = nullptr;
  XDestroyImage(shmImg_);
  shmImg_ = nullptr;
  shm_ = {};
  // current_ may point into the memory just released, so it must not be returned again as
  // unchanged.
  have_ = false;
}

void Impl::releasePlain() {
  if (!plainImg_) return;
  XDestroyImage(plainImg_);  // frees the pixel memory too (malloc'd below)
  plainImg_ = nullptr;
  have_ = false;
}

void Impl::closeAll() {
  // The images go first because detaching the segment needs an open connection.
  releaseShm();
  releasePlain();
  if (dpy_) {
    if (!lost_) {
      if (damage_) XDamageDestroy(dpy_, damage_);
      if (parts_) XFixesDestroyRegion(dpy_, parts_);
      XSync(dpy_, False);
    }
    // The trap and the loss handler both refer to dpy_, so they go before XCloseDisplay frees it.
    trap_.reset();
    ForgetConnection(dpy_);
    XCloseDisplay(dpy_);
  }
  dpy_ = nullptr;
  lost_ = false;
  damage_ = 0;
  parts_ = 0;
  have_ = false;
  current_ = {};
  cursorKnown_ = false;
  shapes_.clear();
}

void Impl::drainEvents() {
  while (!lost_ && XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (damage_ && ev.type == damageEvent_ + XDamageNotify) {
      if (!damagePending_) damageSeen_ = std::chrono::steady_clock::now();
      damagePending_ = true;
    } else if (hasFixes_ && ev.type == fixesEvent_ + XFixesCursorNotify) {
      cursorAtom_ = reinterpret_cast<XFixesCursorNotifyEvent*>(&ev)->cursor_name;
      cursorKnown_ = true;
    } else if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
      rootW_ = ev.xconfigure.width;
      rootH_ = ev.xconfigure.height;
      damagePending_ = true;
    }
  }
}

// Waits on the connection for damage (or a new root size), and then for the settling time after it.
// Without damage tracking nothing tells a change, and the caller's schedule decides.
bool Impl::WaitForChange(std::chrono::steady_clock::time_point until) {
  if (!dpy_ || lost_ || !have_) return true;
  if (!damage_) return Capturer::WaitForChange(until);
  for (bool first = true;; first = false) {
    const bool pendingBefore = damagePending_;
    drainEvents();  // reads whatever the server has sent, so the queue is empty below
    if (lost_) return true;
    const auto now = std::chrono::steady_clock::now();
    // Damage that came while nobody looked (the caller was busy for longer than the settling time)
    // may be that old already: it counts as settled rather than waiting once more.
    if (first && !pendingBefore && damagePending_ && now - watched_ > opt_.settle) damageSeen_ = now - opt_.settle;
    watched_ = now;
    auto wake = until;
    if (damagePending_) {
      const auto settled = damageSeen_ + opt_.settle;
      if (now >= settled) return true;
      wake = std::min(wake, settled);
    }
    const auto left = wake - now;
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
    const auto ns =
        std::min<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 1'000'000'000);
    const timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    const int got = ::ppoll(&pfd, 1, &ts, nullptr);
    watched_ = std::chrono::steady_clock::now();
    if (got < 0 && errno != EINTR) return true;
  }
}

Status Impl::openShm(int w, int h) {
  // Counted before the extension check, so attempts that end at once are included.
  shmAttempts_++;
  if (!hasShm_) return Unavailable("MIT-SHM extension missing");
  shm_ = {};
  // Created without data because the segment's size depends on bytes_per_line, which Xlib works
  // out here.
  shmImg_ = XShmCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, nullptr, &shm_, unsigned(w), unsigned(h));
  if (!shmImg_) return Unavailable("XShmCreateImage failed");
  shm_.shmid = shmget(IPC_PRIVATE, size_t(shmImg_->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    // Saved first, since the cleanup calls may overwrite errno.
    int err = errno;
    XDestroyImage(shmImg_);
    shmImg_ = nullptr;
    return ErrnoError(err, "shmget");
  }
  shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    int err = errno;
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    XDestroyImage(shmImg_);
    shmImg_ = nullptr;
    shm_ = {};
    return ErrnoError(err, "shmat");
  }
  shmImg_->data = shm_.shmaddr;
  shm_.readOnly = False;
  trap_->Reset();
  Bool ok = XShmAttach(dpy_, &shm_);
  // XShmAttach only queues the request; a server that cannot reach the segment, such as a remote
  // one, answers with an error that arrives here. The wait also ensures the server has attached
  // before the segment is marked for removal.
  int code = trap_->Sync();
  // Marked for removal now: the segment goes away once both sides have detached, even after a crash.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (!ok || code != 0) {
    shmdt(shm_.shmaddr);
    shmImg_->data = nullptr;
    XDestroyImage(shmImg_);
    shmImg_ = nullptr;
    shm_ = {};
    trap_->Reset();
    return Unavailable("XShmAttach failed");
  }
  return Ok();
}

// Dropping the image makes the next capture ask the gate for a new attempt, while the current one
// carries on with the plain read.
void Impl::shmFailed(const Error& e, SteadyTime now) {
  releaseShm();
  usingShm_ = false;
  if (gate_.Failed(now)) Logf("XShm capture unavailable (%s); using X11", e.text().c_str());
}

Result<Captured> Impl::finish(XImage* img, bool damageKnown) {
  if (isPackedBGRX(img)) {
    current_ = {img->width, img->height, PixelFormat::kBGRX, reinterpret_cast<const uint8_t*>(img->data)};
  } else {
    convertToRGBA(img, converted_);
    current_ = {img->width, img->height, PixelFormat::kRGBA, converted_.data()};
  }
  have_ = true;
  // Only a picture left unconverted in the segment can be patched with bands next time; after a
  // conversion or a plain read the whole rectangle is read.
  lastFromShm_ = img == shmImg_ && current_.format == PixelFormat::kBGRX;
  if (!damageKnown) damageRects_.clear();
  return Captured{current_, false, damageKnown, damageRects_};
}

// Reads only the rows the damage touches into the shared-memory image, which holds the complete
// previous picture: whole-width bands, because the server writes rows packed at the image's width and
// the image has exactly that stride. Many scattered bands are read as one, to keep the round trips few.
bool Impl::readShmBands(const Rect& r) {
  std::vector<std::pair<int, int>> bands;  // [top, bottom) rows
  for (const PixelRect& d : damageRects_) bands.emplace_back(d.y, d.y + d.h);
  std::sort(bands.begin(), bands.end());
  std::vector<std::pair<int, int>> merged;
  for (const auto& b : bands) {
    // Sorted by top, bands that overlap or touch are joined: [0, 10), [10, 20) and [30, 40) become
    // [0, 20) and [30, 40).
    if (!merged.empty() && b.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, b.second);
    } else {
      merged.push_back(b);
    }
  }
  constexpr size_t kMaxBands = 8;
  // The merged bands are sorted and disjoint, so the first top and the last bottom span them all.
  if (merged.size() > kMaxBands) merged = {{merged.front().first, merged.back().second}};
  for (const auto& [top, bottom] : merged) {
    // The copy shares the segment info, and XShmGetImage derives the segment offset from data, so
    // the rows land in place. At width 100 a row takes 400 bytes, and top = 20 starts at byte
    // 8000.
    XImage band = *shmImg_;  // the same segment, seen from row `top` on
    band.height = bottom - top;
    band.data = shmImg_->data + size_t(top) * size_t(shmImg_->bytes_per_line);
    // Earlier bands may already be overwritten when one fails, so the caller must discard the
    // image.
    if (!XShmGetImage(dpy_, root_, &band, r.x, r.y + top, AllPlanes)) return false;
  }
  return true;
}

Result<Captured> Impl::Capture(const Display& d) {
  if (d.w <= 0 || d.h <= 0) return InvalidArgument("invalid display");
  RETURN_IF_ERROR(ensureOpen());
  drainEvents();
  if (lost_) {
    closeAll();
    return Unavailable("X connection lost");
  }
  // The server rejects reads that reach outside the root window. The events were drained first so
  // that this uses the size after any resize.
  if (d.x < 0 || d.y < 0 || d.x + d.w > rootW_ || d.y + d.h > rootH_) {
    return InvalidArgument("display outside the screen");
  }
  const Rect r{d.x, d.y, d.w, d.h};
  // Even a move at the same size drops the images, because damage and bands build on the previous
  // picture of this very rectangle.
  if (!(r == rect_)) {
    releaseShm();
    releasePlain();
    rect_ = r;
  }

  // The damage since the previous capture, as rectangles of this display: known only when the previous
  // capture returned a picture of the same rectangle. Something drawn while the picture is read may
  // land in it outside these rectangles; it is in the next capture's damage.
  bool damageKnown = false;
  damageRects_.clear();
  if (damage_) {
    if (have_ && !damagePending_) return Captured{current_, true, false, {}};
    // Reset the damage before reading, so that anything drawn from here on is reported next time.
    XDamageSubtract(dpy_, damage_, None, parts_);
    damagePending_ = false;
    if (have_) {
      int n = 0;
      XRectangle* rects = XFixesFetchRegion(dpy_, parts_, &n);
      for (int i = 0; i < n; i++) {
        // Damage covers the whole root, so it is clipped to the display and made relative to it.
        // On a display at x = 1920, damage at x = 1900 of width 100 is cut to 1920..2000 and
        // stored as x = 0, width 80.
        const int x0 = std::max(r.x, int(rects[i].x)), y0 = std::max(r.y, int(rects[i].y));
        const int x1 = std::min(r.x + r.w, rects[i].x + int(rects[i].width));
        const int y1 = std::min(r.y + r.h, rects[i].y + int(rects[i].height));
        if (x0 < x1 && y0 < y1) damageRects_.push_back({x0 - r.x, y0 - r.y, x1 - x0, y1 - y0});
      }
      if (rects) XFree(rects);
      if (damageRects_.empty()) return Captured{current_, true, false, {}};
      damageKnown = true;
    }
  }

  const SteadyTime now = opt_.now();
  if (!shmImg_ && gate_.MayTry(now)) {
    Status st = openShm(r.w, r.h);
    if (!st.has_value()) shmFailed(st.error(), now);
  }
  if (shmImg_) {
    // Bands are enough only when the damage is known and the segment still holds the complete
    // previous picture.
    const bool partial = damageKnown && lastFromShm_;
    if (partial ? readShmBands(r) : XShmGetImage(dpy_, root_, shmImg_, r.x, r.y, AllPlanes)) {
      usingShm_ = true;
      gate_.Succeeded();
      return finish(shmImg_, damageKnown);
    }
    shmFailed(Unavailable("XShmGetImage failed"), now);
    damageKnown = false;  // the fallback below reads into another image
  }

  usingShm_ = false;
  if (!plainImg_) {
    // Rows are padded to this many bits: 32 for depth 24, 16 for depth 16, 8 for depth 8.
    int bitmapPad = depth_ > 16 ? 32 : (depth_ > 8 ? 16 : 8);
    plainImg_ = XCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, 0, nullptr, unsigned(r.w), unsigned(r.h),
                             bitmapPad, 0);
    if (!plainImg_) return Unavailable("XCreateImage failed");
    plainImg_->data = static_cast<char*>(std::malloc(size_t(plainImg_->bytes_per_line) * size_t(r.h)));
    if (!plainImg_->data) {
      XDestroyImage(plainImg_);
      plainImg_ = nullptr;
      return Error(ErrCode::kResourceExhausted, "out of memory");
    }
  }
  // The read overwrites memory current_ may point to. Clearing this first keeps a failed read from
  // being passed off later as an unchanged picture.
  have_ = false;
  lastFromShm_ = false;
  trap_->Reset();
  // Fills plainImg_ and returns that same pointer, so got is not freed separately.
  XImage* got = XGetSubImage(dpy_, root_, r.x, r.y, unsigned(r.w), unsigned(r.h), AllPlanes, ZPixmap, plainImg_, 0, 0);
  if (!got || trap_->Code() != 0 || lost_) {
    trap_->Reset();
    return Unavailable("XGetImage failed");
  }
  return finish(plainImg_, damageKnown);
}

// Each atom's name costs a round trip, so shapes are cached, including the default for a name that
// cannot be read. closeAll empties the cache because atoms belong to one server's lifetime.
std::string Impl::shapeFor(Atom a) {
  if (a == None) return "default";
  auto it = shapes_.find(a);
  if (it != shapes_.end()) return it->second;
  std::string shape = "default";
  if (char* name = XGetAtomName(dpy_, a)) {
    shape = CursorShapeForName(name);
    XFree(name);
  }
  shapes_.emplace(a, shape);
  return shape;
}

Cursor Impl::CursorState(const Display& d) {
  // Failures have no error path here; they show as a hidden pointer.
  Cursor hidden{0, 0, "default", false};
  if (!ensureOpen().has_value()) return hidden;
  drainEvents();
  if (lost_) {
    closeAll();
    return hidden;
  }
  Window rootRet = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // Returns False when the pointer is on another X screen, which makes the cursor invisible below.
  Bool same = XQueryPointer(dpy_, root_, &rootRet, &child, &rx, &ry, &wx, &wy, &mask);
  if (lost_) {
    closeAll();
    return hidden;
  }
  // Notices arrive only when the cursor changes, so the first shape after connecting has to be
  // asked for.
  if (!cursorKnown_ && hasFixes_) {
    if (XFixesCursorImage* ci = XFixesGetCursorImage(dpy_)) {
      cursorAtom_ = ci->atom;
      cursorKnown_ = true;
      XFree(ci);
    }
  }
  return Cursor{rx - d.x, ry - d.y, shapeFor(cursorKnown_ ? cursorAtom_ : None), same == True};
}

}  // namespace

std::unique_ptr<X11Capturer> NewX11Capturer(X11CaptureOptions opt) { return std::make_unique<Impl>(std::move(opt)); }

}  // namespace corvane::x11
