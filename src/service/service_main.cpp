#include "service/service_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/desktop.h"
#include "core/log.h"
#include "service/agent_process.h"
#include "service/control_socket.h"
#include "service/service_paths.h"
#include "service/supervisor.h"

namespace corvane {
namespace {

constexpr long long kServiceLogLimit = 2097152;  // 2 MiB: a larger service.log is emptied at start

}  // namespace

ControlSocket::Handlers ServiceHandlers(Supervisor& sup) {
  ControlSocket::Handlers h;
  h.startAgent = [&sup](const PeerCred&) { sup.RequestStart(); };
  // Another user may not undo the seat user's quit (nor start an agent for a session not theirs).
  h.mayStartAgent = [&sup](const PeerCred& p) { return p.uid == 0 || sup.IsActiveUser(p.uid); };
  h.mayRequestSAS = [&sup](const PeerCred& p) { return sup.IsAgent(p.pid, p.uid); };
  h.secureAttention = [] {
    // X11 has no secure attention sequence a service could raise; the agent presses Ctrl+Alt+Del in
    // its session through the ordinary input path instead.
    Logf("secure attention: the agent sends Ctrl+Alt+Del as keys");
    return Status(Unavailable("no secure attention sequence on this system"));
  };
  return h;
}

int RunService(const std::string& exe) {
  if (::geteuid() != 0) Fatal("-service is only for the system service (started by systemd as root)", false);

  ::mkdir(kServiceStateDir, 0755);
  Status logSt = OpenLogFile(std::string(kServiceStateDir) + "/service.log", kServiceLogLimit);
  if (!logSt.has_value()) Logf("service.log unavailable: %s", logSt.error().text().c_str());
  ::mkdir(kServiceRunDir, 0755);

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto source = NewLogindSessionSource();
  Supervisor::Options opts;
  opts.source = source.get();
  opts.startAgent = [exe](const GraphicalSession& s) -> Result<pid_t> {
    if (Status st = PrepareAgentDataDir(s.uid, s.gid); !st.has_value()) return st.error();
    return StartAsUser(s, {exe, "--agent"});
  };
  Supervisor sup(std::move(opts));

  ControlSocket sock;
  ControlSocket::Handlers h = ServiceHandlers(sup);
  if (Status st = sock.Start(kServiceSocket, h); !st.has_value()) {
    Logf("control socket: %s", st.error().text().c_str());
  }
  if (!source->Watch([&sup] { sup.Poke(true); })) Logf("session changes are not watched; checking every 2 s");

  std::thread loop([&sup] { sup.Run(); });
  Logf("service running");
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  Logf("signal %d received", sig);
  sup.Stop();
  loop.join();
  source->StopWatching();
  sock.Stop();
  Logf("service stopped");
  return 0;
}

}  // namespace corvane
