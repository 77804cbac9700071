// The gnome input backend: pointer, wheel and keys through the remote-desktop session.
//
// The pointer moves absolutely on the screen-cast stream of the monitor under it; keys go as keysyms
// (the compositor finds the key for each), so text needs no keyboard layout of ours. Every key and
// button still held is released when the injector goes.
//
// The injector lives as long as the process (one input thread serves every session), so it never
// keeps the compositor's session itself: it uses the one the capturer of a running session holds, and
// fails with kUnavailable while there is none. When that session ends the compositor removes its
// devices, which lets go of whatever they still held.
#include <algorithm>
#include <map>
#include <set>

#include "platform/gnome/gnome_backend.h"
#include "platform/gnome/mutter_session.h"
#include "platform/x11/input_text.h"
#include "platform/x11/vk_keysym.h"

namespace corvane::gnome {
namespace {

// evdev button codes (linux/input-event-codes.h).
constexpr int kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;

class GnomeInput final : public InputInjector {
 public:
  ~GnomeInput() override {
    std::shared_ptr<MutterSession> s = session_.lock();
    if (!s || !s->Alive()) return;
    for (const auto& [key, ks] : heldKeys_) (void)s->Keysym(ks, false);
    for (int b : heldButtons_) (void)s->PointerButton(b, false);
  }

  Status MouseMove(int x, int y) override {
    ASSIGN_OR_RETURN(auto s, session());
    return s->PointerMotion(x, y);
  }

  Status MouseButton(int button, bool down, int x, int y) override {
    static constexpr int kCodes[] = {kBtnLeft, kBtnMiddle, kBtnRight};
    if (button < 0 || button > 2) return Ok();
    ASSIGN_OR_RETURN(auto s, session());
    RETURN_IF_ERROR(s->PointerMotion(x, y));
    const int code = kCodes[button];
    RETURN_IF_ERROR(s->PointerButton(code, down));
    if (down) heldButtons_.insert(code);
    else heldButtons_.erase(code);
    return Ok();
  }

  Status MouseWheel(int dx, int dy) override {
    // Positive dy turns away from the user (up); the compositor's vertical steps count downwards.
    ASSIGN_OR_RETURN(auto s, session());
    if (dy != 0) {
      if (int n = wheelY_.Take(dy); n != 0) RETURN_IF_ERROR(s->PointerAxisDiscrete(0, -n));
    }
    if (dx != 0) {
      if (int n = wheelX_.Take(dx); n != 0) RETURN_IF_ERROR(s->PointerAxisDiscrete(1, n));
    }
    return Ok();
  }

  Status KeyEvent(uint16_t vk, bool ext, bool down) override {
    const std::pair<uint16_t, bool> id{vk, ext};
    ASSIGN_OR_RETURN(auto s, session());
    if (!down) {
      // Release what was pressed for this key.
      auto it = heldKeys_.find(id);
      if (it == heldKeys_.end()) return Ok();
      const uint32_t ks = it->second;
      heldKeys_.erase(it);
      return s->Keysym(ks, false);
    }
    const uint32_t ks = x11::VkToKeysym(vk, ext);
    if (ks == 0) return Ok();
    RETURN_IF_ERROR(s->Keysym(ks, true));
    heldKeys_[id] = ks;
    return Ok();
  }

  Status TypeText(std::string_view text) override {
    ASSIGN_OR_RETURN(auto s, session());
    for (uint32_t ks : x11::TextKeysyms(text)) {
      RETURN_IF_ERROR(s->Keysym(ks, true));
      RETURN_IF_ERROR(s->Keysym(ks, false));
    }
    return Ok();
  }

 private:
  // The running session; what a previous session held is gone with its devices.
  Result<std::shared_ptr<MutterSession>> session() {
    std::shared_ptr<MutterSession> s = session_.lock();
    if (!s || !s->Alive()) {
      ASSIGN_OR_RETURN(s, MutterSession::Current());
      session_ = s;
      heldKeys_.clear();
      heldButtons_.clear();
    }
    return s;
  }

  std::weak_ptr<MutterSession> session_;
  std::map<std::pair<uint16_t, bool>, uint32_t> heldKeys_;
  std::set<int> heldButtons_;
  x11::WheelAxis wheelX_, wheelY_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> NewGnomeInputInjector() {
  return std::unique_ptr<InputInjector>(std::make_unique<GnomeInput>());
}

}  // namespace corvane::gnome
