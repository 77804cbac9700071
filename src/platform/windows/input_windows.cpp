// Windows input: SendInput records, one call per event; after a call that injects nothing the thread
// is moved to the input desktop and the call tried once more.
#include "platform/windows/input_windows.h"

#include <windows.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/strings.h"
#include "platform/input.h"
#include "platform/windows/win_util.h"

namespace corvane::win {

bool IsSendableKey(uint16_t vk) {
  if (vk == 0 || vk > 0xFE) return false;
  switch (vk) {
    case 0x01: case 0x02: case 0x04: case 0x05: case 0x06:  // mouse buttons
    case 0x07: case 0x0A: case 0x0B: case 0x0E: case 0x0F: case 0x5E: case 0xE0: case 0xE8:
    case 0xE7:  // VK_PACKET
      return false;
    default: break;
  }
  if (vk >= 0x3A && vk <= 0x40) return false;
  if (vk >= 0x88 && vk <= 0x8F) return false;
  if (vk >= 0x97 && vk <= 0x9F) return false;
  if (vk >= 0xB8 && vk <= 0xB9) return false;
  if (vk >= 0xC1 && vk <= 0xDA) return false;
  return true;
}

bool AlwaysExtended(uint16_t vk) {
  switch (vk) {
    case VK_RCONTROL: case VK_RMENU: case VK_LWIN: case VK_RWIN: case VK_APPS: case VK_DIVIDE:
    case VK_NUMLOCK: case VK_SNAPSHOT:
      return true;
    default: break;
  }
  return vk >= VK_BROWSER_BACK && vk <= VK_LAUNCH_APP2;
}

int AbsoluteCoord(int v, int origin, int size) {
  if (size <= 1) return 0;
  const long long p = std::clamp(v - origin, 0, size - 1);
  // The system maps n back to floor(n * size / 65536): the smallest n that gives p.
  return int((p * 65536 + size - 1) / size);
}

std::vector<TextKey> TextKeys(std::string_view text) {
  const std::wstring w = Widen(text);
  std::vector<TextKey> out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const wchar_t c = w[i];
    if (c == L'\r') {
      out.push_back({VK_RETURN, 0});
      if (i + 1 < w.size() && w[i + 1] == L'\n') ++i;
    } else if (c == L'\n') {
      out.push_back({VK_RETURN, 0});
    } else if (c == L'\t') {
      out.push_back({VK_TAB, 0});
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      // other control characters have no key to type
    } else {
      out.push_back({0, static_cast<uint16_t>(c)});
    }
  }
  return out;
}

namespace {

class WindowsInput final : public InputInjector {
 public:
  explicit WindowsInput(const WindowsInputOptions& opts) : opts_(opts) {}

  ~WindowsInput() override {
    for (const auto& [vk, ext] : heldKeys_) (void)key(vk, ext || AlwaysExtended(vk), false);
    const std::set<int> buttons = heldButtons_;
    for (int b : buttons) (void)button(b, false);
  }

  Status MouseMove(int x, int y) override { return moveTo(x, y, 0, "pointer motion"); }

  Status MouseButton(int b, bool down, int x, int y) override {
    if (b < 0 || b > 2) return Ok();
    static constexpr DWORD kDown[3] = {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_RIGHTDOWN};
    static constexpr DWORD kUp[3] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_MIDDLEUP, MOUSEEVENTF_RIGHTUP};
    RETURN_IF_ERROR(moveTo(x, y, down ? kDown[b] : kUp[b], "pointer button"));
    if (down) {
      heldButtons_.insert(b);
    } else {
      heldButtons_.erase(b);
    }
    return Ok();
  }

  Status MouseWheel(int dx, int dy) override {
    // The system takes any amount, in the same 1/120 notch; at most kMaxNotches a call, as elsewhere.
    constexpr int kMax = 50 * WHEEL_DELTA;
    if (dy != 0) RETURN_IF_ERROR(wheel(MOUSEEVENTF_WHEEL, std::clamp(dy, -kMax, kMax)));
    if (dx != 0) RETURN_IF_ERROR(wheel(MOUSEEVENTF_HWHEEL, std::clamp(dx, -kMax, kMax)));
    return Ok();
  }

  Status KeyEvent(uint16_t vk, bool ext, bool down) override {
    if (!IsSendableKey(vk)) {
      if (!down) return Ok();
      return InvalidArgument(StrFormat("virtual key %d cannot be sent", vk));
    }
    const bool extended = ext || AlwaysExtended(vk);
    RETURN_IF_ERROR(key(vk, extended, down));
    if (down) {
      heldKeys_.insert({vk, ext});
    } else {
      heldKeys_.erase({vk, ext});
    }
    return Ok();
  }

  Status TypeText(std::string_view text) override {
    for (const TextKey& k : TextKeys(text)) {
      if (k.vk != 0) {
        RETURN_IF_ERROR(key(k.vk, false, true));
        RETURN_IF_ERROR(key(k.vk, false, false));
      } else {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wScan = k.unit;
        in.ki.dwFlags = KEYEVENTF_UNICODE;
        RETURN_IF_ERROR(send(in, "typing"));
        in.ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
        RETURN_IF_ERROR(send(in, "typing"));
      }
      if (opts_.unitPause.count() > 0) std::this_thread::sleep_for(opts_.unitPause);
    }
    return Ok();
  }

 private:
  Status send(INPUT& in, const char* what) {
    if (SendInput(1, &in, sizeof(INPUT)) == 1) return Ok();
    // Injection goes to the desktop of this thread; after a desktop switch that is not the one in
    // front any more.
    AttachInputDesktop();
    if (SendInput(1, &in, sizeof(INPUT)) == 1) return Ok();
    return Error(ErrCode::kFailedPrecondition,
                 SystemErrorText(StrFormat("SendInput (%s)", what).c_str(), GetLastError()));
  }

  Status moveTo(int x, int y, DWORD buttonFlags, const char* what) {
    EnsureDpiAware();
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = AbsoluteCoord(x, GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_CXVIRTUALSCREEN));
    in.mi.dy = AbsoluteCoord(y, GetSystemMetrics(SM_YVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN));
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK | buttonFlags;
    return send(in, what);
  }

  Status button(int b, bool down) {
    POINT p{};
    GetCursorPos(&p);
    return MouseButton(b, down, p.x, p.y);
  }

  Status wheel(DWORD flag, int amount) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.mouseData = static_cast<DWORD>(amount);
    in.mi.dwFlags = flag;
    return send(in, "wheel");
  }

  Status key(uint16_t vk, bool extended, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) & 0xFF);
    in.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP);
    return send(in, down ? "key press" : "key release");
  }

  WindowsInputOptions opts_;
  std::set<std::pair<uint16_t, bool>> heldKeys_;  // (vk, ext) as the caller pressed them
  std::set<int> heldButtons_;
};

}  // namespace
}  // namespace corvane::win

namespace corvane {

Result<std::unique_ptr<InputInjector>> NewWindowsInputInjector(const WindowsInputOptions& opts) {
  win::EnsureDpiAware();
  return std::unique_ptr<InputInjector>(new win::WindowsInput(opts));
}

}  // namespace corvane
