// Windows capture: desktop duplication first, GDI BitBlt when it cannot be had; the pointer from
// GetCursorInfo.
#include "platform/windows/capture_windows.h"

#include <algorithm>
#include <optional>

#include "core/log.h"
#include "platform/windows/win_util.h"

namespace corvane::win {
namespace {

// The screen through GDI: BitBlt from the screen's device context into a DIB section that is reused
// while the size stays the same. Its pixels are B, G, R, x bytes, rows top to bottom.
class GdiCapture {
 public:
  ~GdiCapture() { Release(); }

  Result<ImageView> Capture(const Display& d) {
    const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (vw > 0 && vh > 0 && (d.x < vx || d.y < vy || d.x + d.w > vx + vw || d.y + d.h > vy + vh)) {
      return InvalidArgument("display outside the screen");
    }
    HDC screen = GetDC(nullptr);
    if (!screen) {
      AttachInputDesktop();
      return Unavailable("GetDC failed");
    }
    Status st = ensure(screen, d.w, d.h);
    if (st.has_value() && !BitBlt(memDC_, 0, 0, d.w, d.h, screen, d.x, d.y, SRCCOPY)) {
      AttachInputDesktop();
      st = Unavailable("BitBlt failed");
    }
    ReleaseDC(nullptr, screen);
    RETURN_IF_ERROR(st);
    GdiFlush();  // the DIB section's memory is complete only once GDI's batch has run
    return ImageView{d.w, d.h, PixelFormat::kBGRX, static_cast<const uint8_t*>(bits_)};
  }

  void Release() {
    if (memDC_) {
      if (old_) SelectObject(memDC_, old_);
      DeleteDC(memDC_);
    }
    if (bmp_) DeleteObject(bmp_);
    memDC_ = nullptr;
    bmp_ = nullptr;
    old_ = nullptr;
    bits_ = nullptr;
    w_ = h_ = 0;
  }

 private:
  Status ensure(HDC screen, int w, int h) {
    if (memDC_ && w == w_ && h == h_) return Ok();
    Release();
    memDC_ = CreateCompatibleDC(screen);
    if (!memDC_) return Unavailable("CreateCompatibleDC failed");
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // rows top to bottom
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    bmp_ = CreateDIBSection(memDC_, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!bmp_ || !bits_) {
      Release();
      return Unavailable("CreateDIBSection failed");
    }
    old_ = SelectObject(memDC_, bmp_);
    w_ = w;
    h_ = h;
    return Ok();
  }

  HDC memDC_ = nullptr;
  HBITMAP bmp_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
  int w_ = 0, h_ = 0;
};

class Impl final : public WindowsCapturer {
 public:
  explicit Impl(WindowsCaptureOptions opt) : opt_(std::move(opt)) {}
  ~Impl() override { Close(); }

  Result<Captured> Capture(const Display& d) override;
  std::string Name() const override { return usingDxgi_ ? "DXGI" : "GDI"; }
  Cursor CursorState(const Display& d) override;
  void Close() override;
  bool WaitForChange(std::chrono::steady_clock::time_point until) override;
  // Duplication tells changes once it delivered a frame; GDI cannot.
  bool TellsChanges() const override { return dup_ && have_; }
  int DuplicationAttempts() const override { return attempts_; }

 private:
  Status openDup(const PixelRect& r);
  void releaseDup();
  void dxgiFailed(const Error& e);
  // A new duplication frame (acquired already) into img_; false when it failed (then GDI serves).
  std::optional<Result<Captured>> takeFrame(const DupFrame& f);
  ImageView imgView() const { return {dupFor_.w, dupFor_.h, PixelFormat::kBGRX, img_.data()}; }

  WindowsCaptureOptions opt_;
  std::unique_ptr<DuplicationSource> source_;
  std::unique_ptr<Duplication> dup_;
  PixelRect dupFor_;
  std::vector<uint8_t> img_;  // the duplication's picture, B, G, R, x
  bool have_ = false;         // img_ holds a complete frame of dup_
  bool held_ = false;         // WaitForChange acquired a frame that the next capture takes
  DupFrame heldFrame_;
  bool usingDxgi_ = false;
  RetryGate gate_;
  int attempts_ = 0;
  std::vector<PixelRect> damage_;
  GdiCapture gdi_;
  bool captured_ = false;  // a capture returned a picture since construction or Close
};

Status Impl::openDup(const PixelRect& r) {
  attempts_++;
  if (!source_) source_ = opt_.newSource ? opt_.newSource() : NewDxgiSource();
  ASSIGN_OR_RETURN(std::unique_ptr<Duplication> dup, source_->Open(r));
  if (!(dup->DesktopRect() == r)) return Unavailable("no DXGI output matches display");
  dup_ = std::move(dup);
  dupFor_ = r;
  img_.assign(size_t(r.w) * size_t(r.h) * 4, 0);
  have_ = false;
  held_ = false;
  return Ok();
}

void Impl::releaseDup() {
  if (dup_ && held_) dup_->Release();
  dup_.reset();
  have_ = false;
  held_ = false;
}

void Impl::dxgiFailed(const Error& e) {
  releaseDup();
  usingDxgi_ = false;
  if (gate_.Failed(opt_.now())) Logf("DXGI capture unavailable (%s); using GDI", e.text().c_str());
}

std::optional<Result<Captured>> Impl::takeFrame(const DupFrame& f) {
  if (!f.pictureChanged && have_) {
    dup_->Release();
    usingDxgi_ = true;
    gate_.Succeeded();
    return Captured{imgView(), true, false, {}};
  }
  // The changed parts are worth knowing only when img_ holds the previous frame; else all is copied.
  bool partial = have_;
  damage_.clear();
  if (partial) {
    std::vector<PixelRect> changes;
    if (dup_->Changes(&changes).has_value()) {
      for (const PixelRect& c : changes) {
        const int x0 = std::max(0, c.x), y0 = std::max(0, c.y);
        const int x1 = std::min(dupFor_.w, c.x + c.w), y1 = std::min(dupFor_.h, c.y + c.h);
        if (x0 < x1 && y0 < y1) damage_.push_back({x0, y0, x1 - x0, y1 - y0});
      }
      if (damage_.empty()) {
        dup_->Release();
        usingDxgi_ = true;
        gate_.Succeeded();
        return Captured{imgView(), true, false, {}};
      }
    } else {
      partial = false;
    }
  }
  Status st = dup_->Copy(img_.data(), partial ? std::span<const PixelRect>(damage_) : std::span<const PixelRect>());
  dup_->Release();
  if (!st.has_value()) {
    dxgiFailed(st.error());
    return std::nullopt;
  }
  have_ = true;
  usingDxgi_ = true;
  gate_.Succeeded();
  if (!partial) damage_.clear();
  return Captured{imgView(), false, partial, damage_};
}

Result<Captured> Impl::Capture(const Display& d) {
  if (d.w <= 0 || d.h <= 0) return InvalidArgument("invalid display");
  EnsureDpiAware();
  const PixelRect r{d.x, d.y, d.w, d.h};
  if (dup_ && !(dupFor_ == r)) releaseDup();  // another display
  if (!dup_ && gate_.MayTry(opt_.now())) {
    Status st = openDup(r);
    if (!st.has_value()) dxgiFailed(st.error());
  }
  if (dup_) {
    Result<DupFrame> f = held_ ? Result<DupFrame>(heldFrame_) : dup_->Acquire(opt_.frameWait);
    held_ = false;
    if (f.has_value()) {
      if (auto got = takeFrame(*f)) {
        captured_ = true;
        return *got;
      }
    } else if (f.error().is(ErrCode::kDeadlineExceeded)) {
      if (have_) return Captured{imgView(), true, false, {}};
      // No first frame yet: GDI serves this capture, and duplication stays open for the next.
    } else {
      dxgiFailed(f.error());
    }
  }
  ASSIGN_OR_RETURN(ImageView img, gdi_.Capture(d));
  captured_ = true;
  return Captured{img, false, false, {}};
}

bool Impl::WaitForChange(std::chrono::steady_clock::time_point until) {
  if (!captured_) return true;
  if (!dup_ || !have_) return Capturer::WaitForChange(until);
  if (held_) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    Result<DupFrame> f = dup_->Acquire(std::min(left, std::chrono::milliseconds(1000)));
    if (f.has_value()) {
      if (!f->pictureChanged) {
        dup_->Release();  // the pointer only: not a change of the picture
        continue;
      }
      held_ = true;
      heldFrame_ = *f;
      return true;
    }
    if (!f.error().is(ErrCode::kDeadlineExceeded)) {
      dxgiFailed(f.error());
      return true;  // the next capture falls back to GDI
    }
  }
}

Cursor Impl::CursorState(const Display& d) {
  EnsureDpiAware();
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci)) return Cursor{0, 0, "default", false};
  return Cursor{int(ci.ptScreenPos.x) - d.x, int(ci.ptScreenPos.y) - d.y, CursorShapeForHandle(ci.hCursor),
                (ci.flags & CURSOR_SHOWING) != 0};
}

void Impl::Close() {
  releaseDup();
  if (source_) source_->Close();
  source_.reset();
  gdi_.Release();
  usingDxgi_ = false;
  captured_ = false;
}

}  // namespace

std::unique_ptr<WindowsCapturer> NewWindowsCapturer(WindowsCaptureOptions opt) {
  return std::make_unique<Impl>(std::move(opt));
}

}  // namespace corvane::win
