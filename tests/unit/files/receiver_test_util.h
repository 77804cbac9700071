// Messages for a Receiver and a fixture that records its reports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "files/receiver.h"

namespace corvane::files {
namespace {

FX op(const std::string& o, const std::string& rel = "", uint32_t fid = 0, const std::string& job = "j1") {
  FX m;
  m.op = o;
  m.job = job;
  m.rel = rel;
  m.fid = fid;
  return m;
}

// A "begin" announcing size bytes, a "start" announcing total.
FX sized(FX m, int64_t size) {
  m.size = size;
  return m;
}
FX start(int64_t total, const std::string& job = "j1") {
  FX m = op("start", "", 0, job);
  m.total = total;
  return m;
}
constexpr int64_t kBig = int64_t(1) << 40;

Bytes chunk(uint32_t fid, const std::string& s) {
  Bytes b(4 + s.size());
  PutDataFid(b.data(), fid);
  std::copy(s.begin(), s.end(), b.begin() + 4);
  return b;
}

// A receiver with a fake clock that records its progress reports.
struct Fixture {
  Receiver rx;
  std::vector<Progress> reports;
  Receiver::TimePoint t{std::chrono::seconds(1000)};
  Fixture() {
    rx.OnProgress = [this](const Progress& p) { reports.push_back(p); };
    rx.now = [this] { return t; };
  }
  // Sends one whole file: begin, data in one chunk (none when empty), end.
  void file(uint32_t fid, const std::string& rel, const std::string& content, const std::string& job = "j1") {
    ASSERT_TRUE(rx.Handle(sized(op("begin", rel, fid, job), int64_t(content.size()))).has_value()) << rel;
    if (!content.empty()) {
      ASSERT_TRUE(rx.Data(chunk(fid, content)).second.has_value());
    }
    ASSERT_TRUE(rx.Handle(op("end", "", fid, job)).has_value());
  }
};

}  // namespace
}  // namespace corvane::files
