// A private Xvfb server for a test, stopped when the object goes away. Its display number is reserved
// for the object's whole life, also after Kill(): the object holds the number's abstract socket name
// (bound, never listening), which every X server on Linux binds and which Xvfb's -displayfd search skips
// when taken. The server itself listens only on the socket file. So a test that kills its server never
// meets another test's server under the same number; its clients get "connection refused".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace corvane::testing {

class XvfbServer {
 public:
  // Starts `Xvfb -screen 0 WxHxDepth -noreset <extra>` and waits up to 10 s until it accepts
  // connections. Returns null and sets *err when it does not come up.
  static std::unique_ptr<XvfbServer> Start(int w, int h, int depth, const std::vector<std::string>& extra,
                                           std::string* err);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& Name() const { return name_; }  // ":N"
  pid_t Pid() const { return pid_; }
  // Stops the server now (SIGTERM, then waits for it). The display number stays reserved.
  void Kill();

 private:
  XvfbServer() = default;
  static std::unique_ptr<XvfbServer> startOn(int n, int reservation, int w, int h, int depth,
                                             const std::vector<std::string>& extra, std::string* err);
  pid_t pid_ = -1;
  int reservation_ = -1;  // the bound abstract socket that holds the display number
  std::string name_;
};

// Polls until pred holds, every 10 ms, for at most limit; whether it held.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs a command with DISPLAY set to `display`; returns its exit status (-1 when it could not run).
int RunWithDisplay(const std::string& display, const std::vector<std::string>& argv);

}  // namespace corvane::testing
