// A UI server on loopback with fakes behind it, for the server's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "net/ws_conn.h"
#include "os_test_util.h"
#include "raw_http.h"
#include "ui/static_files.h"
#include "ui/ui.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;  // keeps the order of members as received
using testing::RawHttp;
using testing::RawResponse;
using testing::RequestText;
using testing::UpgradeHeaders;
using Headers = std::vector<std::pair<std::string, std::string>>;

[[maybe_unused]] std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::testing::MakeTempDir("corvane-ui-test-");
    cfg_ = std::make_shared<Config>(dir_ + "/config.json", "ws://127.0.0.1:9");
    host_ = makeHost();
    ui_ = UI::NewUI(host_, cfg_, ex());
    auto st = ui_->Start(0);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    addr_ = ui_->Addr();
  }

  void TearDown() override {
    if (ui_) ui_->Stop();
    RunSync(ex(), [this]() -> Task<void> {
      ui_.reset();
      host_.reset();
      co_return;
    }());
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<HostService> makeHost() {
    HostService::Options o;
    o.cfg = cfg_;
    o.ex = ex();
    o.hostname = [] { return std::string("desk-1"); };
    o.fingerprint = [] { return json{{"g", "x"}}; };
    return HostService::Create(std::move(o));
  }

  Executor ex() { return io_.executor(); }

  // One HTTP exchange; Host is the server's address unless headers name one.
  RawResponse http(const std::string& method, const std::string& target, Headers headers = {},
                   const std::string& body = "") {
    bool hasHost = false;
    for (auto& h : headers) hasHost |= (h.first == "Host");
    if (!hasHost) headers.insert(headers.begin(), {"Host", addr_});
    auto r = RunSync(ex(), RawHttp(addr_, RequestText(method, target, headers, body)));
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": " << (r.has_value() ? "" : r.error().text());
    return r.has_value() ? *r : RawResponse{};
  }

  std::string tokenQuery() const { return "t=" + ui_->Token(); }

  std::shared_ptr<WsConn> dial(const std::string& pathAndQuery, DialOptions opts = {}) {
    auto r = RunSync(ex(), WsConn::Dial("ws://" + addr_ + pathAndQuery, opts));
    EXPECT_TRUE(r.has_value()) << pathAndQuery << ": " << (r.has_value() ? "" : r.error().text());
    return r.has_value() ? *r : nullptr;
  }

  // The next text message as JSON, or an error (closed socket, deadline, not JSON).
  Result<ojson> readJson(const std::shared_ptr<WsConn>& ws, Duration limit = 5s) {
    return RunSync(ex(), [&]() -> Task<Result<ojson>> {
      ws->SetReadDeadline(Clock::now() + limit);
      auto m = co_await ws->ReadMessage();
      if (!m.has_value()) co_return m.error();
      auto j = ojson::parse(AsText(m->data), nullptr, false);
      if (j.is_discarded()) co_return Internal("not JSON: " + std::string(AsText(m->data)));
      co_return j;
    }());
  }

  // Reads states until one satisfies pred.
  Result<ojson> readStateUntil(const std::shared_ptr<WsConn>& ws, const std::function<bool(const ojson&)>& pred) {
    auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      auto j = readJson(ws, end - Clock::now());
      if (!j.has_value()) return j;
      if ((*j)["t"] == "state" && pred(*j)) return j;
    }
    return DeadlineExceeded("no matching state");
  }

  void send(const std::shared_ptr<WsConn>& ws, const std::string& text) {
    auto st = RunSync(ex(), ws->WriteText(text));
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  void closeConn(const std::shared_ptr<WsConn>& ws) {
    if (!ws) return;
    RunSync(ex(), [ws]() -> Task<void> {
      ws->Close();
      co_return;
    }());
  }

  std::string prepareKey(const std::string& code = "123456789") {
    auto r = http("POST", "/api/prepare?" + tokenQuery(), {{"Content-Type", "application/json"}},
                  json{{"code", code}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("k", std::string()) : "";
  }

  IoThread io_;
  std::string dir_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<HostService> host_;
  std::shared_ptr<UI> ui_;
  std::string addr_;
};

// ---------------------------------------------------------------------------------------------------
// Start, address and token.

}  // namespace
}  // namespace corvane
