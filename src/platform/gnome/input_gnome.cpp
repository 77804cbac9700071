// The gnome input backend: pointer, wheel and keys through the remote-desktop session.
//
// The pointer moves absolutely on the screen-cast stream of the monitor under it; keys go as keysyms
// (the compositor finds or makes the key for each), so text needs no keyboard layout of ours. Every
// key and button still held is released when the injector goes.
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
  explicit GnomeInput(std::shared_ptr<MutterSession> s) : session_(std::move(s)) {}

  ~GnomeInput() override {
    for (const auto& [key, ks] : heldKeys_) (void)session_->Keysym(ks, false);
    for (int b : heldButtons_) (void)session_->PointerButton(b, false);
  }

  Status MouseMove(int x, int y) override { return session_->PointerMotion(x, y); }

  Status MouseButton(int button, bool down, int x, int y) override {
    static constexpr int kCodes[] = {kBtnLeft, kBtnMiddle, kBtnRight};
    if (button < 0 || button > 2) return Ok();
    RETURN_IF_ERROR(session_->PointerMotion(x, y));
    const int code = kCodes[button];
    RETURN_IF_ERROR(session_->PointerButton(code, down));
    if (down) heldButtons_.insert(code);
    else heldButtons_.erase(code);
    return Ok();
  }

  Status MouseWheel(int dx, int dy) override {
    // Positive dy turns away from the user (up); the compositor's vertical steps count downwards.
    if (dy != 0) {
      if (int n = wheelY_.Take(dy); n != 0) RETURN_IF_ERROR(session_->PointerAxisDiscrete(0, -n));
    }
    if (dx != 0) {
      if (int n = wheelX_.Take(dx); n != 0) RETURN_IF_ERROR(session_->PointerAxisDiscrete(1, n));
    }
    return Ok();
  }

  Status KeyEvent(uint16_t vk, bool ext, bool down) override {
    const std::pair<uint16_t, bool> id{vk, ext};
    if (!down) {
      // Release what was pressed for this key.
      auto it = heldKeys_.find(id);
      if (it == heldKeys_.end()) return Ok();
      const uint32_t ks = it->second;
      heldKeys_.erase(it);
      return session_->Keysym(ks, false);
    }
    const uint32_t ks = x11::VkToKeysym(vk, ext);
    if (ks == 0) return Ok();
    RETURN_IF_ERROR(session_->Keysym(ks, true));
    heldKeys_[id] = ks;
    return Ok();
  }

  Status TypeText(std::string_view text) override {
    for (uint32_t ks : x11::TextKeysyms(text)) {
      RETURN_IF_ERROR(session_->Keysym(ks, true));
      RETURN_IF_ERROR(session_->Keysym(ks, false));
    }
    return Ok();
  }

 private:
  std::shared_ptr<MutterSession> session_;
  std::map<std::pair<uint16_t, bool>, uint32_t> heldKeys_;
  std::set<int> heldButtons_;
  x11::WheelAxis wheelX_, wheelY_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> NewGnomeInputInjector() {
  ASSIGN_OR_RETURN(auto s, MutterSession::Acquire());
  return std::unique_ptr<InputInjector>(std::make_unique<GnomeInput>(std::move(s)));
}

}  // namespace corvane::gnome
