#include "main/window_role.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "app/desktop.h"
#include "core/log.h"
#include "platform/window_attention.h"
#include "service/agent_process.h"
#include "service/service_main.h"
#include "service/agent_role.h"
#include "service/app_window.h"
#include "service/control_socket.h"
#include "service/service_paths.h"
#include "ui/launch.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Sleeps up to d, returning early (true) when the process pid ended.
bool waitExit(pid_t pid, std::chrono::milliseconds d, int* status) {
  auto end = std::chrono::steady_clock::now() + d;
  do {
    if (auto st = PollExit(pid)) {
      if (status) *status = *st;
      return true;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace

const char* const kProgramWindowTitle = kWindowTitle;

int RunServiceRole(const std::string& selfExe) { return RunService(selfExe); }

bool BecomeAgent() {
  AgentSetup();
  return true;
}

bool ServiceAnswers() { return ServiceListening(kServiceSocket); }

void AgentAttentionRole(const std::string& selfExe) { AgentAttention(selfExe); }

Status RequestSecureAttentionRole() { return RequestSecureAttention(kServiceSocket); }

// The agent runs as the session's user, in that user's environment: the default browser is theirs.
Status AgentOpenURLRole(const std::string& url) { return OpenBrowser(url); }

// The agent is the session's user and its data folder that user's: nothing to share.
Status ShareAgentAddress(const std::string&) { return Ok(); }

Result<int64_t> OpenProgramWindow(const std::string& url, const std::string& dataDir) {
  Result<pid_t> win = OpenAppWindow(url, dataDir);
  if (!win.has_value()) return win.error();
  return static_cast<int64_t>(*win);
}

int RunWindowProcess(bool background) {
  const std::string agentDir = AgentDataDir(::getuid());
  Result<std::string> url = ConnectToAgent(agentDir, [] {
    if (Status st = SignalStart(kServiceSocket); !st.has_value()) Logf("start request: %s", st.error().text().c_str());
  });
  if (!url.has_value()) Fatal("Corvane: " + url.error().text());
  std::string launch = LaunchFromUIURL(*url, static_cast<long long>(std::time(nullptr)));
  if (launch.empty()) Fatal("Corvane: the agent's address is malformed");
  Result<pid_t> win = OpenAppWindow(launch, agentDir);
  if (!win.has_value()) Fatal("Corvane: " + win.error().text());
  if (*win == 0) return 0;  // the default browser shows it; nothing to wait for
  if (background) MinimizeWhenShown();
  int fails = 0;
  while (!waitExit(*win, 2s, nullptr)) {
    if (AddressAnswers(*url, 2s)) {
      fails = 0;
    } else if (++fails >= 3) {
      Logf("the agent stopped answering; closing the window");
      EndProcess(*win, 2s);
      break;
    }
  }
  return 0;
}

void WindowWatch::Start(int64_t pid, std::function<void()> onClosed) {
  pid_ = pid;
  thread_ = std::thread([this, pid, onClosed = std::move(onClosed)] {
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    while (!stop_) {
      if (!waitExit(static_cast<pid_t>(pid), 200ms, &status)) continue;
      bool handedOver =
          WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::chrono::steady_clock::now() - started < 5s;
      pid_ = 0;
      if (!handedOver) onClosed();
      return;
    }
  });
}

void WindowWatch::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (pid_ > 0) EndProcess(static_cast<pid_t>(pid_), 2s);
  pid_ = 0;
}

}  // namespace corvane
