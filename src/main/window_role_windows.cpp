// Windows: the service role under the service manager, its agent in the console session, and the
// window process that shows the agent's interface when the service runs. The program's window is its
// own, with an embedded WebView2 view (the default browser without one).
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "app/config.h"
#include "app/desktop.h"
#include "core/log.h"
#include "main/window_role.h"
#include "platform/window_attention.h"
#include "platform/windows/program_window_windows.h"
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
  // The window lives in this process: the watch ends when the user closes it, or closes it when the
  // agent stops answering.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  WindowWatch watch;
  watch.Start(*win, [&] {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    cv.notify_all();
  });
  auto alive = [&url] { return AddressAnswers(*url, 2s); };
  const bool gone = WatchAgent(alive, [&](std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, d, [&] { return closed; });
  });
  if (gone) Logf("the agent stopped answering; closing the window");
  watch.Stop();
  return 0;
}

void AgentAttentionRole(const std::string&) { WindowsAgentAttention(); }

Status RequestSecureAttentionRole() { return RequestSAS(); }

Status AgentOpenURLRole(const std::string& url) { return AgentOpenURL(url); }

Status ShareAgentAddress(const std::string& urlFile) { return GrantSessionUserRead(urlFile); }

// The program's window lives in this process, on a thread of its own (its message loop drives the
// embedded view). OpenProgramWindow hands out an id for it, which WindowWatch takes in place of a
// window process's id.
namespace {

struct ShownWindow {
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;  // the view is up, or the window gave way to the browser
  bool closed = false;
  bool watched = false;
  HWND hwnd = nullptr;
  std::thread thread;
};

std::mutex windowsMu;
std::map<int64_t, std::shared_ptr<ShownWindow>> windows;
int64_t nextWindowId = 1;

// A window nobody watches (the second start's window on the first instance) keeps the process until
// the user closes it: the process would otherwise end under it as soon as the start-up returns.
void waitForUnwatchedWindows() {
  std::vector<std::shared_ptr<ShownWindow>> open;
  {
    std::lock_guard<std::mutex> lock(windowsMu);
    for (auto& [id, w] : windows) open.push_back(w);
  }
  for (auto& w : open) {
    std::unique_lock<std::mutex> lock(w->mu);
    if (w->watched) continue;
    w->cv.wait(lock, [&] { return w->closed; });
  }
}

std::shared_ptr<ShownWindow> shownWindow(int64_t id) {
  std::lock_guard<std::mutex> lock(windowsMu);
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second;
}

}  // namespace

Result<int64_t> OpenProgramWindow(const std::string& url, const std::string& dataDir) {
  auto w = std::make_shared<ShownWindow>();
  auto failure = std::make_shared<std::optional<Error>>();
  w->thread = std::thread([w, failure, url, dataDir] {
    win::ProgramWindowOptions o;
    o.url = url;
    o.dataDir = dataDir;
    o.openBrowser = [](const std::string& u) { return OpenBrowser(u); };
    o.shown = [w](HWND hwnd) {
      std::lock_guard<std::mutex> lock(w->mu);
      w->hwnd = hwnd;
      w->settled = true;
      w->cv.notify_all();
    };
    Result<win::WindowOutcome> r = win::ShowProgramWindow(o);
    std::lock_guard<std::mutex> lock(w->mu);
    if (!r.has_value()) *failure = r.error();
    w->closed = true;
    w->settled = true;
    w->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait(lock, [&] { return w->settled; });
  }
  if (!w->hwnd) {
    // The default browser shows the page: nothing to watch.
    w->thread.join();
    if (failure->has_value()) return **failure;
    return int64_t{0};
  }
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(waitForUnwatchedWindows); });
  std::lock_guard<std::mutex> lock(windowsMu);
  int64_t id = nextWindowId++;
  windows[id] = w;
  return id;
}

void WindowWatch::Start(int64_t id, std::function<void()> onClosed) {
  auto w = shownWindow(id);
  if (!w) return;
  pid_ = id;
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->watched = true;
  }
  thread_ = std::thread([this, w, onClosed = std::move(onClosed)] {
    {
      std::unique_lock<std::mutex> lock(w->mu);
      w->cv.wait(lock, [&] { return w->closed; });
    }
    if (!stop_) onClosed();
  });
}

void WindowWatch::Stop() {
  stop_ = true;
  auto w = pid_ > 0 ? shownWindow(pid_) : nullptr;
  if (w) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      if (!w->closed && w->hwnd) win::CloseProgramWindow(w->hwnd);
    }
    if (thread_.joinable()) thread_.join();
    if (w->thread.joinable()) w->thread.join();
    std::lock_guard<std::mutex> lock(windowsMu);
    windows.erase(pid_);
  } else if (thread_.joinable()) {
    thread_.join();
  }
  pid_ = 0;
}

}  // namespace corvane
