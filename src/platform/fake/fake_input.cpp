/*
 * Records injected mouse, keyboard and text input instead of performing it. Each FakeInput method
 * builds one FakeInputEvent and passes it to FakeInputLog::Record, which stores it or returns the
 * scripted failure. The test reads the same log through copies taken under its mutex.
 */
#include "platform/fake/fake_input.h"

#include <thread>

#include "core/strings.h"

namespace corvane {

std::string FakeInputEvent::str() const {
  switch (kind) {
    case Kind::kMove: return StrFormat("move %d,%d", x, y);
    case Kind::kButton: return StrFormat("button %d %s %d,%d", button, down ? "down" : "up", x, y);
    case Kind::kWheel: return StrFormat("wheel %d,%d", dx, dy);
    // The code is padded to two hex digits, so 0x5 prints as "key 0x05 down".
    case Kind::kKey: return StrFormat("key 0x%02x%s %s", vk, ext ? " ext" : "", down ? "down" : "up");
    case Kind::kText: return "text " + text;
  }
  // Reached only when kind holds a value outside the enum.
  return "?";
}

std::ostream& operator<<(std::ostream& os, const FakeInputEvent& e) { return os << e.str(); }

std::vector<FakeInputEvent> FakeInputLog::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<std::string> FakeInputLog::Strings() const {
  std::vector<std::string> out;
  // Events() takes the lock and returns a copy, so formatting runs unlocked. Holding mu_ here as
  // well would deadlock, since the mutex is not recursive.
  for (const auto& e : Events()) out.push_back(e.str());
  return out;
}

void FakeInputLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the events go; a scripted failure and the last thread stay.
  events_.clear();
}

void FakeInputLog::FailWith(std::optional<Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = std::move(err);
}

std::optional<std::thread::id> FakeInputLog::LastThread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_;
}

Status FakeInputLog::Record(FakeInputEvent e) {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before the failure check, so LastThread() also reflects calls that failed.
  thread_ = std::this_thread::get_id();
  if (fail_) return *fail_;
  // Stamped under the lock, so the times never run backwards along the list.
  e.at = std::chrono::steady_clock::now();
  events_.push_back(std::move(e));
  return Ok();
}

namespace {

// Each method fills only the fields of its kind and leaves the others at their defaults.
class FakeInput final : public InputInjector {
 public:
  explicit FakeInput(std::shared_ptr<FakeInputLog> log) : log_(std::move(log)) {}

  Status MouseMove(int x, int y) override {
    FakeInputEvent e;
    e.kind = FakeInputEvent::Kind::kMove;
    e.x = x, e.y = y;
    return log_->Record(std::move(e));
  }
  Status MouseButton(int button, bool down, int x, int y) override {
    FakeInputEvent e;
    e.kind = FakeInputEvent::Kind::kButton;
    e.button = button, e.down = down, e.x = x, e.y = y;
    return log_->Record(std::move(e));
  }
  Status MouseWheel(int dx, int dy) override {
    FakeInputEvent e;
    e.kind = FakeInputEvent::Kind::kWheel;
    e.dx = dx, e.dy = dy;
    return log_->Record(std::move(e));
  }
  Status KeyEvent(uint16_t vk, bool ext, bool down) override {
    FakeInputEvent e;
    e.kind = FakeInputEvent::Kind::kKey;
    e.vk = vk, e.ext = ext, e.down = down;
    return log_->Record(std::move(e));
  }
  Status TypeText(std::string_view text) override {
    FakeInputEvent e;
    e.kind = FakeInputEvent::Kind::kText;
    // The event needs its own copy, since the viewed text may be gone when the test reads the log.
    e.text = std::string(text);
    return log_->Record(std::move(e));
  }

 private:
  std::shared_ptr<FakeInputLog> log_;
};

}  // namespace

std::unique_ptr<InputInjector> NewFakeInput(std::shared_ptr<FakeInputLog> log) {
  return std::make_unique<FakeInput>(std::move(log));
}

}  // namespace corvane
