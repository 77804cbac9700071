// The logind session source against sd-login itself: each case runs in a child process with a private
// mount namespace whose /run is a fresh tmpfs holding seat and session records in logind's own file
// format, so libsystemd's readers and its change monitor run unmodified. Needs root (unshare, mount);
// skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "service/session_source.h"

namespace corvane {
namespace {

constexpr uid_t kUser = 65534;  // "nobody": present in every passwd file

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string seatRecord(const std::string& active, uid_t uid) {
  return "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=" + active +
         "\nACTIVE_UID=" + std::to_string(uid) + "\nSESSIONS=" + active + "\nUIDS=" + std::to_string(uid) + "\n";
}

std::string sessionRecord(const std::string& type, const std::string& cls, const std::string& display,
                          bool active) {
  std::string s = "UID=" + std::to_string(kUser) + "\nUSER=nobody\nACTIVE=" + (active ? "1" : "0") +
                  "\nIS_DISPLAY=1\nSTATE=" + (active ? "active" : "online") + "\nREMOTE=0\nTYPE=" + type +
                  "\nORIGINAL_TYPE=" + type + "\nCLASS=" + cls + "\nSEAT=seat0\nVTNR=2\n";
  if (!display.empty()) s += "DISPLAY=" + display + "\n";
  return s;
}

// Runs body in a forked child inside a private mount namespace with an empty /run/systemd; the child's
// text (written to the pipe) comes back, or "skip: ..." when the namespace could not be made.
template <typename Body>
std::string inFakeLogind(Body body) {
  int p[2];
  if (::pipe(p) != 0) return "skip: pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto say = [&](const std::string& s) { (void)!::write(p[1], s.data(), s.size()); };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      say(std::string("skip: private /run: ") + std::strerror(errno));
      ::_exit(0);
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/seats", 0755);
    ::mkdir("/run/systemd/sessions", 0755);
    ::mkdir("/run/systemd/users", 0755);
    say(body());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) out += " (child ended abnormally)";
  return out;
}

std::string describe(const std::optional<GraphicalSession>& s) {
  if (!s) return "none";
  auto env = [&](const char* k) {
    auto it = s->env.find(k);
    return it == s->env.end() ? std::string("-") : it->second;
  };
  return "id=" + s->id + " uid=" + std::to_string(s->uid) + " user=" + s->user + " display=" + s->display +
         " DISPLAY=" + env("DISPLAY") + " XDG_RUNTIME_DIR=" + env("XDG_RUNTIME_DIR") + " WAYLAND_DISPLAY=" +
         env("WAYLAND_DISPLAY") + " bus=" + env("DBUS_SESSION_BUS_ADDRESS");
}

class LogindSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

struct Case {
  const char* name;
  bool seatFile;
  const char* type;
  const char* cls;
  const char* display;
  bool active;
  const char* want;
};

TEST_F(LogindSourceTest, ActiveSessionOfSeat0) {
  const std::string user =
      "id=c7 uid=65534 user=nobody display=:5 DISPLAY=:5 XDG_RUNTIME_DIR=/run/user/65534 WAYLAND_DISPLAY=- bus=-";
  // No process of the session runs here, so the agent gets the usual places of a Wayland session.
  const std::string wayland =
      "id=c7 uid=65534 user=nobody display= DISPLAY=- XDG_RUNTIME_DIR=/run/user/65534 WAYLAND_DISPLAY=wayland-0 "
      "bus=unix:path=/run/user/65534/bus";
  const Case cases[] = {
      {"a user's active X session", true, "x11", "user", ":5", true, user.c_str()},
      {"the greeter's X session", true, "x11", "greeter", ":5", true, "none"},
      {"a user's Wayland session", true, "wayland", "user", "", true, wayland.c_str()},
      {"a Wayland session with Xwayland's display", true, "wayland", "user", ":5", true, wayland.c_str()},
      {"the greeter's Wayland session", true, "wayland", "greeter", "", true, "none"},
      {"a Wayland session that is not active", true, "wayland", "user", "", false, "none"},
      {"a text console", true, "tty", "user", "", true, "none"},
      {"an X session without a display", true, "x11", "user", "", true, "none"},
      {"a session that is not active", true, "x11", "user", ":5", false, "none"},
      {"no seat record", false, "x11", "user", ":5", true, "none"},
  };
  for (const Case& c : cases) {
    std::string got = inFakeLogind([&] {
      if (c.seatFile) writeFile("/run/systemd/seats/seat0", seatRecord("c7", kUser));
      writeFile("/run/systemd/sessions/c7", sessionRecord(c.type, c.cls, c.display, c.active));
      auto src = NewLogindSessionSource();
      return describe(src->Active());
    });
    if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The monitor wakes the supervisor when seat0's active session changes, and the next answer names the
// new session.
TEST_F(LogindSourceTest, SeatChangeIsSeen) {
  std::string got = inFakeLogind([] {
    writeFile("/run/systemd/seats/seat0", seatRecord("c7", kUser));
    writeFile("/run/systemd/sessions/c7", sessionRecord("x11", "user", ":5", true));
    writeFile("/run/systemd/sessions/c8", sessionRecord("x11", "user", ":6", true));
    auto src = NewLogindSessionSource();
    std::string before = describe(src->Active());
    std::mutex mu;
    std::condition_variable cv;
    int changes = 0;
    if (!src->Watch([&] {
          std::lock_guard<std::mutex> lk(mu);
          ++changes;
          cv.notify_all();
        })) {
      return std::string("watch failed");
    }
    // A temporary file renamed into place, as logind writes its records.
    writeFile("/run/systemd/seats/.seat0.new", seatRecord("c8", kUser));
    ::rename("/run/systemd/seats/.seat0.new", "/run/systemd/seats/seat0");
    bool woke;
    {
      std::unique_lock<std::mutex> lk(mu);
      woke = cv.wait_for(lk, std::chrono::seconds(10), [&] { return changes > 0; });
    }
    std::string after = describe(src->Active());
    src->StopWatching();
    return std::string(woke ? "woke" : "no wake") + " | " + before + " | " + after;
  });
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got,
            "woke | id=c7 uid=65534 user=nobody display=:5 DISPLAY=:5 XDG_RUNTIME_DIR=/run/user/65534 WAYLAND_DISPLAY=- "
            "bus=- | id=c8 uid=65534 user=nobody display=:6 DISPLAY=:6 XDG_RUNTIME_DIR=/run/user/65534 "
            "WAYLAND_DISPLAY=- bus=-");
}

}  // namespace
}  // namespace corvane
