// The rules of the Windows service, its agent and the window processes that are plain logic: names,
// access lists, the answer to each service control, command lines, the pick of the program's window,
// the spacing of window launches and the watch over the agent. Kept free of system calls so that the
// tests run them on every system; service_windows.cpp and agent_windows.cpp apply them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* kServiceName = "CorvaneService";
inline constexpr const char* kStartAgentEvent = "Global\\CorvaneStartAgent";
// Local system and administrators: all access; interactive users: synchronise and modify state.
inline constexpr const char* kStartAgentSddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;IU)";
inline constexpr const char* kSecureAttentionEvent = "Global\\CorvaneSecureAttention";
// Local system only: the agent (which runs as the service's account) and the service.
inline constexpr const char* kSecureAttentionSddl = "D:(A;;GA;;;SY)";
inline constexpr const char* kSasPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr const char* kSasPolicyValue = "SoftwareSASGeneration";
inline constexpr long long kServiceLogLimitBytes = 2097152;  // a larger service.log is emptied at start

// Controls the service accepts once running: stop (1), shutdown (4) and session change (128).
inline constexpr std::uint32_t kServiceAcceptedControls = 133;

// What the service does with a control code from the service manager.
enum class ServiceControlAction {
  kStop,           // stop and shutdown: report stop pending, end the supervisor, report stopped
  kInterrogate,    // report the current status again
  kSessionChange,  // wake the supervisor as after a session change
  kIgnore,         // every other control
};
ServiceControlAction ActionForControl(std::uint32_t control);

// One argument quoted for a Windows command line so that the system's command-line parser
// (CommandLineToArgvW, the C runtime) gives it back unchanged.
std::string QuoteWindowsArg(const std::string& arg);

// The command line of a started program: the quoted executable path, then, when args is not empty, a
// space and args as given.
std::string ProgramCommandLine(const std::string& exe, const std::string& args);

// The agent data folder: the executable's folder joined with "data"; without an executable path,
// programFiles\Corvane\data. Either slash separates folders in exe.
std::string AgentDataDirFor(const std::string& exe, const std::string& programFiles);

// A top-level window as the enumeration saw it: its handle, its title (at most 63 UTF-16 units were
// read) and whether it is visible.
struct WindowEntry {
  std::uintptr_t handle = 0;
  std::string title;
  bool visible = false;
};

// The program's window among windows in enumeration order: only titles exactly equal to title count;
// the last visible one, else the first one; 0 for none.
std::uintptr_t PickMainWindow(const std::vector<WindowEntry>& windows, const std::string& title);

// Spacing of the agent's window launches: the first try is allowed, later ones only once spacing has
// passed since the last allowed one. Thread-safe.
class LaunchSpacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LaunchSpacer(Clock::duration spacing) : spacing_(spacing) {}
  bool TryLaunch(Clock::time_point now);

 private:
  std::mutex mu_;
  Clock::duration spacing_;
  bool launched_ = false;
  Clock::time_point last_{};
};

// Watches the agent while a window shows it: asks alive() after each pause; pause(period) returns
// true when the watch is to end early (the window closed). Returns true when the agent failed three
// checks in a row (a success resets the count), false when pause ended the watch.
bool WatchAgent(const std::function<bool()>& alive, const std::function<bool(std::chrono::milliseconds)>& pause,
                std::chrono::milliseconds period = std::chrono::seconds(2), int failures = 3);

}  // namespace corvane
