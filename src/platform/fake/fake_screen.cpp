#include "platform/fake/fake_screen.h"

#include <algorithm>
#include <cstring>

namespace corvane::fake {

namespace {

// The smallest rectangle holding every pixel that differs between two pictures of the same size.
std::optional<PixelRect> changedBox(const Image& a, const Image& b) {
  // The box starts inside out, so the first differing pixel sets all four edges and x1 stays -1
  // when nothing differs. Differences at (2, 5) and (6, 3) give the rectangle {2, 3, 5, 3}.
  int x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
  // Compares whole 32-bit pixels, so both pictures need four bytes per pixel and no row padding; a
  // change in the fourth byte counts too.
  const uint32_t* pa = reinterpret_cast<const uint32_t*>(a.pixels.data());
  const uint32_t* pb = reinterpret_cast<const uint32_t*>(b.pixels.data());
  for (int y = 0; y < a.height; y++) {
    for (int x = 0; x < a.width; x++) {
      const size_t i = size_t(y) * size_t(a.width) + size_t(x);
      if (pa[i] == pb[i]) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x);
      y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return std::nullopt;
  return PixelRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

}  // namespace

class FakeCapturer final : public Capturer {
 public:
  explicit FakeCapturer(std::shared_ptr<FakeScreen> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> lock(s_->mu_);
    s_->live_++;
  }
  ~FakeCapturer() override {
    std::lock_guard<std::mutex> lock(s_->mu_);
    s_->live_--;
  }

  Result<Captured> Capture(const Display& d) override {
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> lock(s_->mu_);
      hook = s_->onCapture_;
    }
    if (hook) hook(d.index);
    std::lock_guard<std::mutex> lock(s_->mu_);
    s_->captures_++;
    s_->captureTimes_.push_back(std::chrono::steady_clock::now());
    s_->cv_.notify_all();
    if (d.w <= 0 || d.h <= 0) return InvalidArgument("invalid display");
    if (s_->failure_ && s_->failuresLeft_ != 0) {
      if (s_->failuresLeft_ > 0) s_->failuresLeft_--;
      name_ = "X11";
      return *s_->failure_;
    }
    name_ = s_->name_;
    if (d.index < 0 || size_t(d.index) >= s_->pictures_.size() || !s_->pictures_[d.index]) {
      return NotFound("no picture for display " + std::to_string(d.index));
    }
    auto& slot = *s_->pictures_[d.index];
    if (s_->changesEveryCapture_ && slot.img.width > 0 && slot.img.height > 0) {
      slot.img.pixels[0] = uint8_t(s_->captures_);
      slot.img.pixels[1] = uint8_t(s_->captures_ >> 8);
      slot.gen = s_->nextGen_++;
    }
    if (s_->reportsUnchanged_ && have_ && lastIndex_ == d.index && lastGen_ == slot.gen) {
      genAtCapture_ = s_->nextGen_;
      return Captured{current_.view(), true, false, {}};
    }
    const bool damageKnown = s_->reportsDamage_ && have_ && lastIndex_ == d.index &&
                             current_.width == slot.img.width && current_.height == slot.img.height &&
                             current_.format == slot.img.format;
    damage_.clear();
    if (damageKnown) {
      if (auto box = changedBox(current_, slot.img)) damage_.push_back(*box);
    }
    current_ = slot.img;
    have_ = true;
    lastIndex_ = d.index;
    lastGen_ = slot.gen;
    genAtCapture_ = s_->nextGen_;
    return Captured{current_.view(), false, damageKnown, damage_};
  }

  std::string Name() const override { return name_; }

  Cursor CursorState(const Display& d) override {
    std::lock_guard<std::mutex> lock(s_->mu_);
    Cursor c = s_->pointer_;
    // Goes negative when the pointer is left of the display: x = 100 on a display at 1920 gives
    // -1820.
    c.x -= d.x;
    c.y -= d.y;
    return c;
  }

  // The capturer stays usable and still counts as live; its next successful capture is a full
  // picture with unknown damage.
  void Close() override {
    std::lock_guard<std::mutex> lock(s_->mu_);
    s_->closes_++;
    have_ = false;
    current_ = {};
  }

  // Like the damage-tracking backend: any picture set since the previous capture (of any display)
  // counts as a possible change; so does an animating screen and a scripted failure.
  bool TellsChanges() const override { return true; }
  bool WaitForChange(std::chrono::steady_clock::time_point until) override {
    std::unique_lock<std::mutex> lock(s_->mu_);
    return s_->cv_.wait_until(lock, until, [&] {
      return !have_ || s_->changesEveryCapture_ || (s_->failure_ && s_->failuresLeft_ != 0) ||
             s_->nextGen_ != genAtCapture_;
    });
  }

 private:
  std::shared_ptr<FakeScreen> s_;
  Image current_;
  std::vector<PixelRect> damage_;
  bool have_ = false;
  int lastIndex_ = -1;
  uint64_t lastGen_ = 0;
  uint64_t genAtCapture_ = 0;  // the screen's next generation when this capturer last captured
  std::string name_ = "X11";
};

void FakeScreen::SetPicture(int displayIndex, Image img) {
  std::lock_guard<std::mutex> lock(mu_);
  if (size_t(displayIndex) >= pictures_.size()) pictures_.resize(size_t(displayIndex) + 1);
  pictures_[displayIndex] = Slot{std::move(img), nextGen_++};
  cv_.notify_all();
}

void FakeScreen::FailCaptures(Error e, int n) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = std::move(e);
  failuresLeft_ = n;
  cv_.notify_all();
}

void FakeScreen::ClearFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  failure_.reset();
  failuresLeft_ = 0;
}

void FakeScreen::SetPointer(int x, int y, std::string shape, bool visible) {
  std::lock_guard<std::mutex> lock(mu_);
  pointer_ = Cursor{x, y, std::move(shape), visible};
}

void FakeScreen::SetName(std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  name_ = std::move(name);
}

void FakeScreen::SetReportsUnchanged(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  reportsUnchanged_ = on;
}

void FakeScreen::SetReportsDamage(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  reportsDamage_ = on;
}

void FakeScreen::SetChangesEveryCapture(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  changesEveryCapture_ = on;
  cv_.notify_all();
}

void FakeScreen::SetOnCapture(std::function<void(int)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onCapture_ = std::move(fn);
}

int FakeScreen::Captures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return captures_;
}

std::vector<std::chrono::steady_clock::time_point> FakeScreen::CaptureTimes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return captureTimes_;
}

int FakeScreen::Closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_;
}

int FakeScreen::Live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

bool FakeScreen::WaitCaptures(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count runs from the screen's creation, so waiting for one more capture means passing
  // Captures() + 1.
  return cv_.wait_for(lock, timeout, [&] { return captures_ >= n; });
}

std::unique_ptr<Capturer> FakeScreen::NewCapturer() { return std::make_unique<FakeCapturer>(shared_from_this()); }

}  // namespace corvane::fake
