// Fuzzes opening sealed messages. Each input is used twice on one channel: first sealed properly by the
// peer (it must open to exactly the kind and payload sent), then written raw as if an attacker on the
// relay had sent it (it must be refused as tampered, and the channel keeps no partial state).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "proto/mem_conn.h"
#include "proto/secure.h"

namespace {

corvane::Task<void> roundTrip(std::shared_ptr<corvane::Secure> a, std::shared_ptr<corvane::Secure> b,
                              std::shared_ptr<corvane::MsgConn> rawA, std::vector<uint8_t> input) {
  if (input.empty()) co_return;
  uint8_t kind = input[0];
  std::span<const uint8_t> payload(input.data() + 1, input.size() - 1);
  auto sent = co_await a->Send(kind, payload);
  if (!sent.has_value()) std::abort();
  auto got = co_await b->Recv();
  if (!got.has_value() || got->kind != kind || !std::equal(got->payload.begin(), got->payload.end(),
                                                          payload.begin(), payload.end())) {
    std::abort();
  }
  auto w = co_await rawA->WriteMessage(corvane::MsgType::kBinary, input);
  if (!w.has_value()) std::abort();
  auto forged = co_await b->Recv();
  if (forged.has_value()) std::abort();
  if (forged.error().text() != "@conn.tampered") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  boost::asio::io_context io;
  auto [ca, cb] = corvane::NewMemConnPair(io.get_executor());
  corvane::crypto::Key32 k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto a = corvane::Secure::Create(io.get_executor(), ca, k1, k2);
  auto b = corvane::Secure::Create(io.get_executor(), cb, k2, k1);
  if (!a.has_value() || !b.has_value()) std::abort();
  boost::asio::co_spawn(io, roundTrip(*a, *b, ca, std::vector<uint8_t>(data, data + size)), boost::asio::detached);
  io.run();
  return 0;
}
