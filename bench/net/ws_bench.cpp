// WebSocket throughput on loopback: a client writes binary messages to a server route that reads them
// and acknowledges each batch. Both ends run on one I/O thread, as in the program, so the figure is the
// cost of both sides together (framing, masking, copies, system calls).
#include <benchmark/benchmark.h>

#include "core/async.h"
#include "net/http_server.h"
#include "net/ws_conn.h"

namespace corvane {
namespace {

constexpr int kBatch = 16;  // messages per acknowledgement

// Reads messages and answers "ok" after every kBatch of them.
Task<void> sink(std::shared_ptr<WsConn> c) {
  for (int n = 1;; n++) {
    auto m = co_await c->ReadMessage();
    if (!m.has_value()) co_return;
    if (n % kBatch == 0 && !(co_await c->WriteText("ok")).has_value()) co_return;
  }
}

Task<Status> sendBatch(std::shared_ptr<WsConn> c, const Bytes* msg) {
  for (int i = 0; i < kBatch; i++) CO_RETURN_IF_ERROR(co_await c->WriteMessage(MsgType::kBinary, *msg));
  CO_ASSIGN_OR_RETURN(Message ack, co_await c->ReadMessage());
  if (AsText(ack.data) != "ok") co_return Internal("unexpected acknowledgement");
  co_return Ok();
}

Task<Result<std::shared_ptr<WsConn>>> dialSink(std::string url) {
  DialOptions o;
  o.proxy = "";
  co_return co_await WsConn::Dial(std::move(url), std::move(o));
}

void BM_WsThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  IoThread io;
  auto server = std::make_unique<HttpServer>(io.executor());
  server->HandleWebSocket("/sink", nullptr, [](HttpRequest, std::shared_ptr<WsConn> c) -> Task<void> {
    co_await sink(std::move(c));
  });
  auto addr = server->Listen("127.0.0.1", 0);
  if (!addr.has_value()) {
    state.SkipWithError(addr.error().text().c_str());
    return;
  }
  server->Start();
  auto conn = RunSync(io.executor(), dialSink("ws://" + *addr + "/sink"));
  if (!conn.has_value()) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  Bytes msg(size);
  for (size_t i = 0; i < size; i++) msg[i] = static_cast<uint8_t>(i * 13);
  for (auto _ : state) {
    auto st = RunSync(io.executor(), sendBatch(*conn, &msg));
    if (!st.has_value()) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * static_cast<int64_t>(size));
  (*conn)->Close();
  conn = Result<std::shared_ptr<WsConn>>();
  server->Stop();
  server.reset();
  RunSync(io.executor(), []() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(kUseAwaitable);
  }());
}
BENCHMARK(BM_WsThroughput)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
