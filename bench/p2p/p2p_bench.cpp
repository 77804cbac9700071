// The direct link on loopback: sealed 64 KiB messages in one direction (MB/s), and the time from two
// fresh endpoints to a sealed channel over the link (accept + dial + the secret-keyed handshake), which
// is what a session spends between "accepted" and "transport" when the direct link works.
#include <benchmark/benchmark.h>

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

struct Linked {
  std::shared_ptr<p2p::Endpoint> host, viewer;
  std::shared_ptr<MsgConn> hc, vc;
};

Task<Linked> link() {
  Linked l;
  std::string none;
  auto h = p2p::Endpoint::Open(none, loopback());
  l.host = *co_await std::move(h);
  auto v = p2p::Endpoint::Open(none, loopback());
  l.viewer = *co_await std::move(v);
  auto ex = co_await asio::this_coro::executor;
  auto actx = Context::Root(ex)->WithTimeout(8s);
  auto dctx = Context::Root(ex)->WithTimeout(4s);
  auto a = l.host->HostAccept(actx, l.viewer->Cands());
  auto d = l.viewer->ViewerDial(dctx, l.host->Cands());
  auto [ra, rd] = co_await (std::move(a) && std::move(d));
  l.hc = *ra;
  l.vc = *rd;
  co_return l;
}

void BM_SealedOverDirectLink(benchmark::State& state) {
  IoThread io;
  auto ex = io.executor();
  Linked l = RunSync(ex, link());
  crypto::Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto tx = *Secure::Create(ex, l.vc, k1, k2);
  auto rx = *Secure::Create(ex, l.hc, k2, k1);
  Bytes payload = RandomBytes(64 * 1024);
  const int perIter = 64;
  for (auto _ : state) {
    RunSync(ex, [&]() -> Task<void> {
      auto sender = [&]() -> Task<void> {
        for (int i = 0; i < perIter; i++) (void)co_await tx->Send(kKindFileData, payload);
      };
      auto receiver = [&]() -> Task<void> {
        for (int i = 0; i < perIter; i++) {
          auto m = co_await rx->Recv();
          if (!m.has_value()) co_return;
        }
      };
      co_await (sender() && receiver());
    }());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * perIter * int64_t(payload.size()));
  RunSync(ex, [&]() -> Task<void> {
    (void)tx->Close();
    (void)rx->Close();
    co_return;
  }());
}
BENCHMARK(BM_SealedOverDirectLink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LinkAndHandshake(benchmark::State& state) {
  IoThread io;
  auto ex = io.executor();
  for (auto _ : state) {
    RunSync(ex, [&]() -> Task<void> {
      Linked l = co_await link();
      std::string secret = RandHex(16);
      auto h = HostHandshake(l.hc, secret, nullptr, nullptr);
      auto v = ViewerHandshake(l.vc, secret);
      auto [hs, vs] = co_await (std::move(h) && std::move(v));
      if (hs.has_value()) (void)(*hs)->Close();
      if (vs.has_value()) (void)(*vs)->Close();
    }());
  }
}
BENCHMARK(BM_LinkAndHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
