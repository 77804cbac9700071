#include "service/service_rules.h"

namespace corvane {

ServiceControlAction ActionForControl(std::uint32_t control) {
  switch (control) {
    case 1:  // SERVICE_CONTROL_STOP
    case 5:  // SERVICE_CONTROL_SHUTDOWN
      return ServiceControlAction::kStop;
    case 4:  // SERVICE_CONTROL_INTERROGATE
      return ServiceControlAction::kInterrogate;
    case 14:  // SERVICE_CONTROL_SESSIONCHANGE
      return ServiceControlAction::kSessionChange;
    default:
      return ServiceControlAction::kIgnore;
  }
}

std::string QuoteWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so that they stay backslashes.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string ProgramCommandLine(const std::string& exe, const std::string& args) {
  std::string line = QuoteWindowsArg(exe);
  if (!args.empty()) line += " " + args;
  return line;
}

std::string AgentDataDirFor(const std::string& exe, const std::string& programFiles) {
  size_t slash = exe.find_last_of("\\/");
  if (exe.empty() || slash == std::string::npos) return programFiles + "\\Corvane\\data";
  return exe.substr(0, slash) + "\\data";
}

std::uintptr_t PickMainWindow(const std::vector<WindowEntry>& windows, const std::string& title) {
  std::uintptr_t found = 0;
  for (const WindowEntry& w : windows) {
    if (w.title.empty() || w.title != title) continue;
    if (w.visible || found == 0) found = w.handle;
  }
  return found;
}

bool LaunchSpacer::TryLaunch(Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (launched_ && now - last_ < spacing_) return false;
  launched_ = true;
  last_ = now;
  return true;
}

bool WatchAgent(const std::function<bool()>& alive, const std::function<bool(std::chrono::milliseconds)>& pause,
                std::chrono::milliseconds period, int failures) {
  int failed = 0;
  while (!pause(period)) {
    if (alive()) {
      failed = 0;
    } else if (++failed >= failures) {
      return true;
    }
  }
  return false;
}

}  // namespace corvane
