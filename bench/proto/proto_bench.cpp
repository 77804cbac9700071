// Secure channel costs: a whole handshake (one Argon2id per side), the key derivation alone, the
// security code's derivation, and Secure's throughput for 64 KiB messages (seal, in-memory transfer,
// open) on one I/O thread.
#include <benchmark/benchmark.h>

#include "core/async.h"
#include "proto/handshake.h"
#include "proto/internal/key_schedule.h"
#include "proto/mem_conn.h"
#include "proto/secure.h"
#include "proto/security_code.h"

namespace corvane {
namespace {

Task<bool> handshakeOnce() {
  auto [h, v] = NewMemConnPair(co_await asio::this_coro::executor);
  auto [hr, vr] = co_await (HostHandshake(h, "123456789", {}, {}) && ViewerHandshake(v, "123456789"));
  co_return hr.has_value() && vr.has_value();
}

void BM_Handshake(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, handshakeOnce(), [&](std::exception_ptr, bool r) { ok = r; });
    io.restart();
    io.run();
    if (!ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeriveSessionKeys(benchmark::State& state) {
  crypto::Key32 shared{};
  shared.fill(7);
  Bytes transcript = *proto::BuildTranscript(Bytes(32, 1), Bytes(16, 2), Bytes(32, 3), Bytes(16, 4));
  for (auto _ : state) {
    auto k = proto::DeriveSessionKeys(shared, "123456789", transcript);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_DeriveSessionKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

// The security code of one handshake: seed (SHA-256, HKDF) and the Argon2id step (2 passes, 128 MiB,
// 2 lanes), as each side runs it once the handshake is done. Run under `taskset -c 0,1` for a 2-core
// machine.
void BM_SecurityCode(benchmark::State& state) {
  crypto::Key32 shared{};
  shared.fill(7);
  Bytes transcript = *proto::BuildTranscript(Bytes(32, 1), Bytes(16, 2), Bytes(32, 3), Bytes(16, 4));
  for (auto _ : state) {
    auto seed = MakeSecurityCodeSeed(shared, transcript);
    auto code = DeriveSecurityCode(*seed);
    if (!code.has_value()) {
      state.SkipWithError("derivation failed");
      break;
    }
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_SecurityCode)->Unit(benchmark::kMillisecond)->UseRealTime();

// How the receiver takes each message: Recv (kind and payload apart); Recv and then a new buffer with
// the kind byte put back in front, as the viewer bridge once built for its page; RecvPlain, the whole
// plaintext in the buffer it was read into, as the bridge forwards it now.
enum RecvMode { kRecv = 0, kRecvRebuild = 1, kRecvPlain = 2 };

// n messages of the given size from host to viewer; the receiver runs beside the sender.
Task<bool> pump(std::shared_ptr<Secure> tx, std::shared_ptr<Secure> rx, const Bytes& payload, int n,
                RecvMode mode = kRecv) {
  auto recvAll = [](std::shared_ptr<Secure> rx, int n, RecvMode mode) -> Task<bool> {
    for (int i = 0; i < n; i++) {
      if (mode == kRecvPlain) {
        auto r = co_await rx->RecvPlain();
        if (!r.has_value()) co_return false;
        benchmark::DoNotOptimize(r->data());
        continue;
      }
      auto r = co_await rx->Recv();
      if (!r.has_value()) co_return false;
      if (mode == kRecvRebuild) {
        Bytes msg;
        msg.reserve(r->payload.size() + 1);
        msg.push_back(r->kind);
        msg.insert(msg.end(), r->payload.begin(), r->payload.end());
        benchmark::DoNotOptimize(msg.data());
      }
    }
    co_return true;
  };
  auto sendAll = [](std::shared_ptr<Secure> tx, const Bytes& payload, int n) -> Task<bool> {
    for (int i = 0; i < n; i++) {
      if (!(co_await tx->Send(kKindFileData, payload)).has_value()) co_return false;
    }
    co_return true;
  };
  auto [a, b] = co_await (sendAll(tx, payload, n) && recvAll(rx, n, mode));
  co_return a && b;
}

void BM_SecureSendRecv(benchmark::State& state) {
  asio::io_context io;
  crypto::Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto [h, v] = NewMemConnPair(io.get_executor(), MemConnOptions{.capacity = 16});
  auto tx = *Secure::Create(io.get_executor(), h, k1, k2);
  auto rx = *Secure::Create(io.get_executor(), v, k2, k1);
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5a);
  constexpr int kBatch = 64;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, pump(tx, rx, payload, kBatch, RecvMode(state.range(1))),
                   [&](std::exception_ptr, bool r) { ok = r; });
    io.restart();
    io.run();
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Sender and receiver share the one I/O thread, so CPU time is the per-core cost (and stays honest on
// a busy machine).
// The second argument is the RecvMode.
BENCHMARK(BM_SecureSendRecv)
    ->Args({64 * 1024, kRecv})
    ->Args({1024, kRecv})
    ->Args({64 * 1024, kRecvRebuild})
    ->Args({64 * 1024, kRecvPlain})
    ->Args({1024, kRecvRebuild})
    ->Args({1024, kRecvPlain});

// The cipher alone, seal then open of one 64 KiB message, to show what the channel adds around it.
void BM_AesGcmSealOpen(benchmark::State& state) {
  crypto::Key32 key{};
  key.fill(3);
  auto gcm = *crypto::AesGcm::Create(key);
  Bytes payload(static_cast<size_t>(state.range(0)), 0x5a);
  Bytes sealed(payload.size() + 1 + crypto::AesGcm::kTagSize);
  crypto::AesGcm::Nonce nonce{};
  uint8_t kind = kKindFileData;
  for (auto _ : state) {
    nonce[11]++;
    (void)gcm.Seal(nonce, crypto::ByteView(&kind, 1), payload, sealed.data());
    if (!gcm.Open(nonce, sealed, sealed.data()).has_value()) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmSealOpen)->Arg(64 * 1024);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
