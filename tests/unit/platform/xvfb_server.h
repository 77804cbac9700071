// A private Xvfb server for a test: started with -displayfd (so it picks a free display number) and
// -noreset, stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <memory>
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
  // Stops the server now (SIGTERM, then waits for it).
  void Kill();

 private:
  XvfbServer() = default;
  pid_t pid_ = -1;
  std::string name_;
};

// Runs a command with DISPLAY set to `display`; returns its exit status (-1 when it could not run).
int RunWithDisplay(const std::string& display, const std::vector<std::string>& argv);

}  // namespace corvane::testing
