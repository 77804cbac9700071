// corvane-rendezvous: the rendezvous server. See --help.
#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "core/log.h"
#include "server/hub.h"
#include "server/options.h"
#include "server/transport.h"
#include "server/udp_probe.h"

using namespace corvane;
using namespace corvane::rendezvous;

namespace {

// Many hosts stay connected at once: use every descriptor the system allows this process.
void raiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

struct Listeners {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<UdpProbeServer> udp;
};

// Binds TCP, then UDP on the same number unless --udp names another. When the TCP port was chosen by
// the system and that number is taken for UDP, tries other ports.
Result<Listeners> bindAll(Executor ex, const ServerOptions& o, Router& router) {
  Error last;
  for (int attempt = 0; attempt < 20; attempt++) {
    TransportOptions to;
    to.host = o.listenHost;
    to.port = o.listenPort;
    to.certFile = o.certFile;
    to.keyFile = o.keyFile;
    to.readLimit = kMaxMessageBytes;
    ASSIGN_OR_RETURN(auto transport, Transport::Listen(ex, to, router));
    Listeners l;
    l.transport = std::move(transport);
    if (o.udpPort == 0) return l;
    uint16_t udpPort = o.udpPort > 0 ? static_cast<uint16_t>(o.udpPort) : l.transport->Port();
    auto udp = UdpProbeServer::Open(ex, o.listenHost, udpPort);
    if (udp.has_value()) {
      l.udp = std::move(*udp);
      return l;
    }
    last = udp.error();
    if (o.listenPort != 0 || o.udpPort > 0) break;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseOptions(args);
  if (!parsed.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", parsed.error().text().c_str());
    return 2;
  }
  const ServerOptions& o = *parsed;
  if (o.help) {
    fputs(HelpText().c_str(), stdout);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();

  auto tokens = HostTokens::LoadOrCreate(o.dataDir);
  if (!tokens.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", tokens.error().text().c_str());
    return 1;
  }
  HubOptions ho;
  if (!o.privacyFile.empty()) {
    auto privacy = LoadPrivacyFile(o.privacyFile);
    if (!privacy.has_value()) {
      fprintf(stderr, "corvane-rendezvous: %s\n", privacy.error().text().c_str());
      return 1;
    }
    ho.privacy = std::move(*privacy);
  }
  ho.trustProxy = o.trustProxy;
  ho.hostIdle = o.hostIdle;
  ho.sessionWait = o.sessionWait;
  ho.relayIdle = o.relayIdle;
  ho.relayWrite = o.relayWrite;
  ho.limits.perAddress = kAddressTriesAllowed;
  ho.limits.perCode = kCodeTriesAllowed;
  ho.limits.window = o.guessWindow;
  ho.limits.block = o.guessBlock;

  asio::io_context io(1);
  Metrics metrics;
  // The hub learns the UDP port once it is bound; it is created first because the transport needs
  // its router.
  auto hub = std::make_unique<Hub>(io.get_executor(), ho, std::move(*tokens), metrics);
  auto bound = bindAll(io.get_executor(), o, *hub);
  if (!bound.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", bound.error().text().c_str());
    return 1;
  }
  Listeners& l = *bound;
  ho.udpPort = l.udp ? l.udp->port() : 0;
  hub->SetUdpPort(ho.udpPort);

  l.transport->Start();
  Logf("listening on %s%s", l.transport->Address().c_str(), l.transport->Tls() ? " (tls)" : "");
  if (l.udp) {
    Spawn(io.get_executor(), l.udp->Serve(), "udp probe");
    Logf("udp probe on %s", l.udp->address().c_str());
  } else {
    Logf("udp probe off");
  }

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    Logf("shutting down (signal %d)", sig);
    l.transport->Stop();
    hub->Stop();
    if (l.udp) l.udp->Close();
    // Connections get a few seconds to finish their closing handshakes.
    Spawn(io.get_executor(), [](asio::io_context& io, Transport& t) -> Task<void> {
      auto until = Clock::now() + std::chrono::seconds(6);
      while (t.OpenConnections() > 0 && Clock::now() < until) {
        asio::steady_timer tick(io, std::chrono::milliseconds(20));
        co_await tick.async_wait(kUseAwaitable);
      }
      io.stop();
    }(io, *l.transport), "shutdown");
  });
  io.run();
  Logf("stopped");
  return 0;
}
