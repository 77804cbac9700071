// The direct link on loopback: sealed 64 KiB messages in one direction (MB/s), and the time from two
// fresh endpoints to a sealed channel over the link (accept + dial + the secret-keyed handshake), which
// is what a session spends between "accepted" and "transport" when the direct link works.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <future>

#include "core/rand.h"
#include "p2p/endpoint.h"
#include "proto/handshake.h"
#include "proto/secure.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

p2p::EndpointOptions loopback() {
  p2p::EndpointOptions o;
  o.bindAddr = "127.0.0.1";
  o.localIPs = std::vector<std::string>{"127.0.0.1"};
  return o;
}

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU seconds used so far by the thread running ex.
double threadCpuSeconds(Executor ex) {
  return RunSync(ex, []() -> Task<double> {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    co_return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }());
}

struct Linked {
  std::shared_ptr<p2p::Endpoint> host, viewer;
  std::shared_ptr<MsgConn> hc, vc;
};

Task<Result<std::shared_ptr<p2p::Endpoint>>> openLoopback() {
  std::string none;
  auto t = p2p::Endpoint::Open(none, loopback());
  co_return co_await std::move(t);
}

Task<Result<std::shared_ptr<p2p::Conn>>> accept(std::shared_ptr<p2p::Endpoint> ep, std::vector<std::string> cands) {
  auto ex = co_await asio::this_coro::executor;
  auto t = ep->HostAccept(Context::Root(ex)->WithTimeout(8s), std::move(cands));
  co_return co_await std::move(t);
}

Task<Result<std::shared_ptr<p2p::Conn>>> dial(std::shared_ptr<p2p::Endpoint> ep, std::vector<std::string> cands) {
  auto ex = co_await asio::this_coro::executor;
  auto t = ep->ViewerDial(Context::Root(ex)->WithTimeout(4s), std::move(cands));
  co_return co_await std::move(t);
}

// Host on hex, viewer on vex (the same executor: both sides share one thread, as in one program).
Linked link(Executor hex, Executor vex) {
  Linked l;
  l.host = *RunSync(hex, openLoopback());
  l.viewer = *RunSync(vex, openLoopback());
  auto d = std::async(std::launch::async, [&] { return RunSync(vex, dial(l.viewer, l.host->Cands())); });
  auto a = RunSync(hex, accept(l.host, l.viewer->Cands()));
  auto dr = d.get();
  if (!a.has_value() || !dr.has_value()) {
    std::fprintf(stderr, "link: %s / %s\n", a.has_value() ? "ok" : a.error().text().c_str(),
                 dr.has_value() ? "ok" : dr.error().text().c_str());
    std::abort();
  }
  l.hc = *a;
  l.vc = *dr;
  return l;
}

// range(0): 1 = host and viewer on one I/O thread; 2 = each on its own, as two programs would be.
void BM_SealedOverDirectLink(benchmark::State& state) {
  IoThread hio, vio;
  auto hex = hio.executor();
  auto vex = state.range(0) == 1 ? hex : vio.executor();
  Linked l = link(hex, vex);
  crypto::Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto tx = *Secure::Create(vex, l.vc, k1, k2);
  auto rx = *Secure::Create(hex, l.hc, k2, k1);
  Bytes payload = RandomBytes(64 * 1024);
  const int perIter = 64;
  double cpu0 = processCpuSeconds();
  double tx0 = threadCpuSeconds(vex), rx0 = threadCpuSeconds(hex);
  for (auto _ : state) {
    auto sender = std::async(std::launch::async, [&] {
      RunSync(vex, [&]() -> Task<void> {
        for (int i = 0; i < perIter; i++) (void)co_await tx->Send(kKindFileData, payload);
      }());
    });
    RunSync(hex, [&]() -> Task<void> {
      for (int i = 0; i < perIter; i++) {
        auto m = co_await rx->Recv();
        if (!m.has_value()) co_return;
      }
    }());
    sender.get();
  }
  double cpu = processCpuSeconds() - cpu0;
  double txCpu = threadCpuSeconds(vex) - tx0, rxCpu = threadCpuSeconds(hex) - rx0;
  double bytes = double(state.iterations()) * perIter * double(payload.size());
  state.SetBytesProcessed(int64_t(bytes));
  // What the machine's load cannot hide: megabytes moved per second of CPU used by the whole process
  // (sender and receiver together), and the CPU seconds per wall second it got.
  state.counters["MB_per_cpu_s"] = cpu > 0 ? bytes / 1e6 / cpu : 0;
  state.counters["cpu_share"] = benchmark::Counter(cpu, benchmark::Counter::kIsRate);
  if (state.range(0) == 2) {
    // Each side's own thread: with a core each, the slower side sets the pace.
    state.counters["send_MB_per_cpu_s"] = txCpu > 0 ? bytes / 1e6 / txCpu : 0;
    state.counters["recv_MB_per_cpu_s"] = rxCpu > 0 ? bytes / 1e6 / rxCpu : 0;
  }
  RunSync(vex, [&]() -> Task<void> {
    (void)tx->Close();
    tx.reset();
    l.vc.reset();
    l.viewer.reset();
    co_return;
  }());
  RunSync(hex, [&]() -> Task<void> {
    (void)rx->Close();
    rx.reset();
    l.hc.reset();
    l.host.reset();
    co_return;
  }());
}
BENCHMARK(BM_SealedOverDirectLink)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two fresh endpoints to an open direct link (the viewer's dial waits dialFirst before its first packet).
void BM_LinkOnly(benchmark::State& state) {
  IoThread io;
  auto ex = io.executor();
  for (auto _ : state) {
    Linked l = link(ex, ex);
    RunSync(ex, [&]() -> Task<void> {
      l.hc->Close();
      l.vc->Close();
      l = Linked{};
      co_return;
    }());
  }
}
BENCHMARK(BM_LinkOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_LinkAndHandshake(benchmark::State& state) {
  IoThread io;
  auto ex = io.executor();
  for (auto _ : state) {
    Linked l = link(ex, ex);
    RunSync(ex, [&]() -> Task<void> {
      std::string secret = RandHex(16);
      auto h = HostHandshake(l.hc, secret, nullptr, nullptr);
      auto v = ViewerHandshake(l.vc, secret);
      auto [hs, vs] = co_await (std::move(h) && std::move(v));
      if (hs.has_value()) (void)(*hs)->Close();
      if (vs.has_value()) (void)(*vs)->Close();
      l = Linked{};
    }());
  }
}
BENCHMARK(BM_LinkAndHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
