/*
 * Translates one viewer's pointer, key and text messages into jobs for the input thread and waits
 * for each to finish. Button and key events also update the held tables, under the same lock that
 * queues their job, so the tables always match the queue order. releaseInputs empties those tables
 * into one job that lifts whatever they hold. Moves, wheel turns, combinations and text leave no
 * held state and go through inject without the lock.
 */
#include "input/session_input.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

namespace corvane {

namespace {

// Bits of a keysDown_ mask; 3 means both variants of one virtual key are down.
constexpr uint8_t kPlainBit = 1, kExtBit = 2;

uint8_t variantBit(bool ext) { return ext ? kExtBit : kPlainBit; }

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// A position on display d in virtual-desktop pixels, kept inside the display.
std::pair<int, int> onDisplay(int64_t x, int64_t y, const std::optional<DisplayArea>& d) {
  if (!d) return {clampInt(x), clampInt(y)};
  // An empty display maps to its origin, since std::clamp with an upper bound below the lower one
  // is undefined. With x = 1920 and w = 1280, a viewer x of 2000 becomes 1279, then 3199 on the
  // desktop.
  const int64_t px = d->w > 0 ? std::clamp<int64_t>(x, 0, d->w - 1) : 0;
  const int64_t py = d->h > 0 ? std::clamp<int64_t>(y, 0, d->h - 1) : 0;
  return {clampInt(d->x + px), clampInt(d->y + py)};
}

// The generic, left and right codes all count, so either side's key can complete the Ctrl+Alt+Del
// test in sendCombo.
bool isCtrl(uint16_t vk) { return vk == 0x11 || vk == 0xA2 || vk == 0xA3; }
bool isAlt(uint16_t vk) { return vk == 0x12 || vk == 0xA4 || vk == 0xA5; }
constexpr uint16_t kVkDelete = 0x2E;

}  // namespace

SessionInput::SessionInput(std::shared_ptr<InputThread> thread, Options opts)
    : thread_(std::move(thread)), opts_(std::move(opts)) {}

// Jobs are built into named variables before a co_await
// (g++ 12 coroutine temporaries: see core/async.h).
Task<void> SessionInput::inject(InputThread::Job job) {
  // Errors are dropped on purpose: a refused event is lost, the next one tries again.
  (void)co_await thread_->Run(std::move(job));
}

Task<void> SessionInput::handleMouse(MouseInput m, std::optional<DisplayArea> d) {
  // Plain variables rather than a structured binding: clang 14 cannot capture bindings in lambdas.
  const std::pair<int, int> at = onDisplay(m.x, m.y, d);
  const int x = at.first, y = at.second;
  if (m.a == "move") {
    InputThread::Job job = [x, y](InputInjector& in) { return in.MouseMove(x, y); };
    co_await inject(std::move(job));
  } else if (m.a == "down" || m.a == "up") {
    // Checked while still 64 bits wide; narrowing first could turn a huge value into a valid
    // button.
    if (m.b < 0 || m.b > 2) co_return;
    const int b = static_cast<int>(m.b);
    const bool down = m.a == "down";
    // Fetched before the lock is taken: no co_await may happen under inMu_, because the coroutine
    // could resume on another thread, and a mutex must be unlocked by the thread that locked it.
    const Executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<InputThread::Ticket> t;
    {
      // Recording and queueing under one lock keeps a concurrent releaseInputs either wholly before
      // or wholly after this event.
      std::lock_guard<std::mutex> lock(inMu_);
      btnDown_[b] = down;
      t = thread_->Enqueue(ex, [b, down, x, y](InputInjector& in) { return in.MouseButton(b, down, x, y); });
    }
    (void)co_await InputThread::Wait(std::move(t));
  } else if (m.a == "wheel") {
    const int dx = clampInt(m.dx), dy = clampInt(m.dy);
    InputThread::Job job = [dx, dy](InputInjector& in) { return in.MouseWheel(dx, dy); };
    co_await inject(std::move(job));
  }
}

Task<void> SessionInput::handleKey(std::string code, int64_t kc, bool down) {
  const std::optional<VkDef> key = vkFromCode(code, kc);
  if (!key) co_return;
  const uint16_t vk = key->vk;
  const bool ext = key->ext;
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<InputThread::Ticket> t;
  {
    std::lock_guard<std::mutex> lock(inMu_);
    bool alsoOther = false;  // the other variant of vk is held too and goes up with this release
    if (down) {
      // Auto-repeat sets the same bit again, so a repeated press needs only one release.
      keysDown_[vk] |= variantBit(ext);
    } else if (auto it = keysDown_.find(vk); it != keysDown_.end()) {
      // If Enter and NumpadEnter are both held the mask is 3; releasing Enter finds bit 2 set, and
      // the job lifts the extended variant too. A release of a key not in the table is still
      // injected.
      alsoOther = (it->second & variantBit(!ext)) != 0;
      keysDown_.erase(it);
    }
    t = thread_->Enqueue(ex, [vk, ext, down, alsoOther](InputInjector& in) {
      Status st = in.KeyEvent(vk, ext, down);
      if (alsoOther) (void)in.KeyEvent(vk, !ext, false);
      return st;
    });
  }
  (void)co_await InputThread::Wait(std::move(t));
}

Task<void> SessionInput::sendCombo(std::vector<std::string> names) {
  // Counts the names as sent, before unknown ones are dropped.
  if (names.size() > kMaxComboKeys) co_return;
  std::vector<VkDef> keys;
  bool ctrl = false, alt = false, del = false;
  for (const auto& name : names) {
    const std::optional<VkDef> key = vkFromCode(name, 0);
    if (!key) continue;
    keys.push_back(*key);
    ctrl = ctrl || isCtrl(key->vk);
    alt = alt || isAlt(key->vk);
    del = del || key->vk == kVkDelete;
  }
  if (keys.empty()) co_return;
  std::function<Status()> sas;
  // With exactly three mapped keys, all three flags can be set only by one key of each kind.
  // Otherwise sas stays empty and the job goes straight to the key events.
  if (keys.size() == 3 && ctrl && alt && del) sas = opts_.requestSAS;
  InputThread::Job job = [keys = std::move(keys), sas = std::move(sas)](InputInjector& in) -> Status {
    if (sas && sas().has_value()) return Ok();
    // A failed press does not stop the loop, so the releases below are still attempted for every
    // key. Three keys occupy the input thread for about 3 * 20 + 3 * 10 = 90 ms, and jobs queued
    // meanwhile wait.
    for (const VkDef& k : keys) {
      (void)in.KeyEvent(k.vk, k.ext, true);
      std::this_thread::sleep_for(kComboPressWait);
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      (void)in.KeyEvent(it->vk, it->ext, false);
      std::this_thread::sleep_for(kComboReleaseWait);
    }
    return Ok();
  };
  co_await inject(std::move(job));
}

Task<void> SessionInput::typeText(std::string text) {
  if (text.empty() || text.size() > kMaxTextBytes) co_return;
  InputThread::Job job = [text = std::move(text)](InputInjector& in) { return in.TypeText(text); };
  co_await inject(std::move(job));
}

Task<void> SessionInput::releaseInputs(std::optional<DisplayArea> d) {
  const int cx = d ? d->x + d->w / 2 : 0;
  const int cy = d ? d->y + d->h / 2 : 0;
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<InputThread::Ticket> t;
  {
    std::lock_guard<std::mutex> lock(inMu_);
    // btnDown_ keeps entries for released buttons, so only those still marked down are collected.
    std::vector<int> held;
    for (const auto& [b, down] : btnDown_) {
      if (down) held.push_back(b);
    }
    if (keysDown_.empty() && held.empty()) {
      btnDown_.clear();
      co_return;
    }
    // One job carries all the releases, so no other job can run between them. Their errors are
    // ignored and the tables are emptied regardless, so a failed release is not repeated by the
    // next call.
    t = thread_->Enqueue(ex, [keys = std::move(keysDown_), held = std::move(held), cx, cy](InputInjector& in) {
      for (const auto& [vk, variants] : keys) {
        if (variants & kPlainBit) (void)in.KeyEvent(vk, false, false);
        if (variants & kExtBit) (void)in.KeyEvent(vk, true, false);
      }
      for (int b : held) (void)in.MouseButton(b, false, cx, cy);
      return Ok();
    });
    // A moved-from map is valid but its contents are unspecified; clearing makes it surely empty
    // before the lock is released.
    keysDown_.clear();
    btnDown_.clear();
  }
  (void)co_await InputThread::Wait(std::move(t));
}

}  // namespace corvane
