// The wire of one SendPaths call, recorded, and a fixture that runs it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/send.h"

namespace corvane::files {
namespace {

// What one SendPaths call put on the wire, one line per message: "start total=.. count=..",
// "mkdir rel", "begin rel size", "data <n bytes>", "end", "done", "error <err>".
struct Wire {
  std::vector<std::string> lines;
  std::vector<FX> fx;
  std::map<uint32_t, std::string> content;
  std::function<void(const FX&)> onFX;
  std::function<void()> onData;
};

Task<Status> run(ContextPtr ctx, Wire& w, std::vector<std::string> paths, std::vector<std::string>* prog = nullptr) {
  auto sendJSON = [&w](const FX& m) -> Task<Status> {
    w.fx.push_back(m);
    std::string l = m.op;
    if (m.op == "start") l += " total=" + std::to_string(m.total) + " count=" + std::to_string(m.count);
    if (!m.rel.empty()) l += " " + m.rel;
    if (m.op == "begin") l += " " + std::to_string(m.size);
    if (!m.err.empty()) l += " " + m.err;
    // The JSON form leaves zero members out.
    auto j = m.ToJson();
    if (m.op == "begin" && m.size == 0) {
      EXPECT_FALSE(j.contains("size"));
    }
    if (m.op == "start" && m.total == 0) {
      EXPECT_FALSE(j.contains("total"));
    }
    w.lines.push_back(l);
    if (w.onFX) w.onFX(m);
    co_return Ok();
  };
  auto sendData = [&w](std::span<const uint8_t> b) -> Task<Status> {
    EXPECT_GT(b.size(), 4u);
    EXPECT_LE(b.size(), 4u + kChunkSize);
    uint32_t fid = *DataFid(b);
    w.content[fid].append(reinterpret_cast<const char*>(b.data() + 4), b.size() - 4);
    if (w.lines.empty() || w.lines.back().rfind("data", 0) != 0) w.lines.push_back("data");
    if (w.onData) w.onData();
    co_return Ok();
  };
  ProgressFn pf;
  if (prog) pf = [prog](int64_t s, int64_t t, const std::string& rel) {
    prog->push_back(std::to_string(s) + "/" + std::to_string(t) + " " + rel);
  };
  co_return co_await SendPaths(ctx, "job", std::move(paths), sendJSON, sendData, pf);
}

class SendPathsTest : public ::testing::Test {
 protected:
  IoThread io;
  Status send(Wire& w, std::vector<std::string> paths, ContextPtr ctx = nullptr,
              std::vector<std::string>* prog = nullptr) {
    if (!ctx) ctx = Context::Root(io.executor());
    return RunSync(io.executor(), run(ctx, w, std::move(paths), prog));
  }
};

}  // namespace
}  // namespace corvane::files
