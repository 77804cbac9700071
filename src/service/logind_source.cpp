// The active graphical session of seat0, from systemd-logind through sd-login.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "service/session_source.h"

namespace corvane {
namespace {

std::string takeString(char* s) {
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// The variables of a process's environment (NUL-separated /proc/PID/environ).
std::map<std::string, std::string> processEnv(pid_t pid) {
  std::map<std::string, std::string> env;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return env;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq != std::string::npos) env.emplace(item.substr(0, eq), item.substr(eq + 1));
    start = end + 1;
  }
  return env;
}

// XAUTHORITY and the session bus as the session's own processes see them: the first process of the
// session (owned by its user) whose environment names the session's display. For a Wayland session
// (no X display) the first such process that names a Wayland display: its WAYLAND_DISPLAY and bus.
void sessionEnvFromProcesses(const std::string& sessionId, GraphicalSession* s) {
  const bool wayland = s->display.empty();
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (pid <= 0 || *endp != '\0') continue;
    char* sess = nullptr;
    if (sd_pid_get_session(static_cast<pid_t>(pid), &sess) < 0) continue;
    if (takeString(sess) != sessionId) continue;
    uid_t owner = 0;
    if (sd_pid_get_owner_uid(static_cast<pid_t>(pid), &owner) < 0 || owner != s->uid) continue;
    auto env = processEnv(static_cast<pid_t>(pid));
    if (wayland) {
      auto wd = env.find("WAYLAND_DISPLAY");
      if (wd == env.end() || wd->second.empty()) continue;
      for (const char* key : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        auto it = env.find(key);
        if (it != env.end() && !it->second.empty()) s->env[key] = it->second;
      }
      if (s->env.count("DBUS_SESSION_BUS_ADDRESS")) break;
      continue;
    }
    auto disp = env.find("DISPLAY");
    if (disp == env.end() || disp->second != s->display) continue;
    for (const char* key : {"XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      auto it = env.find(key);
      if (it != env.end() && !it->second.empty()) s->env[key] = it->second;
    }
    if (s->env.count("XAUTHORITY")) break;
  }
  ::closedir(d);
}

class LogindSource : public SessionSource {
 public:
  ~LogindSource() override { StopWatching(); }

  std::optional<GraphicalSession> Active() override {
    char* sid = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &sid, &uid) < 0 || !sid) return std::nullopt;
    GraphicalSession s;
    s.id = takeString(sid);
    s.uid = uid;
    char* type = nullptr;
    char* cls = nullptr;
    char* display = nullptr;
    if (sd_session_get_type(s.id.c_str(), &type) < 0) return std::nullopt;
    if (sd_session_get_class(s.id.c_str(), &cls) < 0) {
      std::free(type);
      return std::nullopt;
    }
    std::string typeText = takeString(type), classText = takeString(cls);
    // Only a user's own graphical session, X11 or Wayland: the greeter's belongs to the display
    // manager, and text sessions have no screen to share. A Wayland session has no X display (an
    // Xwayland one shows only X programs); the agent finds the desktop through WAYLAND_DISPLAY and
    // the session bus.
    const bool wayland = typeText == "wayland";
    if ((typeText != "x11" && !wayland) || classText != "user") return std::nullopt;
    if (!wayland) {
      if (sd_session_get_display(s.id.c_str(), &display) < 0) return std::nullopt;
      s.display = takeString(display);
      if (s.display.empty()) return std::nullopt;
    }
    if (sd_session_is_active(s.id.c_str()) <= 0) return std::nullopt;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return std::nullopt;
    s.gid = pw.pw_gid;
    s.user = pw.pw_name;
    s.home = pw.pw_dir;
    s.shell = pw.pw_shell;
    // The session's variables do not change while it lasts: the /proc scan runs once per session.
    const char* settled = wayland ? "DBUS_SESSION_BUS_ADDRESS" : "XAUTHORITY";
    if (cached_ && cached_->SameAs(s) && cached_->env.count(settled)) {
      s.env = cached_->env;
      return s;
    }
    const std::string runtime = "/run/user/" + std::to_string(uid);
    s.env["XDG_RUNTIME_DIR"] = runtime;
    if (wayland) {
      s.env["XDG_SESSION_TYPE"] = "wayland";
      sessionEnvFromProcesses(s.id, &s);
      // The usual places when no process of the session told them.
      if (!s.env.count("WAYLAND_DISPLAY")) s.env["WAYLAND_DISPLAY"] = "wayland-0";
      if (!s.env.count("DBUS_SESSION_BUS_ADDRESS")) s.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
      cached_ = s;
      return s;
    }
    s.env["DISPLAY"] = s.display;
    sessionEnvFromProcesses(s.id, &s);
    if (!s.env.count("XAUTHORITY")) {
      std::string xa = s.home + "/.Xauthority";
      if (::access(xa.c_str(), F_OK) == 0) s.env["XAUTHORITY"] = xa;
    }
    cached_ = s;
    return s;
  }

  bool Watch(std::function<void()> onChange) override {
    if (thread_.joinable()) return true;
    sd_login_monitor* m = nullptr;
    // Only seat records: they change when seat0's active session changes (a log-in or log-out at the
    // screen, a user switch). Sessions elsewhere (ssh, cron) are not a change of the graphical session
    // and must not undo a user's quit.
    if (sd_login_monitor_new("seat", &m) < 0) return false;
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      sd_login_monitor_unref(m);
      return false;
    }
    thread_ = std::thread([this, m, onChange = std::move(onChange)] {
      for (;;) {
        pollfd fds[2] = {{sd_login_monitor_get_fd(m), static_cast<short>(sd_login_monitor_get_events(m)), 0},
                         {stop_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) break;
        sd_login_monitor_flush(m);
        onChange();
      }
      sd_login_monitor_unref(m);
    });
    return true;
  }

  void StopWatching() override {
    if (thread_.joinable()) {
      char c = 1;
      (void)!::write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int& fd : stop_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  std::optional<GraphicalSession> cached_;  // Active() is called from the supervisor's thread only
  std::thread thread_;
  int stop_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<SessionSource> NewLogindSessionSource() {
  return std::make_unique<LogindSource>();
}

}  // namespace corvane
