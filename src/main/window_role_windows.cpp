// Windows: the service role under the service manager, its agent in the console session, and the
// window process that shows the agent's interface when the service runs. The program's window is the
// default browser's (WebView2 is not used).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/config.h"
#include "app/desktop.h"
#include "core/log.h"
#include "main/window_role.h"
#include "platform/window_attention.h"
#include "service/agent_link.h"
#include "service/service_rules.h"
#include "service/windows_service.h"
#include "ui/launch.h"

namespace corvane {

using namespace std::chrono_literals;

const char* const kProgramWindowTitle = "Corvane";

int RunServiceRole(const std::string&) { return RunWindowsService(); }

bool BecomeAgent() {
  WindowsAgentSetup();
  return true;
}

bool ServiceAnswers() { return ServiceRunning(); }

int RunWindowProcess(bool background) {
  const std::string agentDir = WindowsAgentDataDir();
  Result<std::string> url = ConnectToAgent(agentDir, [] {
    if (Status st = SignalStart(); !st.has_value()) Logf("start request: %s", st.error().text().c_str());
  });
  if (!url.has_value()) Fatal("Corvane: " + url.error().text());
  std::string launch = LaunchFromUIURL(*url, static_cast<long long>(std::time(nullptr)));
  if (launch.empty()) Fatal("Corvane: the agent's address is malformed");
  // The window's browser profile is the user's own: the agent's folder belongs to the service.
  Result<int64_t> win = OpenProgramWindow(launch, DataDir());
  if (!win.has_value()) Fatal("Corvane: " + win.error().text());
  if (*win == 0) return 0;  // the default browser shows it; nothing to wait for
  if (background) MinimizeWhenShown();
  auto alive = [&url] { return AddressAnswers(*url, 2s); };
  if (static_cast<DWORD>(*win) == ::GetCurrentProcessId()) {
    // The window lives in this process: when the agent goes, so does the process.
    if (WatchAgent(alive, [](std::chrono::milliseconds d) {
          ::Sleep(static_cast<DWORD>(d.count()));
          return false;
        })) {
      Logf("the agent stopped answering; closing the window");
    }
    return 0;
  }
  HANDLE proc = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*win));
  if (!proc) return 0;  // already gone
  bool gone = WatchAgent(alive, [proc](std::chrono::milliseconds d) {
    return ::WaitForSingleObject(proc, static_cast<DWORD>(d.count())) == WAIT_OBJECT_0;
  });
  if (gone) {
    Logf("the agent stopped answering; closing the window");
    ::TerminateProcess(proc, 1);
  }
  ::CloseHandle(proc);
  return 0;
}

void AgentAttentionRole(const std::string&) { WindowsAgentAttention(); }

Status RequestSecureAttentionRole() { return RequestSAS(); }

Status AgentOpenURLRole(const std::string& url) { return AgentOpenURL(url); }

Status ShareAgentAddress(const std::string& urlFile) { return GrantSessionUserRead(urlFile); }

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
