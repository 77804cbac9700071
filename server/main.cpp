// corvane-rendezvous: the rendezvous server. See --help.
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "server/ai/service.h"
#include "server/cluster.h"
#include "server/hub.h"
#include "server/node_bus.h"
#include "server/session_forward.h"
#include "server/redis.h"
#include "server/options.h"
#include "server/transport.h"
#include "server/udp_probe.h"

using namespace corvane;
using namespace corvane::rendezvous;

namespace {

// Many hosts stay connected at once: use every descriptor the system allows this process. Returns the
// limit in force.
size_t raiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // An unprivileged process may raise its soft limit as far as the hard one. rl takes the new
  // value after setrlimit succeeds, so a refused request still returns the old soft limit, the one
  // in force.
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // Unlimited becomes 1048576 (1 << 20), since main derives a connection ceiling from this number
  // and needs it finite.
  return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
}

bool isLoopback(const std::string& host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

// Points at the Metrics object in main for the refusal callback in bindAll, which has no metrics
// parameter. Set it before bindAll runs: the callback dereferences it directly.
Metrics* gMetrics = nullptr;

// udp stays null when the probe is off, so test it before use; bindAll sets transport in every
// Listeners it returns.
struct Listeners {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<UdpProbeServer> udp;
};

// Binds TCP, then UDP on the same number unless --udp names another. When the TCP port was chosen by
// the system and that number is taken for UDP, tries other ports.
Result<Listeners> bindAll(Executor ex, const ServerOptions& o, const SocketCaps::Limits& caps, Router& router) {
  Error last;
  // A further round needs both port numbers free to change. Example: the system gives TCP 40001
  // but UDP 40001 is taken; this round's Listeners goes out of scope with its transport, and the
  // next Listen asks for a port afresh.
  for (int attempt = 0; attempt < 20; attempt++) {
    TransportOptions to;
    to.host = o.listenHost;
    to.port = o.listenPort;
    to.certFile = o.certFile;
    to.keyFile = o.keyFile;
    to.readLimit = kMaxMessageBytes;
    to.caps = caps;
    if (o.trustProxy) to.proxies = o.trustedProxies;
    to.onRefused = [](SocketCaps::Verdict v) {
      if (v == SocketCaps::Verdict::kBusy) gMetrics->socketsRefusedBusy++;
      else if (v == SocketCaps::Verdict::kTooMany) gMetrics->socketsRefusedPerAddress++;
      else gMetrics->socketsDropped++;
    };
    ASSIGN_OR_RETURN(auto transport, Transport::Listen(ex, to, router));
    Listeners l;
    l.transport = std::move(transport);
    if (o.udpPort == 0) return l;
    // Zero has returned above, so a value that is not positive is negative here: no --udp was
    // given, and UDP follows TCP. With listenPort 0 the number is known only after the TCP bind,
    // hence the order.
    uint16_t udpPort = o.udpPort > 0 ? static_cast<uint16_t>(o.udpPort) : l.transport->Port();
    auto udp = UdpProbeServer::Open(ex, o.listenHost, udpPort);
    if (udp.has_value()) {
      l.udp = std::move(*udp);
      return l;
    }
    last = udp.error();
    // A fixed TCP port or a port named by --udp would be the same next round, so trying again
    // could not pick another number.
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
    // Exit status 2 stands for a bad command line or setting, 1 for a start that failed on files,
    // secrets or sockets.
    return 2;
  }
  const ServerOptions& o = *parsed;
  if (o.help) {
    fputs(HelpText().c_str(), stdout);
    return 0;
  }
  // By default, writing to a connection whose peer has closed can raise SIGPIPE and end the whole
  // process. Ignored, it becomes a write error (EPIPE) on that one connection.
  signal(SIGPIPE, SIG_IGN);
  size_t fileLimit = raiseFileLimit();
  const size_t scale = static_cast<size_t>(o.addressCapScale);
  SocketCaps::Limits caps;
  // Zero means --max-connections was not given, as the flag accepts 1 and up. The ceiling then
  // comes from the file limit, so raiseFileLimit has to run first.
  caps.maxConnections = o.maxConnections != 0 ? o.maxConnections : ConnectionCeiling(fileLimit, caps.refuseBand);
  // IPv6: twice the address's number per /64, eight times per /48.
  const size_t levelMult[kCapLevels] = {1, 2, 8};
  // With --address-cap-scale 3 the three levels get 3, 6 and 24 times kSocketsPerAddress.
  for (size_t i = 0; i < kCapLevels; i++) caps.perAddress[i] = size_t{kSocketsPerAddress} * scale * levelMult[i];
  caps.addressShare = std::min(1.0, caps.addressShare * static_cast<double>(scale));

  std::optional<RedisTarget> redisTarget;
  if (!o.redisUrl.empty()) {
    auto t = ParseRedisUrl(o.redisUrl);
    if (!t.has_value()) {
      fprintf(stderr, "corvane-rendezvous: --redis: %s\n", t.error().text().c_str());
      return 2;
    }
    redisTarget = *t;
  }
  // Nodes of one cluster sign host tokens with one secret, so that any of them checks a reclaim.
  // The data folder holds the AI case store either way (alone, also the server's own secret).
  if (redisTarget && ::mkdir(o.dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "corvane-rendezvous: create %s: %s\n", o.dataDir.c_str(), strerror(errno));
    return 1;
  }
  auto tokens = redisTarget ? HostTokens::LoadShared(o.clusterSecretFile) : HostTokens::LoadOrCreate(o.dataDir);
  if (!tokens.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", tokens.error().text().c_str());
    return 1;
  }
  HubOptions ho;
  ho.nodeLinks = redisTarget.has_value();
  // The node links' proofs are made under the cluster secret too.
  const HostTokens linkSecret = *tokens;
  if (!o.privacyFile.empty()) {
    auto privacy = LoadPrivacyFile(o.privacyFile);
    if (!privacy.has_value()) {
      fprintf(stderr, "corvane-rendezvous: %s\n", privacy.error().text().c_str());
      return 1;
    }
    ho.privacy = std::move(*privacy);
  }
  ho.trustProxy = o.trustProxy;
  ho.proxies = o.trustedProxies;
  // Scale and level multiply: at scale 2 the /48 level (8) gets a burst of 960 registrations and
  // 16 a second after that. pendingPerViewer follows the level but not the scale.
  for (size_t i = 0; i < kCapLevels; i++) {
    size_t mult = levelMult[i];
    ho.caps.hostsPerAddress[i] = size_t{kHostsPerAddress} * scale * mult;
    ho.caps.registerBurst[i] = 60.0 * static_cast<double>(scale * mult);
    ho.caps.registerPerSecond[i] = static_cast<double>(scale * mult);
    ho.caps.pendingPerViewer[i] = size_t{kPendingPerViewer} * mult;
  }
  ho.caps.pendingPerCode = kPendingPerCode;
  ho.caps.handshakeWait = o.handshakeWait;
  ho.hostIdle = o.hostIdle;
  ho.sessionWait = o.sessionWait;
  ho.relayIdle = o.relayIdle;
  ho.relayWrite = o.relayWrite;
  // Positional: the first five values stand in the order the help text prints them, which is IPv4
  // address, /24, IPv6 /64, /56 and /48. Reordering them would silently give a network another
  // one's limit.
  ho.limits.perLevel = {kAddressTriesAllowed, kNet24TriesAllowed, kAddressTriesAllowed,
                        kNet56TriesAllowed,   kNet48TriesAllowed, kAddressTriesAllowed};
  ho.limits.perCode = kCodeTriesAllowed;
  ho.limits.globalBurst = kServerTriesBurst;
  ho.limits.globalPerSecond = kServerTriesPerMinute / 60.0;
  ho.limits.window = o.guessWindow;
  ho.limits.block = o.guessBlock;

  // The AI service is made before the I/O context so that it outlives every request task.
  ai::AiOptions aiOpts = o.ai;
  if (auto st = ai::ResolveAiOptions(aiOpts); !st.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", st.error().text().c_str());
    return 2;
  }
  auto prompts = ai::Prompts::Load(aiOpts.promptsDir);
  if (!prompts.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", prompts.error().text().c_str());
    return 1;
  }
  auto caseStore = ai::CaseStore::Open(o.dataDir + "/ai.sqlite");
  if (!caseStore.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", caseStore.error().text().c_str());
    return 1;
  }
  // Breaks a cycle: the service is built before the hub, yet its two callbacks ask the hub. They
  // capture this variable by reference and read it at call time, so until it is set below they
  // answer nullopt and false.
  Hub* hubForAi = nullptr;
  ai::AiService aiService(aiOpts, aiOpts.Configured() ? ai::MakeOpenAiBackend(aiOpts) : nullptr,
                          std::move(*caseStore), std::move(*prompts),
                          [&hubForAi](const std::string& code,
                                      const std::string& callerKey) -> std::optional<std::string> {
                            if (hubForAi == nullptr) return std::nullopt;
                            return hubForAi->PairedHost(code, callerKey);
                          },
                          [&hubForAi](const std::string& code, const std::string& fpKey, const std::string& token) {
                            return hubForAi != nullptr && hubForAi->HostTokenValid(code, fpKey, token);
                          });

  // One thread, the one in main, runs this loop. NodeBus relies on that, as it keeps its state
  // without locks.
  asio::io_context io(1);
  Metrics metrics;
  gMetrics = &metrics;
  // The hub learns the UDP port once it is bound; it is created first because the transport needs
  // its router.
  auto hub = std::make_unique<Hub>(io.get_executor(), ho, std::move(*tokens), metrics);
  hubForAi = hub.get();
  hub->SetAi(&aiService);
  aiService.SetMetrics(&metrics);
  auto bound = bindAll(io.get_executor(), o, caps, *hub);
  if (!bound.has_value()) {
    fprintf(stderr, "corvane-rendezvous: %s\n", bound.error().text().c_str());
    return 1;
  }
  Listeners& l = *bound;
  ho.udpPort = l.udp ? l.udp->port() : 0;
  hub->SetUdpPort(ho.udpPort);

  // Several nodes: codes and presence go through Redis, on this loop.
  std::unique_ptr<RedisClient> redis;
  std::unique_ptr<NodeDirectory> directory;
  std::unique_ptr<SharedGuessLimits> sharedLimits;
  std::unique_ptr<ai::SharedQuota> sharedQuota;
  std::unique_ptr<RedisClient> subscriber;  // pub/sub takes a connection of its own
  std::unique_ptr<NodeBus> bus;
  std::unique_ptr<SessionForwarder> forwarder;
  if (redisTarget) {
    RedisClient::Options ro;
    ro.target = *redisTarget;
    redis = std::make_unique<RedisClient>(io.get_executor(), ro);
    ClusterOptions co;
    co.nodeId = o.nodeId;
    co.nodeAddr = o.nodeAddr.empty() ? l.transport->Address() : o.nodeAddr;
    // A node serving TLS is reached over TLS by the others too.
    if (l.transport->Tls()) co.nodeAddr = "wss://" + co.nodeAddr;
    directory = std::make_unique<NodeDirectory>(io.get_executor(), *redis, co);
    hub->SetDirectory(directory.get());
    sharedLimits = std::make_unique<SharedGuessLimits>(io.get_executor(), *redis, ho.limits);
    hub->SetSharedLimits(sharedLimits.get());
    sharedQuota = std::make_unique<ai::SharedQuota>(
        io.get_executor(), *redis, ai::Quota::ForAddress(aiOpts.perComputerPerDay, aiOpts.perAddressPerMonth));
    aiService.SetSharedQuota(sharedQuota.get());
    subscriber = std::make_unique<RedisClient>(io.get_executor(), ro);
    bus = std::make_unique<NodeBus>(io.get_executor(), *redis, *subscriber, co.nodeId);
    hub->SetNodeBus(bus.get());
    const size_t readLimit = kMaxMessageBytes;
    // Takes linkSecret because the tokens object itself was moved into the hub. The dial callback
    // captures by value: readLimit ends with this block, while the forwarder lives on until after
    // the loop.
    forwarder = std::make_unique<SessionForwarder>(
        io.get_executor(), *redis, linkSecret, co.nodeId,
        [readLimit, ca = o.nodeCaFile](std::string url) {
          return DialSocket(std::move(url), std::chrono::seconds(5), readLimit, ca);
        });
    hub->SetForwarder(forwarder.get());
    metrics.more = [&redis, &directory, &bus, &forwarder] {
      return RenderNodeMetrics(*redis, *directory, bus.get()) + RenderForwardMetrics(*forwarder);
    };
    // Started once everything is wired: the NodeBus constructor has by now put its subscription on
    // subscriber, and the hub holds its cluster parts.
    redis->Start();
    subscriber->Start();
    directory->Start();
    Logf("node %s of a cluster (redis %s, reached at %s)", co.nodeId.c_str(), o.redisUrl.c_str(),
         co.nodeAddr.c_str());
  }

  l.transport->Start();
  Logf("listening on %s%s", l.transport->Address().c_str(), l.transport->Tls() ? " (tls)" : "");
  if (!l.transport->Tls() && !isLoopback(o.listenHost)) {
    Logf("warning: listening on %s without TLS: host codes and relayed handshakes travel in clear; "
         "give --cert and --key to serve wss://",
         o.listenHost.c_str());
  }
  Logf("serving at most %zu connections at once (open-file limit %zu)", caps.maxConnections, fileLimit);
  if (aiOpts.Configured()) {
    // The backend's address without its path (the key never goes to the log).
    std::string where = aiOpts.baseUrl.substr(0, aiOpts.baseUrl.find('/', aiOpts.baseUrl.find("//") + 2));
    Logf("ai service on: model \"%s\" at %s%s", aiOpts.model.c_str(), where.c_str(),
         aiOpts.apiKey.empty() ? "" : " (with key)");
  } else {
    Logf("ai service off (no --ai-url)");
  }
  if (o.trustProxy) Logf("trusting X-Forwarded-For from %s", o.trustedProxies.ToString().c_str());
  if (l.udp) {
    Spawn(io.get_executor(), l.udp->Serve(), "udp probe");
    Logf("udp probe on %s", l.udp->address().c_str());
  } else {
    Logf("udp probe off");
  }

  asio::signal_set signals(io, SIGTERM, SIGINT);
  // The wait is armed once, so the shutdown sequence runs for the first signal and a second one
  // does not restart it. ec is set when the wait is cancelled.
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    Logf("shutting down (signal %d)", sig);
    l.transport->Stop();
    hub->Stop();
    if (directory) directory->Stop();
    if (l.udp) l.udp->Close();
    // Connections get a few seconds to finish their closing handshakes.
    Spawn(io.get_executor(), [](asio::io_context& io, Transport& t) -> Task<void> {
      // io and t are parameters, not captures: the lambda object is gone after the Spawn
      // statement, while a coroutine keeps its parameters in its frame. The loop looks every 20
      // ms, and after 6 s io.stop() ends io.run() even with connections left.
      auto until = Clock::now() + std::chrono::seconds(6);
      while (t.OpenConnections() > 0 && Clock::now() < until) {
        asio::steady_timer tick(io, std::chrono::milliseconds(20));
        co_await tick.async_wait(kUseAwaitable);
      }
      io.stop();
    }(io, *l.transport), "shutdown");
  });
  io.run();
  // The hub and the AI service outlive the cluster objects and were given raw pointers to them, so
  // each pointer is cleared before its object is destroyed.
  hub->SetDirectory(nullptr);
  hub->SetSharedLimits(nullptr);
  hub->SetNodeBus(nullptr);
  hub->SetForwarder(nullptr);
  sharedLimits.reset();
  aiService.SetSharedQuota(nullptr);
  sharedQuota.reset();
  // The callback holds references to the unique_ptrs and dereferences them, so it has to go before
  // they are reset.
  metrics.more = nullptr;
  // Users go before what they use: the bus holds references to both clients, and the forwarder and
  // directory were built on *redis, so redis is reset last.
  forwarder.reset();
  bus.reset();
  subscriber.reset();
  directory.reset();
  redis.reset();
  Logf("stopped");
  return 0;
}
