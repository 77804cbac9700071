// corvane-e2e-target: the Win32 window that the end-to-end tests under Wine drive through a remote
// session. It covers the primary screen with the block pattern the Linux probe paints (block colour
// from the block's column and row, 128 pixels a side), reports the clicks and characters it receives
// on standard output, one line each and flushed at once, and takes commands on standard input:
//
//   title <hex>   sets the window's title to the UTF-8 text <hex> spells     -> "ok title"
//   front         brings the window to the front                             -> "ok front fg=0|1"
//   copy <hex>    puts the UTF-8 text <hex> spells on the clipboard          -> "ok copy" | "error copy ..."
//   paste         reads the clipboard's text                                 -> "ok paste <hex>" | "ok paste none"
//   quit          closes the window and ends                                 -> "ok quit"
//
// Reports: "ready w=<w> h=<h> fg=0|1" once the window shows, "button down b=<1|2|3> x=<x> y=<y>"
// (client pixels, which are screen pixels as the window sits at 0, 0), "char u=<hex UTF-16 unit>".
// Texts travel as hex of their UTF-8 bytes, so no code page stands between the test and the window.
#include <windows.h>
#include <windowsx.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr UINT kCommand = WM_APP + 1;  // lParam: a std::string* the window procedure takes over
constexpr int kBlock = 128;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool fromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
  }
  return true;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

COLORREF blockColour(int bx, int by) {
  return RGB(40 + (37 * bx) % 180, 40 + (59 * by) % 180, 40 + (83 * (bx + by)) % 180);
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  for (int by = 0; by * kBlock < client.bottom; ++by) {
    for (int bx = 0; bx * kBlock < client.right; ++bx) {
      RECT r{bx * kBlock, by * kBlock, (bx + 1) * kBlock, (by + 1) * kBlock};
      HBRUSH b = CreateSolidBrush(blockColour(bx, by));
      FillRect(dc, &r, b);
      DeleteObject(b);
    }
  }
  EndPaint(hwnd, &ps);
}

// Opens the clipboard for hwnd, retrying while another program holds it.
bool openClipboard(HWND hwnd) {
  for (int i = 0; i < 50; ++i) {
    if (OpenClipboard(hwnd)) return true;
    Sleep(20);
  }
  return false;
}

std::string copyText(HWND hwnd, const std::string& utf8) {
  const std::wstring w = widen(utf8);
  if (!openClipboard(hwnd)) return "error copy OpenClipboard failed";
  EmptyClipboard();
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
  std::string result = "error copy GlobalAlloc failed";
  if (mem) {
    if (void* p = GlobalLock(mem)) {
      std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
      GlobalUnlock(mem);
      if (SetClipboardData(CF_UNICODETEXT, mem)) {
        result = "ok copy";
        mem = nullptr;  // the clipboard owns it now
      } else {
        result = "error copy SetClipboardData failed";
      }
    } else {
      result = "error copy GlobalLock failed";
    }
    if (mem) GlobalFree(mem);
  }
  CloseClipboard();
  return result;
}

std::string pasteText(HWND hwnd) {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return "ok paste none";
  if (!openClipboard(hwnd)) return "error paste OpenClipboard failed";
  std::string result = "ok paste none";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      const size_t units = GlobalSize(h) / sizeof(wchar_t);
      size_t n = 0;
      while (n < units && p[n] != 0) ++n;
      result = "ok paste " + hexOf(narrow(std::wstring(p, n)));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return result;
}

void command(HWND hwnd, const std::string& line) {
  const size_t sp = line.find(' ');
  const std::string name = line.substr(0, sp);
  const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  std::string text;
  if (name == "title") {
    if (!fromHex(arg, text)) return say("error title bad hex");
    SetWindowTextW(hwnd, widen(text).c_str());
    say("ok title");
  } else if (name == "front") {
    SetForegroundWindow(hwnd);
    say(std::string("ok front fg=") + (GetForegroundWindow() == hwnd ? "1" : "0"));
  } else if (name == "copy") {
    if (!fromHex(arg, text)) return say("error copy bad hex");
    say(copyText(hwnd, text));
  } else if (name == "paste") {
    say(pasteText(hwnd));
  } else if (name == "quit") {
    say("ok quit");
    DestroyWindow(hwnd);
  } else {
    say("error " + name + " unknown command");
  }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_LBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      const int b = msg == WM_LBUTTONDOWN ? 1 : msg == WM_MBUTTONDOWN ? 2 : 3;
      say("button down b=" + std::to_string(b) + " x=" + std::to_string(GET_X_LPARAM(lp)) +
          " y=" + std::to_string(GET_Y_LPARAM(lp)));
      return 0;
    }
    case WM_CHAR: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "char u=%04x", unsigned(wp & 0xFFFF));
      say(buf);
      return 0;
    }
    case kCommand: {
      auto* line = reinterpret_cast<std::string*>(lp);
      command(hwnd, *line);
      delete line;
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Reads command lines from standard input and hands each to the window's thread; the end of input
// closes the window.
void readCommands(HWND hwnd) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    pending.append(buf, got);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) PostMessageW(hwnd, kCommand, 0, reinterpret_cast<LPARAM>(new std::string(line)));
    }
  }
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

}  // namespace

int main() {
  // Pixels as the screen has them, whatever scaling the system applies to other programs.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  wc.lpszClassName = L"CorvaneE2eTarget";
  if (!RegisterClassW(&wc)) {
    say("error start RegisterClass failed");
    return 1;
  }
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Corvane e2e target", WS_POPUP | WS_VISIBLE, 0, 0, w, h,
                              nullptr, nullptr, inst, nullptr);
  if (!hwnd) {
    say("error start CreateWindow failed");
    return 1;
  }
  ShowWindow(hwnd, SW_SHOW);
  SetForegroundWindow(hwnd);
  UpdateWindow(hwnd);
  say("ready w=" + std::to_string(w) + " h=" + std::to_string(h) + " fg=" + (GetForegroundWindow() == hwnd ? "1" : "0"));
  std::thread(readCommands, hwnd).detach();
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}
