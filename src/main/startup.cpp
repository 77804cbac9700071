#include "main/startup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config.h"
#include "app/desktop.h"
#include "app/host_service.h"
#include "app/options.h"
#include "app/single_instance.h"
#include "core/async.h"
#include "core/log.h"
#include "core/strings.h"
#include "machine/fingerprint.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr long long kLogLimit = 5242880;  // 5 MiB: a larger log is emptied at start

std::string readTrimmed(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  if (!*ok) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpace(ss.str()));
}

Status writePrivateFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return ErrnoError(errno, "create " + tmp);
  ::fchmod(fileno(f), 0600);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return ErrnoError(e, "write " + path);
  }
  return Ok();
}

// Waits for SIGINT or SIGTERM, or for the stop context.
Task<void> waitForSignal(asio::io_context& io, ContextPtr stop) {
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto r = co_await (signals.async_wait(kUseAwaitable) || stop->Wait());
  if (r.index() == 0) {
    auto [ec, sig] = std::get<0>(r);
    if (!ec) Logf("signal %d received, stopping", sig);
  }
  stop->Cancel();
}

}  // namespace

int RunMain(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "corvane" : fs::path(args[0]).filename().string();
  ParseOutcome parsed = ParseOptions(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.kind == ParseOutcome::kHelp) {
    std::fputs(UsageText(program).c_str(), stdout);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kBad) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), UsageText(program).c_str());
    return 2;
  }
  CmdOptions opts = parsed.opts;
  ::signal(SIGPIPE, SIG_IGN);

  // Roles. The service and its agent keep the host reachable across log-on and log-off; on this platform
  // they arrive with the system service, so asking for them is an error rather than a silent fallback.
  if (opts.service || opts.agent) {
    std::fprintf(stderr, "Corvane: the %s role is not available on this platform yet; start corvane without -%s\n",
                 opts.service ? "service" : "agent", opts.service ? "service" : "agent");
    return 1;
  }

  ProcessHooks().openURL = [](const std::string& url) {
    auto st = OpenBrowser(url);
    if (!st.has_value()) Logf("open %s: %s", url.c_str(), st.error().text().c_str());
  };

  const std::string dataDir = DataDir();
  const std::string logPath = dataDir + "/halvern.log";
  Status logSt = OpenLogFile(logPath, kLogLimit);
  if (!logSt.has_value()) Logf("log file unavailable, logging to standard error: %s", logSt.error().text().c_str());
  struct stat dirSt;
  if (::stat(dataDir.c_str(), &dirSt) != 0 || ::access(dataDir.c_str(), W_OK) != 0) {
    Logf("data directory %s is not writable; settings will not be saved", dataDir.c_str());
  }

  SingleInstance instance;
  if (!instance.Acquire(dataDir, false)) {
    bool ok = false;
    std::string url = readTrimmed(dataDir + "/ui.url", &ok);
    if (ok && !url.empty() && !opts.noWindow) {
      ProcessHooks().openURL(url);
    } else if (opts.noWindow) {
      std::fprintf(stderr, "Corvane is already running\n");
    }
    return 0;
  }

  auto cfg = LoadConfig(dataDir);
  SetFingerprintAllowOverride(IsDevBuild());
  Logf("Corvane %s starting", kVersion);

  asio::io_context io;
  auto root = Context::Root(io.get_executor());

  HostService::Options hopts;
  hopts.cfg = cfg;
  hopts.ex = io.get_executor();
  hopts.fingerprint = [] { return GetFingerprint().ToJson(); };
  auto host = HostService::Create(std::move(hopts));
  auto runHost = [](std::shared_ptr<HostService> h, ContextPtr ctx) -> Task<void> { co_await h->Run(ctx); };
  Spawn(io.get_executor(), runHost(host, root), "registration loop");

  Spawn(io.get_executor(), waitForSignal(io, root), "signal watcher");

  // Runs until a signal (and, with the interface, until its quit command) cancels the root.
  auto waitDone = [](ContextPtr ctx) -> Task<void> { co_await ctx->Wait(); };
  bool finished = false;
  asio::co_spawn(io, waitDone(root), [&](std::exception_ptr) {
    finished = true;
    io.stop();
  });
  io.run();
  (void)finished;
  Logf("Corvane stopped");
  return 0;
}

}  // namespace corvane
