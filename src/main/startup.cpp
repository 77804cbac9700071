#include "main/startup.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/accept.h"
#include "app/clip_sync.h"
#include "app/config.h"
#include "app/desktop.h"
#include "app/direct_link.h"
#include "app/guard.h"
#include "app/host_service.h"
#include "app/options.h"
#include "app/session_presence.h"
#include "app/single_instance.h"
#include "app/update_flow.h"
#include "app/viewer.h"
#include "core/async.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/sys.h"
#include "h264/h264.h"
#include "input/input_thread.h"
#include "machine/fingerprint.h"
#include "main/window_role.h"
#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/clipboard.h"
#include "platform/displays.h"
#include "platform/guard_platform.h"
#include "platform/input.h"
#include "platform/session_indicator.h"
#include "platform/window_attention.h"
#include "ui/ai_relay.h"
#include "ui/catalogue_text.h"
#include "ui/launch.h"
#include "update/installer.h"
#include "ui/ui.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr long long kLogLimit = 5242880;  // 5 MiB: a larger log is emptied at start

std::string readTrimmed(const std::string& path, bool* ok) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  *ok = static_cast<bool>(in);
  if (!*ok) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpace(ss.str()));
}

Status writePrivateFile(const std::string& path, const std::string& text) {
  return WriteFileReplacing(path, text, FileAccess::kPrivate, /*sync=*/false);
}

// Prints the host's code to standard error each time it comes online with a new one ("Corvane code:
// 123 456 789"), until ctx ends.
Task<void> printCodes(std::shared_ptr<HostService> host, ContextPtr ctx) {
  auto [queue, unsubscribe] = host->Subscribe();
  std::string shown;
  auto show = [&shown](const HostState& st) {
    if (st.status != "online" || st.code.size() != 9 || st.code == shown) return;
    shown = st.code;
    std::fprintf(stderr, "Corvane code: %s %s %s\n", shown.substr(0, 3).c_str(), shown.substr(3, 3).c_str(),
                 shown.substr(6).c_str());
    std::fflush(stderr);
  };
  show(host->State());
  for (;;) {
    auto next = co_await (queue->async_receive(kUseAwaitable) || ctx->Wait());
    if (next.index() != 0) break;
    auto& [ec, state] = std::get<0>(next);
    if (ec) break;
    show(state);
  }
  unsubscribe();
}

// Waits for SIGINT or SIGTERM, or for the stop context.
Task<void> waitForSignal(asio::signal_set& signals, ContextPtr stop) {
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
  // The update's root step, which the program runs through pkexec: nothing else of the program starts.
  if (args.size() == 4 && args[1] == update::kInstallUpdateFlag) return RunInstallUpdate(args[2], args[3]);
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
  IgnoreBrokenPipe();

  // Roles: the system service supervises an agent in the active session; the agent is the full program
  // without a window of its own, in its per-user folder; where the service runs, a user start is a
  // window on that user's agent.
  const std::string selfExe = SelfExePath();
  if (opts.service) return RunServiceRole(selfExe);
  if (opts.agent) {
    if (!BecomeAgent()) return 1;
    opts.noWindow = true;
  } else if (!opts.noWindow && ServiceAnswers()) {
    return RunWindowProcess(opts.background);
  }

  ProcessHooks().openURL = [agent = opts.agent](const std::string& url) {
    auto st = agent ? AgentOpenURLRole(url) : OpenBrowser(url);
    // The address may carry a launch code or a token: only its path goes to the log.
    if (!st.has_value()) Logf("open %s: %s", url.substr(0, url.find('?')).c_str(), st.error().text().c_str());
  };

  const std::string dataDir = DataDir();
  const std::string logPath = dataDir + "/halvern.log";
  Status logSt = OpenLogFile(logPath, kLogLimit);
  if (!logSt.has_value()) Logf("log file unavailable, logging to standard error: %s", logSt.error().text().c_str());
  if (!WritableDir(dataDir)) {
    Logf("data directory %s is not writable; settings will not be saved", dataDir.c_str());
  }

  SingleInstance instance;
  if (!instance.Acquire(dataDir, opts.agent)) {
    bool ok = false;
    std::string url = readTrimmed(dataDir + "/ui.url", &ok);
    std::string launch = ok ? LaunchFromUIURL(url, static_cast<long long>(::time(nullptr))) : std::string();
    if (!launch.empty() && !opts.noWindow) {
      // A window on the running instance, with the same browser profile.
      if (auto win = OpenProgramWindow(launch, dataDir); !win.has_value()) {
        Logf("window: %s", win.error().text().c_str());
      }
    } else if (opts.noWindow) {
      std::fprintf(stderr, "Corvane is already running\n");
    }
    return 0;
  }

  asio::io_context io;
  auto root = Context::Root(io.get_executor());
  WindowWatch window;  // after io: stopped (window closed) before io goes
  // From here on SIGINT and SIGTERM end the program in order (they are taken before the start line).
  asio::signal_set signals(io, SIGINT, SIGTERM);

  auto cfg = LoadConfig(dataDir);
  SetFingerprintAllowOverride(IsDevBuild());
  Logf("Corvane %s starting", kVersion);
  if (opts.agent) {
    ProcessHooks().attention = [selfExe] { std::thread([selfExe] { AgentAttentionRole(selfExe); }).detach(); };
    ProcessHooks().requestSAS = [] { (void)RequestSecureAttentionRole(); };
    ProcessHooks().agentMode = true;
    Logf("running as the service agent");
  }

  // The H.264 codec library, prepared in the background; sessions stream JPEG until it is loaded.
  if (const char* no = std::getenv("HV_NO_H264"); !no || !*no) {
    auto prepare = [](std::string dir) -> Task<void> {
      Status st = co_await h264::Ensure(h264::DefaultEnsureOptions(dir));
      if (st.has_value()) Logf("H.264 encoder ready (OpenH264 %s)", h264::LoadedVersion().c_str());
      else Logf("H.264 unavailable, using JPEG: %s", st.error().text().c_str());
    };
    Spawn(io.get_executor(), prepare(dataDir), "H.264 preparation");
  }

  // The desktop backend for this session (x11, gnome) is chosen once, at the start; a graphical
  // desktop that cannot be shared says so on the home page and refuses every session (without any
  // graphical session the host still serves files and chat; the screen's calls fail honestly).
  const bool desktopShareable = !CurrentDesktop().refuseSessions;

  // Sessions: the host accepts incoming sessions; the UI's session sockets run the viewer.
  auto accept = std::make_shared<AcceptDeps>();
  if (!desktopShareable) accept->refusal = [] { return std::string("@conn.desktopUnsupported"); };
  accept->root = root;
  accept->direct = MakeDirectTransport();
  accept->hooks.displays = [] { return Displays(); };
  accept->hooks.watchDisplays = [](std::function<void()> changed) { return WatchDisplays(std::move(changed)); };
  accept->hooks.newCapturer = [] { return NewCapturer(); };
  // HV_CODEC=h264 keeps a session that negotiated H.264 on it; otherwise the codec adapts to the screen.
  {
    const char* codec = std::getenv("HV_CODEC");
    accept->hooks.adaptiveCodec = !(codec && std::string(codec) == "h264");
  }
  accept->hooks.input = std::make_shared<InputThread>([] { return NewInputInjector(); });
  if (opts.agent) {
    // Ctrl+Alt+Del goes by the service: on Windows it sends the secure attention sequence; on Linux
    // it answers that the keys are to be pressed (X11 has none). Any failure leaves it to the keys.
    accept->hooks.inputOptions.requestSAS = [] { return RequestSecureAttentionRole(); };
  }
  // One clipboard for the process: host sessions and viewer bridges each sync through it.
  auto clipboard = std::make_shared<ClipboardThread>([] { return NewClipboard(); });
  accept->hooks.clipboard = clipboard;
  GuardOptions gopts;
  gopts.newPlatform = [] { return NewGuardPlatform(); };
  accept->hooks.guardLoop = MakeGuardLoop(gopts);
  accept->hooks.pictureCheck = MakePictureCheck(gopts);
  accept->hooks.hostname = [] { return HostName(); };

  HostService::Options hopts;
  hopts.cfg = cfg;
  hopts.ex = io.get_executor();
  hopts.fingerprint = [] { return GetFingerprint().ToJson(); };
  hopts.acceptSession = MakeAcceptSession(accept);
  if (!desktopShareable) {
    hopts.desktopNote = [] { return std::string("host.desktopUnsupported"); };
  } else if (!NewGuardPlatform()->ForegroundKnown()) {
    hopts.desktopNote = [] { return std::string("host.guardUnavailable"); };
  }
  // Updates: checks against the update source; after a successful installation the program starts
  // again from its own path (by then the new version) with the same arguments.
  const std::string exePath = selfExe;
  hopts.update.source = [] { return updateSource(); };
  hopts.update.dataDir = dataDir;
  hopts.update.runInstaller = [](const std::string& path, const std::string& sha256) {
    return runInstaller(path, sha256);
  };
  hopts.update.afterInstall = [exePath, args, urlFile = dataDir + "/ui.url"] {
    Logf("update installed, restarting");
    RemoveFile(urlFile);
    auto st = RestartProgram(exePath, args);
    Logf("restart after the update: %s", st.error().text().c_str());
  };
  auto host = HostService::Create(std::move(hopts));
  auto runHost = [](std::shared_ptr<HostService> h, ContextPtr ctx) -> Task<void> { co_await h->Run(ctx); };
  Spawn(io.get_executor(), runHost(host, root), "registration loop");
  auto runUpdates = [](std::shared_ptr<HostService> h, ContextPtr ctx) -> Task<void> { co_await h->RunUpdateChecks(ctx); };
  Spawn(io.get_executor(), runUpdates(host, root), "update checks");

  auto ui = UI::NewUI(host, cfg, io.get_executor());
  ViewerOptions vopts;
  vopts.fingerprintHeader = [] { return GetFingerprint().HeaderValue(); };
  vopts.clipboard = clipboard;
  vopts.direct = MakeDirectTransport();
  ui->runViewer = [vopts, root](std::shared_ptr<WsConn> page, std::string server, std::string code,
                                std::shared_ptr<Config> c) -> Task<void> {
    co_await runViewer(page, server, code, c, vopts, root);
  };
  BindAI(*ui, host, ScreenshotSource{[] { return Displays(); }, [] { return NewCapturer(); }});
  Status started = ui->Start(opts.port);
  if (!started.has_value()) {
    Fatal("Corvane could not start its window (local port): " + started.error().text(), !opts.noWindow);
  }
  const std::string urlFile = dataDir + "/ui.url";
  if (auto st = writePrivateFile(urlFile, ui->URL()); !st.has_value()) {
    Logf("ui.url: %s", st.error().text().c_str());
  } else if (opts.agent) {
    if (Status shared = ShareAgentAddress(urlFile); !shared.has_value()) {
      Logf("ui.url: %s", shared.error().text().c_str());
    }
  }
  Logf("UI at http://%s/", ui->Addr().c_str());
  // Someone who started the program from a terminal sees its code there as well as on the home page.
  if (opts.noWindow || StderrIsTerminal()) Spawn(io.get_executor(), printCodes(host, root), "code printer");
  // The service's agent brings the user's window back after it installed an update.
  if (ProcessHooks().agentMode && TakeReopenMarker(dataDir, std::time(nullptr))) {
    auto reopen = [](ContextPtr ctx) -> Task<void> {
      if (!(co_await SleepFor(std::chrono::seconds(2), ctx)).has_value()) co_return;
      if (auto& attention = ProcessHooks().attention) attention();
    };
    Spawn(io.get_executor(), reopen(root), "reopen window");
  }

  if (opts.noWindow) {
    std::fprintf(stderr, "Corvane UI: %s\n", ui->URL().c_str());
    std::fflush(stderr);
  } else {
    // The application window, on a single-use launch address so that the token never appears on a
    // command line. Closing the window ends the program.
    Result<int64_t> win = OpenProgramWindow(ui->LaunchAddress(), dataDir);
    if (!win.has_value()) {
      Logf("window: %s", win.error().text().c_str());
    } else if (*win > 0) {
      ProcessHooks().attention = [] { std::thread([] { AttendWindow(kProgramWindowTitle); }).detach(); };
      if (opts.background) MinimizeWhenShown();
      window.Start(*win, [&io, root] { asio::post(io, [root] { root->Cancel(); }); });
    }
  }

  // Sessions never run unseen: the window comes forward and a notification names the viewer when one
  // starts, and the indicator stays on top while any runs. HV_NO_INDICATOR (tests whose pictures
  // must not include it) leaves the indicator out.
  {
    PresenceOptions popts;
    if (const char* no = std::getenv("HV_NO_INDICATOR"); !no || !*no) {
      popts.newIndicator = [](IndicatorDisconnect onDisconnect) {
        return NewSessionIndicator("", std::move(onDisconnect));
      };
    }
    popts.attention = [] {
      if (auto& attention = ProcessHooks().attention) attention();
    };
    popts.notify = [](const std::string& summary, const std::string& body) {
      std::thread([summary, body] {
        if (auto st = ShowDesktopNotification(summary, body); !st.has_value()) {
          Logf("desktop notification not shown: %s", st.error().text().c_str());
        }
      }).detach();
    };
    // The indicator's thread asks; the session ends from the I/O thread like any other disconnect.
    popts.kick = [ex = io.get_executor(), weak = std::weak_ptr<HostService>(host)](const std::string& sid) {
      asio::post(ex, [weak, sid] {
        if (auto h = weak.lock()) h->Kick(sid);
      });
    };
    popts.text = [](const std::string& lang, const std::string& key) { return CatalogueText(lang, key); };
    Spawn(io.get_executor(), FollowSessions(host, std::make_shared<SessionPresence>(std::move(popts)), root),
          "session presence");
  }

  // Runs until the interface's quit command or a signal.
  Spawn(io.get_executor(), waitForSignal(signals, root), "signal watcher");
  auto waitQuit = [](std::shared_ptr<UI> u, ContextPtr ctx) -> Task<void> {
    co_await (u->WaitQuit() || ctx->Wait());
    ctx->Cancel();
  };
  // Sockets closed on the way out get a moment to send their close frames: the host's registration
  // says "going away", which tells the server that the code is gone for good.
  asio::co_spawn(io, waitQuit(ui, root), [&](std::exception_ptr) {
    auto grace = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    grace->async_wait([&io, grace](boost::system::error_code) { io.stop(); });
  });
  io.run();
  window.Stop();
  ui->Stop();
  RemoveFile(urlFile);
  Logf("Corvane stopped");
  return 0;
}

}  // namespace corvane
