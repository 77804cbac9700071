// X11 input backend: XTest events on the root window of the default screen.
//
// Keys are found through our own copy of the core keyboard mapping, re-read whenever the server
// announces a mapping change. Characters without a key on the current layout are typed through spare
// keycodes (keycodes that carry no keysym when the connection opens): such a keycode is given the
// character's keysym, pressed and released, and given back its empty mapping once the text is typed.
// After the pause that lets clients take in such a change, the new mapping is written once more, so
// that a client which started using XKB while the first change was under way (it read the keymap
// before the change but asked for map notifications only after it, and so was never told) gets a
// notice before the first key on the spare keycode arrives.
// Every request is followed by XSync, so a refusal by the server comes back as the event's error.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro for int; from here on Status is ours.
#undef Status

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/strings.h"
#include "platform/input.h"
#include "platform/x11/input_text.h"
#include "platform/x11/vk_keysym.h"
#include "platform/x11/x11_errors.h"

namespace corvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

// X button numbers: 1 left, 2 middle, 3 right; 4/5 wheel up/down; 6/7 wheel left/right.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

int clampCoord(int v) { return std::clamp(v, -32768, 32767); }  // protocol coordinates are 16-bit

class X11Input final : public InputInjector {
 public:
  X11Input(::Display* dpy, const X11InputOptions& opts)
      : dpy_(dpy), settle_(opts.settle), trap_(std::make_unique<x11::XErrorTrap>(dpy)) {
    x11::KeepProcessOnIOError(dpy_, &lost_);
    XTestGrabControl(dpy_, True);  // our events pass even while another client grabs the server
    XDisplayKeycodes(dpy_, &minKc_, &maxKc_);
    loadMapping();
    findSpares();
  }

  ~X11Input() override {
    if (!lost_) {
      for (const auto& [key, kc] : heldKeys_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
      heldKeys_.clear();
      for (unsigned b : heldButtons_) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
      heldButtons_.clear();
      for (auto& s : spares_) s.held = false;
      (void)restoreSpares();
      XSync(dpy_, False);
    }
    trap_.reset();
    x11::ForgetConnection(dpy_);
    XCloseDisplay(dpy_);
  }

  Status MouseMove(int x, int y) override {
    RETURN_IF_ERROR(usable());
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), clampCoord(x), clampCoord(y), CurrentTime);
    return sync("pointer motion");
  }

  Status MouseButton(int button, bool down, int x, int y) override {
    if (button < 0 || button > 2) return Ok();
    RETURN_IF_ERROR(usable());
    const unsigned xb = static_cast<unsigned>(button) + 1;
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), clampCoord(x), clampCoord(y), CurrentTime);
    XTestFakeButtonEvent(dpy_, xb, down ? True : False, CurrentTime);
    if (down) {
      if (std::find(heldButtons_.begin(), heldButtons_.end(), xb) == heldButtons_.end()) heldButtons_.push_back(xb);
    } else {
      std::erase(heldButtons_, xb);
    }
    return sync("pointer button");
  }

  Status MouseWheel(int dx, int dy) override {
    RETURN_IF_ERROR(usable());
    if (dy != 0) RETURN_IF_ERROR(clicks(wheelY_.Take(dy), kWheelUp, kWheelDown));
    if (dx != 0) RETURN_IF_ERROR(clicks(wheelX_.Take(dx), kWheelRight, kWheelLeft));
    return Ok();
  }

  Status KeyEvent(uint16_t vk, bool ext, bool down) override {
    RETURN_IF_ERROR(usable());
    const std::pair<uint16_t, bool> id{vk, ext};
    const uint32_t ks = x11::VkToKeysym(vk, ext);
    if (!down) {
      // Release the keycode that was pressed for this key, even when the mapping changed meanwhile.
      std::optional<KeyCode> kc;
      if (auto it = heldKeys_.find(id); it != heldKeys_.end()) {
        kc = it->second;
        heldKeys_.erase(it);
      } else if (ks != 0) {
        kc = findKeycode(ks);
      }
      if (!kc) return Ok();
      XTestFakeKeyEvent(dpy_, *kc, False, CurrentTime);
      Spare* spare = spareOf(*kc);
      if (spare) {
        spare->held = false;
        spare->lastUsed = SteadyClock::now();
      }
      RETURN_IF_ERROR(sync("key release"));
      if (spare) return restoreSpares();
      return Ok();
    }
    if (ks == 0) return InvalidArgument(StrFormat("virtual key %d has no X keysym", vk));
    KeyCode kc;
    if (auto it = heldKeys_.find(id); it != heldKeys_.end()) {
      kc = it->second;  // a repeated press of a key already down
    } else if (auto found = findKeycode(ks)) {
      kc = *found;
    } else {
      std::vector<Spare*> remapped;
      ASSIGN_OR_RETURN(Spare * spare, borrowSpare(ks, {}, &remapped));
      RETURN_IF_ERROR(settleAndAnnounce(remapped));  // see TypeText
      kc = spare->code;
    }
    if (Spare* spare = spareOf(kc)) {
      spare->held = true;
      spare->lastUsed = SteadyClock::now();
    }
    heldKeys_[id] = kc;
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    return sync("key press");
  }

  Status TypeText(std::string_view text) override {
    RETURN_IF_ERROR(usable());
    const std::vector<uint32_t> syms = x11::TextKeysyms(text);
    if (syms.empty()) return Ok();
    loadMapping();
    // With Shift or Caps Lock in effect, or another layout group active, the keys of the layout would
    // give other characters; then every character goes through a spare keycode, whose keysym is the
    // same at every level and in every group.
    XkbStateRec state{};
    const bool plainState = XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success &&
                            (state.mods & (ShiftMask | LockMask)) == 0 && state.group == 0;
    const std::optional<KeyCode> shiftKc = findKeycode(XK_Shift_L);
    auto layoutKey = [&](uint32_t ks) -> std::optional<KeyPos> {
      if (!plainState) return std::nullopt;
      auto it = typable_.find(x11::CanonicalKeysym(ks));
      if (it == typable_.end() || spareOf(it->second.code) || (it->second.level == 1 && !shiftKc)) return std::nullopt;
      return it->second;
    };
    Status st = Ok();
    size_t i = 0;
    while (i < syms.size() && st.has_value()) {
      // Give spare keycodes to the characters ahead that need one, as far as the spares reach. Clients
      // then get time to take in the new mapping before the first of those keys arrives: one that
      // reads the mapping while it is still changing may keep a stale copy (see settleAndAnnounce).
      std::set<uint32_t> needed;
      std::vector<Spare*> remapped;
      size_t end = i;
      for (; end < syms.size(); ++end) {
        const uint32_t ks = syms[end];
        if (layoutKey(ks) || needed.count(ks)) continue;
        auto spare = borrowSpare(ks, needed, &remapped);
        if (!spare.has_value()) {
          if (end == i) st = spare.error();  // not even the next character can be typed
          break;
        }
        needed.insert(ks);
      }
      if (!st.has_value()) break;
      st = settleAndAnnounce(remapped);
      if (!st.has_value()) break;
      for (; i < end && st.has_value(); ++i) {
        if (auto pos = layoutKey(syms[i])) {
          st = pos->level == 0 ? tap(pos->code) : shiftedTap(pos->code, *shiftKc);
        } else if (Spare* spare = spareWith(syms[i])) {
          st = tap(spare->code);
          spare->lastUsed = SteadyClock::now();
        } else {
          st = Internal(StrFormat("keysym 0x%x lost its spare keycode", syms[i]));
        }
      }
    }
    Status restored = restoreSpares();
    if (!st.has_value()) return st;
    return restored;
  }

 private:
  struct KeyPos {
    KeyCode code;
    int level;  // 0 plain, 1 with Shift
  };
  struct Spare {
    KeyCode code;
    std::vector<KeySym> original;  // its mapping before we borrowed it
    uint32_t ks = 0;               // keysym we gave it, 0 when not borrowed
    bool held = false;
    bool gone = false;             // someone else mapped it meanwhile: no longer ours to use
    SteadyClock::time_point lastUsed{};
  };

  Status usable() const {
    if (lost_) return Unavailable("X server connection lost");
    return Ok();
  }

  // Waits until the server has handled every request so far and reports its first refusal.
  Status sync(const char* what) {
    const int code = trap_->Sync();
    if (lost_) return Unavailable("X server connection lost");
    drainEvents();
    if (code != 0) {
      trap_->Reset();
      char buf[128] = {};
      XGetErrorText(dpy_, code, buf, sizeof buf);
      return Error(ErrCode::kFailedPrecondition, StrFormat("X server refused %s: %s", what, buf));
    }
    return Ok();
  }

  // Events reach this connection only unasked (MappingNotify); read them so they do not pile up, and
  // follow keyboard mapping changes.
  void drainEvents() {
    bool reload = false;
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request == MappingKeyboard) reload = true;
      }
    }
    if (reload) {
      loadMapping();
      refreshSpares();
    }
  }

  Status clicks(int notches, unsigned positive, unsigned negative) {
    if (notches == 0) return Ok();
    const unsigned button = notches > 0 ? positive : negative;
    for (int i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
    return sync("wheel");
  }

  KeySym symAt(int kc, int col) const {
    if (kc < minKc_ || kc > maxKc_ || col >= perKc_) return NoSymbol;
    return map_[static_cast<size_t>(kc - minKc_) * perKc_ + col];
  }

  void loadMapping() {
    const int count = maxKc_ - minKc_ + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc_), count, &per);
    map_.clear();
    perKc_ = 0;
    typable_.clear();
    if (!syms) return;
    perKc_ = per;
    map_.assign(syms, syms + static_cast<size_t>(count) * per);
    XFree(syms);
    // What each key types without and with Shift. A key whose second keysym is empty types the
    // upper-case form of its first one with Shift (the core protocol's rule).
    for (int level = 0; level < 2; ++level) {
      for (int kc = minKc_; kc <= maxKc_; ++kc) {
        KeySym ks = symAt(kc, level);
        if (level == 1 && ks == NoSymbol) {
          KeySym lower = NoSymbol, upper = NoSymbol;
          XConvertCase(symAt(kc, 0), &lower, &upper);
          if (upper != lower) ks = upper;
        }
        if (ks == NoSymbol) continue;
        typable_.emplace(x11::CanonicalKeysym(static_cast<uint32_t>(ks)),
                         KeyPos{static_cast<KeyCode>(kc), level});
      }
    }
  }

  // The lowest keycode carrying ks, on the first two levels before any other.
  std::optional<KeyCode> findKeycode(uint32_t ks) const {
    for (int pass = 0; pass < 2; ++pass) {
      for (int kc = minKc_; kc <= maxKc_; ++kc) {
        const int from = pass == 0 ? 0 : 2, to = pass == 0 ? std::min(2, perKc_) : perKc_;
        for (int col = from; col < to; ++col) {
          if (symAt(kc, col) == ks) return static_cast<KeyCode>(kc);
        }
      }
    }
    return std::nullopt;
  }

  bool emptyKey(int kc) const {
    for (int col = 0; col < perKc_; ++col) {
      if (symAt(kc, col) != NoSymbol) return false;
    }
    return true;
  }

  // Keycodes with no keysym that no modifier uses.
  void findSpares() {
    std::vector<bool> modifier(256, false);
    if (XModifierKeymap* mods = XGetModifierMapping(dpy_)) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i) modifier[mods->modifiermap[i]] = true;
      XFreeModifiermap(mods);
    }
    spares_.clear();
    for (int kc = minKc_; kc <= maxKc_; ++kc) {
      if (!modifier[kc] && emptyKey(kc)) {
        spares_.push_back(Spare{static_cast<KeyCode>(kc), std::vector<KeySym>(perKc_, NoSymbol)});
      }
    }
  }

  // After a mapping change: a spare that no longer holds what we last gave it (its keysym, or its
  // original mapping) was taken by someone else and is left alone from now on. Our own changes are
  // recorded in the spare before they are sent, so they never look foreign.
  void refreshSpares() {
    for (auto& s : spares_) {
      if (s.gone) continue;
      s.gone = s.ks == 0 ? !emptyKey(s.code) : symAt(s.code, 0) != s.ks;
    }
  }

  Spare* spareOf(KeyCode kc) {
    for (auto& s : spares_) {
      if (s.code == kc && s.ks != 0 && !s.gone) return &s;
    }
    return nullptr;
  }

  // Maps spare s to ks (0: back to its original mapping).
  Status mapSpare(Spare& s, uint32_t ks) {
    std::vector<KeySym> syms = ks == 0 ? s.original : std::vector<KeySym>(perKc_, ks);
    const uint32_t before = s.ks;
    s.ks = ks;
    std::copy(syms.begin(), syms.end(), map_.begin() + static_cast<ptrdiff_t>(s.code - minKc_) * perKc_);
    XChangeKeyboardMapping(dpy_, s.code, perKc_, syms.data(), 1);
    Status st = sync("keyboard mapping change");
    if (!st.has_value() && !lost_) s.ks = before;  // refused: the old mapping stands
    return st;
  }

  void waitSettled(SteadyClock::time_point lastUsed) {
    const auto until = lastUsed + settle_;
    if (SteadyClock::now() < until) std::this_thread::sleep_until(until);
  }

  Spare* spareWith(uint32_t ks) {
    for (auto& s : spares_) {
      if (!s.gone && s.ks == ks) return &s;
    }
    return nullptr;
  }

  // A spare keycode that types ks: one that already does, else a free one, else the one unused for the
  // longest time (once clients have had time to read its old keysym). Spares held down or typing a
  // keysym in keep are not taken. Adds the spare to *remapped when its mapping had to change.
  Result<Spare*> borrowSpare(uint32_t ks, const std::set<uint32_t>& keep, std::vector<Spare*>* remapped) {
    if (Spare* s = spareWith(ks)) return s;
    Spare* pick = nullptr;
    for (auto& s : spares_) {
      if (s.gone || s.held || (s.ks != 0 && keep.count(s.ks))) continue;
      if (!pick || (pick->ks != 0 && (s.ks == 0 || s.lastUsed < pick->lastUsed))) pick = &s;
    }
    if (!pick) return Error(ErrCode::kResourceExhausted, StrFormat("no spare keycode for keysym 0x%x", ks));
    if (pick->ks != 0) waitSettled(pick->lastUsed);
    RETURN_IF_ERROR(mapSpare(*pick, ks));
    if (std::find(remapped->begin(), remapped->end(), pick) == remapped->end()) remapped->push_back(pick);
    return pick;
  }

  // Waits the settle time after spares were remapped, then writes their mapping once more.
  //
  // Xlib (and any XKB client) reads the keymap and only afterwards asks for map notifications; the
  // server sends an XKB-aware client that has not asked yet neither XkbMapNotify nor core
  // MappingNotify. A client that does this while our change is under way (typically lazily, on the
  // first key event it translates, such as the viewer's Shift press just before the text) keeps the
  // old mapping and would see our key as NoSymbol. By the end of the settle time it listens, so the
  // repeated change reaches it, and it refreshes its copy before it handles the key that follows.
  Status settleAndAnnounce(const std::vector<Spare*>& remapped) {
    if (remapped.empty()) return Ok();
    std::this_thread::sleep_for(settle_);
    for (Spare* s : remapped) {
      if (s->gone || s->ks == 0) continue;
      std::vector<KeySym> syms(static_cast<size_t>(perKc_), s->ks);
      XChangeKeyboardMapping(dpy_, s->code, perKc_, syms.data(), 1);
    }
    return sync("keyboard mapping change");
  }

  // Gives every borrowed spare that is not held down its original mapping back.
  Status restoreSpares() {
    SteadyClock::time_point last{};
    bool any = false;
    for (const auto& s : spares_) {
      if (s.ks != 0 && !s.held && !s.gone) {
        any = true;
        last = std::max(last, s.lastUsed);
      }
    }
    if (!any) return Ok();
    waitSettled(last);
    Status first = Ok();
    for (auto& s : spares_) {
      if (s.ks == 0 || s.held || s.gone) continue;
      Status st = mapSpare(s, 0);
      if (!st.has_value() && first.has_value()) first = st;
      if (lost_) break;
    }
    return first;
  }

  Status tap(KeyCode kc) {
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    return sync("typing");
  }

  Status shiftedTap(KeyCode kc, KeyCode shift) {
    XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
    return sync("typing");
  }

  ::Display* dpy_;
  std::chrono::milliseconds settle_;
  std::unique_ptr<x11::XErrorTrap> trap_;  // protocol errors of this connection come back to sync()
  bool lost_ = false;                      // set by Xlib's I/O error path; the connection is dead
  int minKc_ = 8, maxKc_ = 255, perKc_ = 0;
  std::vector<KeySym> map_;                        // core mapping, perKc_ keysyms per keycode
  std::unordered_map<uint32_t, KeyPos> typable_;   // canonical keysym -> key and level
  std::vector<Spare> spares_;
  std::map<std::pair<uint16_t, bool>, KeyCode> heldKeys_;  // (vk, ext) -> keycode pressed for it
  std::vector<unsigned> heldButtons_;
  x11::WheelAxis wheelX_, wheelY_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> NewX11InputInjector(const X11InputOptions& opts) {
  ::Display* dpy = XOpenDisplay(opts.display.empty() ? nullptr : opts.display.c_str());
  if (!dpy) {
    const char* name = opts.display.empty() ? XDisplayName(nullptr) : opts.display.c_str();
    return Unavailable(StrFormat("cannot open X display \"%s\"", name ? name : ""));
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    XCloseDisplay(dpy);
    return Unavailable("X server has no XTEST extension");
  }
  return std::unique_ptr<InputInjector>(new X11Input(dpy, opts));
}


}  // namespace corvane
