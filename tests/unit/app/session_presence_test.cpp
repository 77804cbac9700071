// SessionPresence against a real HostService session table and the fake indicator: attention and a
// notification for each new session (once), one indicator row per running session in the host's
// language, no window when none runs, and the indicator's Disconnect ending that session.
#include "app/session_presence.h"

#include <gtest/gtest.h>

#include "app/host_service.h"
#include "platform/fake/fake_indicator.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct Kicked : SessionHandle {
  int kicks = 0;
  void Kick() override { kicks++; }
};

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<Config>("/nonexistent/config.json", "ws://127.0.0.1:1");
    root_ = Context::Root(io_.get_executor());
    HostService::Options o;
    o.cfg = cfg_;
    o.ex = io_.get_executor();
    o.hostname = [] { return std::string("desk-1"); };
    o.fingerprint = [] { return nlohmann::ordered_json{{"g", "x"}}; };
    host_ = HostService::Create(std::move(o));
    PresenceOptions p;
    p.newIndicator = [this](IndicatorDisconnect onDisconnect) {
      made_++;
      auto f = std::make_unique<fake::FakeIndicator>(std::move(onDisconnect));
      indicator_ = f.get();
      return f;
    };
    p.attention = [this] { attentions_++; };
    p.notify = [this](const std::string& s, const std::string& b) { notes_.push_back(s + " | " + b); };
    p.kick = [this](const std::string& sid) { host_->Kick(sid); };
    // A two-language catalogue.
    p.text = [](const std::string& lang, const std::string& key) -> std::string {
      const bool th = lang == "th";
      if (key == "ind.row") return th ? "เซสชัน: {0}" : "Remote session: {0}";
      if (key == "ind.notifyTitle") return th ? "มีคนเชื่อมต่อ" : "Someone is connected";
      if (key == "ind.notifyBody") return th ? "{0} เห็นหน้าจอ" : "{0} can see your screen";
      if (key == "sess.disconnect") return th ? "ตัดการเชื่อมต่อ" : "Disconnect";
      return key;
    };
    presence_ = std::make_shared<SessionPresence>(std::move(p));
    Spawn(io_.get_executor(), FollowSessions(host_, presence_, root_), "presence");
  }
  void TearDown() override {
    root_->Cancel();
    io_.run_for(20ms);
  }
  bool runUntil(std::function<bool()> pred, Duration limit = 5s) {
    auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) {
      io_.run_for(5ms);
      if (io_.stopped()) io_.restart();
    }
    return pred();
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    if (indicator_) {
      for (auto& r : indicator_->Current().rows) out.push_back(r.label);
    }
    return out;
  }

  asio::io_context io_;
  ContextPtr root_;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<HostService> host_;
  std::shared_ptr<SessionPresence> presence_;
  fake::FakeIndicator* indicator_ = nullptr;
  int made_ = 0, attentions_ = 0;
  std::vector<std::string> notes_;
};

TEST_F(PresenceTest, SessionsComeAndGo) {
  io_.run_for(20ms);
  EXPECT_EQ(made_, 0) << "no indicator before any session";
  EXPECT_EQ(attentions_, 0);

  auto a = std::make_shared<Kicked>();
  host_->AddSession("sid-a", "198.51.100.4", "relay", a);
  ASSERT_TRUE(runUntil([&] { return labels().size() == 1; }));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Remote session: 198.51.100.4"}));
  EXPECT_EQ(indicator_->Current().disconnect, "Disconnect");
  EXPECT_EQ(attentions_, 1);
  EXPECT_EQ(notes_, (std::vector<std::string>{"Someone is connected | 198.51.100.4 can see your screen"}));

  // Other state changes (a chat line) neither notify again nor change the rows.
  host_->AddChat("sid-a", "admin", "hello", "", 1);
  io_.run_for(30ms);
  EXPECT_EQ(attentions_, 1);
  EXPECT_EQ(notes_.size(), 1u);

  // A second session: noticed once more; both rows shown; the language follows the host's.
  auto b = std::make_shared<Kicked>();
  host_->AddSession("sid-b", "203.0.113.7", "p2p", b);
  ASSERT_TRUE(runUntil([&] { return labels().size() == 2; }));
  EXPECT_EQ(attentions_, 2);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1], "Someone is connected | 203.0.113.7 can see your screen");
  host_->SetLang("th");
  ASSERT_TRUE(runUntil([&] { return !labels().empty() && labels()[0] == "เซสชัน: 198.51.100.4"; }));
  EXPECT_EQ(indicator_->Current().disconnect, "ตัดการเชื่อมต่อ");
  EXPECT_EQ(attentions_, 2);

  host_->RemoveSession("sid-a");
  ASSERT_TRUE(runUntil([&] { return labels().size() == 1; }));
  EXPECT_EQ(labels(), (std::vector<std::string>{"เซสชัน: 203.0.113.7"}));
  host_->RemoveSession("sid-b");
  ASSERT_TRUE(runUntil([&] { return labels().empty(); }));
  EXPECT_TRUE(indicator_->Current().rows.empty()) << "the window goes with the last session";
  EXPECT_EQ(made_, 1) << "one indicator for the whole process";
  EXPECT_EQ(a->kicks + b->kicks, 0);
}

TEST_F(PresenceTest, DisconnectInTheIndicatorEndsThatSession) {
  auto a = std::make_shared<Kicked>();
  auto b = std::make_shared<Kicked>();
  host_->AddSession("sid-a", "198.51.100.4", "relay", a);
  host_->AddSession("sid-b", "203.0.113.7", "relay", b);
  ASSERT_TRUE(runUntil([&] { return labels().size() == 2; }));
  EXPECT_TRUE(indicator_->Press("sid-b"));
  EXPECT_EQ(b->kicks, 1);
  EXPECT_EQ(a->kicks, 0);
  // A row of a session that has ended in the meantime kicks nothing.
  host_->RemoveSession("sid-a");
  ASSERT_TRUE(runUntil([&] { return labels().size() == 1; }));
  presence_->Disconnect("sid-a");
  EXPECT_EQ(a->kicks, 0);
}

}  // namespace
}  // namespace corvane
