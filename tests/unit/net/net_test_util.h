// Helpers for the transport tests: a fixture that runs one io_context on the test thread, a raw HTTP
// client, a tiny CONNECT proxy and a self-signed certificate maker.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "net/http_server.h"
#include "net/ws_conn.h"

namespace corvane::nettest {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs coroutines on an io_context driven by the test thread.
class IoFixture : public ::testing::Test {
 protected:
  asio::io_context io_;
  Executor ex() { return io_.get_executor(); }

  // Runs t to completion (failing the test when it takes longer than limit).
  template <typename T>
  T run(Task<T> t, Duration limit = 20s) {
    struct Out {
      std::optional<T> v;
      std::exception_ptr err;
      bool done = false;
    };
    auto out = std::make_shared<Out>();
    asio::co_spawn(io_, std::move(t), [out, this](std::exception_ptr e, T v) {
      out->err = e;
      out->v.emplace(std::move(v));
      out->done = true;
      io_.stop();
    });
    io_.restart();
    io_.run_for(limit);
    if (!out->done) throw std::runtime_error("test task did not finish in time");
    if (out->err) std::rethrow_exception(out->err);
    return std::move(*out->v);
  }
  void run(Task<void> t, Duration limit = 20s) {
    run([](Task<void> inner) -> Task<int> {
      co_await std::move(inner);
      co_return 0;
    }(std::move(t)), limit);
  }
  // Lets pending handlers run for a while (for background work after a test's main task).
  void drain(Duration d) {
    io_.restart();
    io_.run_for(d);
  }
};

Task<void> SleepMs(int ms);

// Passes when r (a Result or Status) failed with code; otherwise says what happened instead.
template <class R>
::testing::AssertionResult FailedWith(const R& r, ErrCode code) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded; expected " << ErrCodeName(code);
  if (r.error().code() != code) {
    return ::testing::AssertionFailure() << "failed with " << ErrCodeName(r.error().code()) << " \""
                                         << r.error().text() << "\"; expected " << ErrCodeName(code);
  }
  return ::testing::AssertionSuccess();
}

// One HTTP response parsed from raw bytes.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Connects to 127.0.0.1:port, sends request, reads until the server closes (or limit passes) and
// returns everything read. closedByPeer tells whether the read ended with the server's close.
struct RawExchange {
  std::string data;
  bool closedByPeer = false;
  Duration elapsed{};
};
// (Coroutines take no default arguments: see core/async.h on g++ 12.)
Task<RawExchange> RawHttp(uint16_t port, std::string request, Duration limit);

// Splits a byte stream of responses (Content-Length framed).
std::vector<RawResponse> ParseResponses(const std::string& raw);

uint16_t PortOf(const std::string& addr);

// A CONNECT proxy on 127.0.0.1 that sends every tunnel to 127.0.0.1:targetPort whatever host the
// client names, and records each request head. Replies with `status` (200 opens the tunnel).
class ConnectProxy {
 public:
  ConnectProxy(Executor ex, uint16_t targetPort, int status = 200);
  ~ConnectProxy();
  uint16_t port() const { return port_; }
  const std::vector<std::string>& heads() const { return *heads_; }

 private:
  std::shared_ptr<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<std::vector<std::string>> heads_ = std::make_shared<std::vector<std::string>>();
};

// A self-signed certificate and key in PEM files under a fresh temporary folder (removed by the
// destructor). sanDns / sanIps name the subject alternative names.
class TestCert {
 public:
  TestCert(const std::vector<std::string>& sanDns, const std::vector<std::string>& sanIps);
  ~TestCert();
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  std::string dir_, certFile_, keyFile_;
};

}  // namespace corvane::nettest
