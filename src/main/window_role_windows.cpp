// Windows: no system service yet, so neither its agent nor the window process on an agent; the
// program's window is the default browser's (WebView2 is not used).
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "app/desktop.h"
#include "main/window_role.h"
#include "platform/window_attention.h"

namespace corvane {

const char* const kProgramWindowTitle = "Corvane";

int RunServiceRole(const std::string&) {
  std::fprintf(stderr, "Corvane: the service role (--service) is not available on Windows\n");
  return 1;
}

bool BecomeAgent() {
  std::fprintf(stderr, "Corvane: the agent role (--agent) is not available on Windows\n");
  return false;
}

bool ServiceAnswers() { return false; }

int RunWindowProcess(bool) {
  std::fprintf(stderr, "Corvane: a window on the service's agent is not available on Windows\n");
  return 1;
}

void AgentAttentionRole(const std::string&) { AttendWindow(kProgramWindowTitle); }

Status RequestSecureAttentionRole() {
  return Error(ErrCode::kUnavailable, "the secure attention sequence needs the system service, which Windows does not have here");
}

Result<int64_t> OpenProgramWindow(const std::string& url, const std::string&) {
  if (Status st = OpenBrowser(url); !st.has_value()) return st.error();
  return int64_t{0};
}

void WindowWatch::Start(int64_t pid, std::function<void()> onClosed) {
  pid_ = pid;
  HANDLE proc = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!proc) return;  // already gone, or not ours to watch
  thread_ = std::thread([this, proc, onClosed = std::move(onClosed)] {
    const auto started = std::chrono::steady_clock::now();
    while (!stop_) {
      if (::WaitForSingleObject(proc, 200) != WAIT_OBJECT_0) continue;
      DWORD status = 1;
      ::GetExitCodeProcess(proc, &status);
      bool handedOver = status == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
      pid_ = 0;
      ::CloseHandle(proc);
      if (!handedOver) onClosed();
      return;
    }
    ::CloseHandle(proc);
  });
}

void WindowWatch::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (pid_ > 0) {
    if (HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_))) {
      ::TerminateProcess(p, 1);
      ::CloseHandle(p);
    }
  }
  pid_ = 0;
}

}  // namespace corvane
