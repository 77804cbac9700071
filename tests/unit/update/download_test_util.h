// A download against a local test server, with its progress calls recorded.
#pragma once

#include <gtest/gtest.h>

#include "update/update.h"
#include "update_test_util.h"

namespace corvane::update {
namespace {

using namespace corvane::updtest;
using namespace std::chrono_literals;

// The installer as this system names it (a Debian package on Linux, a setup program on Windows).
const std::string kDeb = std::string("Corvane-Setup-4.7.0") + InstallerSuffix();

class DownloadTest : public IoFixture {
 protected:
  TestHttpServer srv_{ex()};
  TempDir tmp_;

  // Serves body at /a.zip and returns a manifest Info for it.
  Info serve(const Body& body, bool contentLength = true) {
    srv_.Set("/a.zip", Route{200, body, contentLength});
    Info info;
    info.product = "Corvane";
    info.version = "4.7.0";
    info.url = srv_.URL("/a.zip");
    info.sha256 = body.sha256Hex();
    info.size = body.size();
    return info;
  }

  struct Outcome {
    Result<std::string> result;
    std::vector<std::pair<int64_t, int64_t>> progress;
  };
  Outcome download(const Info& info, const std::string& dir, Duration limit = 60s) {
    auto calls = std::make_shared<std::vector<std::pair<int64_t, int64_t>>>();
    auto r = run(Download(Context::Root(ex()), info, dir, [calls](int64_t d, int64_t t) { calls->emplace_back(d, t); }),
                 limit);
    return Outcome{std::move(r), *calls};
  }
};

}  // namespace
}  // namespace corvane::update
