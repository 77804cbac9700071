/*
 * Brings up a headless compositor with its own session bus for a test, and runs probe programs on
 * it. Start saves the environment, points it at a fresh folder, then launches the bus, the media
 * daemons and the compositor in that order, since each inherits the environment set before it.
 * StartProbe relies on that same environment and hands the child's pipes to a ChildLines, which
 * buffers output and ends the child on destruction. A failed Start simply returns, and the
 * destructor undoes whatever had been done.
 */
#include "mutter_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into args, so args must outlive it and stay unchanged until exec; the closing
// null is what exec needs to find the end.
std::vector<char*> cargv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Waits for pid to end, at most timeout; true when it did.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // ECHILD means the child was already collected, which counts as ended; a result of 0 means it
    // is still running.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads one line from fd within the timeout.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string s;
  const auto deadline = Clock::now() + timeout;
  // Reading one byte at a time never takes anything past the newline, and the poll before each
  // byte keeps the whole line within one deadline. Timeout, end of file and an empty line all give
  // "".
  while (s.empty() || s.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return "";
    char c;
    if (read(fd, &c, 1) != 1) return "";
    s += c;
  }
  s.pop_back();
  return s;
}

}  // namespace

std::string BuildBinDir() {
  // Two levels up from the executable: build/tests/x gives build, then build/bin. If the link
  // can't be read, the result is the relative path "bin".
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin").string();
}

ChildLines::~ChildLines() {
  if (in_ >= 0) close(in_);  // the probe ends when its input closes
  if (!reap(pid_, std::chrono::seconds(2))) {
    kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(2));
  }
  // Closed only after the child is gone, so its last writes don't meet a pipe without a reader.
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ChildLines::WaitFor(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered lines are tried before the deadline is checked. A line that doesn't match is
    // consumed too: later calls won't offer it again, though seen_ keeps it.
    while (!pending_.empty()) {
      std::string line = pending_.front();
      pending_.erase(pending_.begin());
      if (match(line)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    // Zero is end of file: the child closed its output, so no further line can come.
    if (n <= 0) return std::nullopt;
    partial_.append(buf, size_t(n));
    size_t nl;
    // A read may end mid-line. "rea" followed by "dy\nfoo" queues "ready" and leaves "foo" in
    // partial_ for the next read.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      pending_.push_back(partial_.substr(0, nl));
      seen_.push_back(pending_.back());
      if (std::getenv("CORVANE_TEST_DESKTOP_LOGS")) std::fprintf(stderr, "probe: %s\n", pending_.back().c_str());
      partial_.erase(0, nl + 1);
    }
  }
}

pid_t MutterDesktop::spawn(const std::vector<std::string>& argv, bool inGroup) {
  std::vector<std::string> args = argv;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, inGroup ? pgid_ : 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      if (!std::getenv("CORVANE_TEST_DESKTOP_LOGS")) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
    }
    auto v = cargv(args);
    execvp(v[0], v.data());
    // A failed exec shows only as exit status 127; the caller of spawn still gets a valid pid.
    _exit(127);
  }
  if (pid > 0) {
    setpgid(pid, inGroup ? pgid_ : pid);  // both sides, so the group exists before either goes on
    children_.push_back(pid);
  }
  return pid;
}

std::unique_ptr<MutterDesktop> MutterDesktop::Start(const std::vector<std::string>& monitors, std::string* err) {
  std::unique_ptr<MutterDesktop> d(new MutterDesktop());
  // Saved before the first change, so every early return below can be undone by the destructor.
  // nullopt records a variable that was unset, as distinct from an empty one.
  for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY"}) {
    const char* v = std::getenv(k);
    d->savedEnv_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  char tmpl[] = "/tmp/wayland-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *err = std::string("mkdtemp: ") + strerror(errno);
    return nullptr;
  }
  d->runtimeDir_ = tmpl;
  chmod(tmpl, 0700);
  setenv("XDG_RUNTIME_DIR", tmpl, 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "wayland", 1);

  // The bus first: it leads the process group, and tells its address on a pipe.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *err = "pipe failed";
    return nullptr;
  }
  pid_t bus = fork();
  if (bus == 0) {
    setpgid(0, 0);
    dup2(fds[1], 3);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", nullptr);
    _exit(127);
  }
  // With the parent's write end closed, a daemon that dies early gives end of file at once instead
  // of using up the ten seconds.
  close(fds[1]);
  if (bus < 0) {
    close(fds[0]);
    *err = "fork failed";
    return nullptr;
  }
  setpgid(bus, bus);
  // Must be set before any spawn with inGroup, which joins this group; from here on the destructor
  // can also signal it.
  d->pgid_ = bus;
  d->children_.push_back(bus);
  std::string addr = readLine(fds[0], std::chrono::seconds(10));
  close(fds[0]);
  if (addr.empty()) {
    *err = "dbus-daemon did not report its address";
    return nullptr;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);

  d->spawn({"pipewire"}, true);
  // WirePlumber links the streams; without it a screen-cast stream never leaves the paused state.
  d->spawn({"wireplumber"}, true);
  std::vector<std::string> mutter = {"mutter", "--headless", "--wayland", "--no-x11"};
  // Each monitor gets its own flag: {"1280x720", "800x600"} adds --virtual-monitor 1280x720
  // --virtual-monitor 800x600.
  for (const auto& m : monitors) {
    mutter.push_back("--virtual-monitor");
    mutter.push_back(m);
  }
  d->spawn(mutter, true);
  // Ready when the compositor owns its remote-desktop name on the bus (gdbus waits for the name).
  pid_t wait = fork();
  if (wait == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("gdbus", "gdbus", "wait", "--session", "--timeout", "15", "org.gnome.Mutter.RemoteDesktop", nullptr);
    _exit(127);
  }
  int st = 0;
  // This wait has no deadline of its own; gdbus's 15 second timeout bounds it. The helper is
  // collected here, so it isn't added to children_.
  if (wait < 0 || waitpid(wait, &st, 0) != wait || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *err = "the headless compositor did not come up (org.gnome.Mutter.RemoteDesktop)";
    return nullptr;
  }
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  return d;
}

std::unique_ptr<ChildLines> MutterDesktop::StartProbe(std::string* err, const std::vector<std::string>& args) {
  int out[2], in[2];
  // Close-on-exec keeps these ends out of other programs started later. A stray copy of in[1]
  // would keep the probe's input open after ChildLines closes it.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    *err = "pipe failed";
    return nullptr;
  }
  const std::string path = BuildBinDir() + "/corvane-wlprobe";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto v = cargv(argv);
    execv(path.c_str(), v.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  // Owned from here on, so the failure return below also closes the pipes and ends the probe.
  auto probe = std::make_unique<ChildLines>(pid, out[0], in[1]);
  // rfind at position 0 is a prefix test. Accepting "error" as well ends the wait at once and puts
  // the probe's own line in *err.
  auto ready = probe->WaitFor([](const std::string& l) { return l.rfind("ready", 0) == 0 || l.rfind("error", 0) == 0; },
                              std::chrono::seconds(10));
  if (!ready || ready->rfind("ready", 0) != 0) {
    *err = "corvane-wlprobe did not show its window: " + ready.value_or("(no answer)");
    return nullptr;
  }
  return probe;
}

MutterDesktop::~MutterDesktop() {
  // pgid_ is still -1 if the bus never started, and negating that would signal process 1.
  if (pgid_ > 0) kill(-pgid_, SIGTERM);
  for (pid_t p : children_) {
    if (!reap(p, std::chrono::seconds(3))) {
      kill(-pgid_, SIGKILL);
      kill(p, SIGKILL);
      reap(p, std::chrono::seconds(2));
    }
  }
  // Restored once the children have been waited for; an empty optional means the variable was
  // unset before Start.
  for (const auto& [k, v] : savedEnv_) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }
  if (!runtimeDir_.empty()) {
    // The error_code overload keeps a file system error from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
  }
}

}  // namespace corvane::testing
