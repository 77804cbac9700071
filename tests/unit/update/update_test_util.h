// Helpers for the update tests: an HTTP server on loopback whose bodies are generated while they are
// sent (so a 500 MiB archive never sits in memory or on disk before the download), a writer of stored
// ZIP archives, Ed25519 test keys made at run time, and an io_context fixture.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/encoding.h"

namespace corvane::updtest {

using namespace std::chrono_literals;

// A body: each segment is some literal bytes followed by a run of zero bytes.
struct Segment {
  std::string bytes;
  int64_t zeros = 0;
};
struct Body {
  std::vector<Segment> segs;
  int64_t size() const;
  std::string sha256Hex() const;  // lower case, computed by streaming the segments
  std::string text() const;        // the whole body (small bodies only)
};
inline Body TextBody(std::string s) { return Body{{Segment{std::move(s), 0}}}; }

struct Route {
  int status = 200;
  Body body;
  bool contentLength = true;  // false: no length, the body ends when the server closes
};

class TestHttpServer {
 public:
  explicit TestHttpServer(Executor ex);
  ~TestHttpServer();
  void Set(const std::string& path, Route r);
  std::string URL(const std::string& path) const;
  // Request heads received so far, and how often path was asked for.
  std::vector<std::string> Heads() const;
  int Hits(const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

struct ZipEntry {
  std::string name;
  std::string data;
};
// A stored (uncompressed) ZIP archive of entries in order. With padTo > 0, an entry "padding.bin" of
// zero bytes comes last, sized so that the whole archive is exactly padTo bytes.
Body ZipBody(const std::vector<ZipEntry>& entries, int64_t padTo = 0);

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  const Bytes& pub() const { return pub_; }
  std::string pubBase64() const { return Base64Encode(pub_); }
  Bytes Sign(const std::string& msg) const;
  // update.json for payload: {"payload": Base64(payload), "sig": Base64(signature)}.
  std::string Manifest(const std::string& payload) const;

 private:
  void* key_ = nullptr;
  Bytes pub_;
};

// A fresh temporary folder, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Runs coroutines on an io_context driven by the test thread.
class IoFixture : public ::testing::Test {
 protected:
  asio::io_context io_;
  Executor ex() { return io_.get_executor(); }

  template <typename T>
  T run(Task<T> t, Duration limit = 60s) {
    auto out = std::make_shared<std::optional<T>>();
    auto err = std::make_shared<std::exception_ptr>();
    asio::co_spawn(io_, std::move(t), [out, err, this](std::exception_ptr e, T v) {
      *err = e;
      out->emplace(std::move(v));
      io_.stop();
    });
    io_.restart();
    io_.run_for(limit);
    if (!out->has_value()) throw std::runtime_error("test task did not finish in time");
    if (*err) std::rethrow_exception(*err);
    return std::move(**out);
  }
};

}  // namespace corvane::updtest
