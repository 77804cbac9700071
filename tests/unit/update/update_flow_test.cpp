// The host's update flow against a local update server: checks, the offered update in the host state,
// refusal during a session, download progress, errors and retries, the installer step and the marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "app/host_service.h"
#include "app/update_flow.h"
#include "core/log.h"
#include "core/sys.h"
#include "update/installer.h"
#include "update/update.h"
#include "update_test_util.h"

namespace corvane {
namespace {

using namespace corvane::updtest;
using nlohmann::json;
namespace fs = std::filesystem;

// The installer as this system names it (a Debian package on Linux, a setup program on Windows).
const std::string kDeb = std::string("Corvane-Setup-4.7.0") + update::InstallerSuffix();

// Stands in for a live connection. Kick does nothing because the test ends the session itself with
// RemoveSession; while the object is registered, the host counts as controlled.
struct NoopSession : SessionHandle {
  void Kick() override {}
};

// Puts a local server, a signing key and one host on a single io_context. The host's coroutines
// advance only while run() or waitUntil() drives that context, so a test that reads the state
// straight after a command sees what the command set before it returned.
class UpdateFlowTest : public IoFixture {
 protected:
  void SetUp() override {
    SetLogCapture(&log_);
    key_ = std::make_unique<TestKey>();
    cfg_ = std::make_shared<Config>("/nonexistent/config.json", "ws://127.0.0.1:1");
  }
  void TearDown() override {
    // log_ is a member of the fixture: the capture has to end before the string is destroyed.
    SetLogCapture(nullptr);
    // The role belongs to the process, not to the fixture, so a test that turned it on would
    // otherwise change the tests after it.
    ProcessHooks().agentMode = false;
  }

  // Publishes version with an archive holding installer bytes; sha overrides the manifest's checksum.
  void publish(const std::string& version, const Body& archive, const std::string& sha = "") {
    // Every version is served under the same path, so Hits("/a.zip") adds up the downloads of all
    // versions a test publishes.
    srv_.Set("/a.zip", Route{200, archive});
    // The size stays that of the real archive even when sha is given, so an override breaks the
    // checksum and nothing else.
    json info{{"product", "Corvane"},
              {"version", version},
              {"url", srv_.URL("/a.zip")},
              {"sha256", sha.empty() ? archive.sha256Hex() : sha},
              {"size", archive.size()},
              {"date", "2026-12-01"},
              {"notes", {{"en", "Fixes"}, {"de", "Fehlerbehebungen"}}}};
    srv_.Set("/update.json", Route{200, TextBody(key_->Manifest(info.dump()))});
  }

  // Builds the host with fakes for the two last steps, the installer and what follows it. Tests
  // that need a blocking installer or a fake clock fill in their own Options instead.
  std::shared_ptr<HostService> make() {
    HostService::Options o;
    o.cfg = cfg_;
    o.ex = ex();
    o.hostname = [] { return std::string("test-host"); };
    // Asked for through a function that reads the server and key when called, so publish() may
    // come before or after make().
    o.update.source = [this] { return UpdateSource{srv_.URL("/update.json"), key_->pub()}; };
    o.update.dataDir = data_.path();
    // Records the path and looks for the marker at the very moment the installer would run, since
    // a failed installation removes it again. The lock is there because the call need not come
    // from the test's thread.
    o.update.runInstaller = [this](const std::string& path, const std::string&) -> Status {
      std::lock_guard<std::mutex> lock(mu_);
      installed_.push_back(path);
      markerSeen_ = Exists(data_ / kReopenMarker);
      return installerResult_;
    };
    // Goes up only after an installer that succeeded; tests wait for it as the end of the flow.
    o.update.afterInstall = [this] { ++afterInstall_; };
    host_ = HostService::Create(std::move(o));
    return host_;
  }

  void check() {
    // The host and the context are passed as parameters, which the coroutine keeps in its own
    // frame. Captures would live in the temporary lambda, which is gone while the coroutine still
    // runs.
    run([](std::shared_ptr<HostService> h, ContextPtr ctx) -> Task<int> {
      co_await h->checkUpdate(ctx);
      co_return 0;
    }(host_, Context::Root(ex())));
  }

  // Nothing while no update is offered. The trip through text yields a plain json value, whose
  // objects compare equal whatever order their keys were written in.
  std::optional<json> upd() {
    auto u = host_->State().update;
    if (!u) return std::nullopt;
    return json::parse(u->dump());
  }
  // Gives "" without an offer, so a waiting condition can call it at any time.
  std::string stage() {
    auto u = upd();
    return u ? u->value("stage", "") : "";
  }

  // Runs the io_context until pred holds (or fails the test after limit).
  void waitUntil(const std::function<bool()>& pred, const char* what, Duration limit = 30s) {
    auto end = Clock::now() + limit;
    // The condition is tested before each slice, so one that already holds returns without driving
    // the context at all.
    while (!pred()) {
      // FAIL leaves only this helper; the calling test goes on to its next line.
      if (Clock::now() > end) FAIL() << "timed out waiting for " << what;
      // run() stops the context when its task ends, and a stopped context returns from run_for at
      // once until it is restarted.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }

  int count(const std::string& needle) {
    int n = 0;
    for (size_t p = log_.find(needle); p != std::string::npos; p = log_.find(needle, p + 1)) ++n;
    return n;
  }

  std::string log_;
  std::unique_ptr<TestKey> key_;
  std::shared_ptr<Config> cfg_;
  TestHttpServer srv_{ex()};
  TempDir data_;
  std::shared_ptr<HostService> host_;
  std::mutex mu_;
  std::vector<std::string> installed_;
  bool markerSeen_ = false;
  Status installerResult_ = Ok();
  int afterInstall_ = 0;
};

TEST_F(UpdateFlowTest, ANewerVersionIsOfferedAndLoggedOnce) {
  publish("4.7.0", ZipBody({{kDeb, "deb"}}));
  make();
  EXPECT_FALSE(upd().has_value());
  check();
  // Compares the whole object, so an extra key, such as an "err" left behind, fails here as well.
  EXPECT_EQ(upd(), (json{{"version", "4.7.0"},
                         {"notes", {{"de", "Fehlerbehebungen"}, {"en", "Fixes"}}},
                         {"stage", "available"},
                         {"pct", 0}}));
  EXPECT_EQ(json::parse(host_->State().ToJsonText())["update"]["stage"], "available");
  // A second check that finds the version already on offer must not write the log line again.
  check();
  EXPECT_EQ(count("update available: 4.7.0"), 1);

  // The same version again while the state is "error": back to "available", not logged again.
  host_->setUpdate("error", 0, "download: HTTP 500");
  check();
  EXPECT_EQ(stage(), "available");
  EXPECT_FALSE(upd()->contains("err"));
  EXPECT_EQ(count("update available: 4.7.0"), 1);

  // A newer version replaces the offer and is logged.
  publish("4.8.0", ZipBody({{kDeb, "deb"}}));
  check();
  // Unlike the repeated 4.7.0, a different newer version replaces the stored one without any
  // command from the user.
  EXPECT_EQ((*upd())["version"], "4.8.0");
  EXPECT_EQ(count("update available: 4.8.0"), 1);
}

TEST_F(UpdateFlowTest, SameOrOlderVersionsFailedChecksAndOtherKeysChangeNothing) {
  make();
  // None of these is newer than the running version; the last shows that a leading "v" and a
  // suffix do not make an equal number count as newer.
  for (const char* v : {"4.6.1", "4.6.0", "v4.6.1-beta"}) {
    publish(v, ZipBody({{kDeb, "deb"}}));
    check();
    EXPECT_FALSE(upd().has_value()) << v;
  }
  // A failed check leaves its reason in the log only: the state shows no error, as the user asked
  // for nothing.
  srv_.Set("/update.json", Route{503, TextBody("down")});
  check();
  EXPECT_EQ(count("update check: update.json: HTTP 503"), 1) << log_;
  EXPECT_FALSE(upd().has_value());

  // Signed by a key the program does not trust: never offered.
  TestKey other;
  // 9.0.0 would be newer and the document is well formed, so the signature alone decides. The
  // checksum is a filler, as no download takes place.
  json info{{"product", "Corvane"}, {"version", "9.0.0"}, {"url", srv_.URL("/a.zip")}, {"sha256", std::string(64, 'a')}};
  srv_.Set("/update.json", Route{200, TextBody(other.Manifest(info.dump()))});
  check();
  EXPECT_FALSE(upd().has_value());
  EXPECT_EQ(count("update check: update.json: bad signature"), 1) << log_;

  // An offer that exists stays as it is after a failed check.
  publish("4.7.0", ZipBody({{kDeb, "deb"}}));
  check();
  srv_.Set("/update.json", Route{404, TextBody("gone")});
  // The 404 comes after a good check: failing to reach the manifest does not withdraw what an
  // earlier one offered.
  check();
  EXPECT_EQ(stage(), "available");
}

TEST_F(UpdateFlowTest, RefusedWhileASessionRunsThenDownloadsWithProgressAndInstalls) {
  // 8 MiB: 128 blocks, so a push per block would repeat percentages.
  Body archive = ZipBody({{kDeb, std::string(8 << 20, 'd')}});
  publish("4.7.0", archive);
  make();
  host_->InstallUpdate();  // nothing offered yet: ignored
  EXPECT_FALSE(upd().has_value());
  check();

  // From here to RemoveSession the host is controlled, and a command to install must be turned
  // down.
  host_->AddSession("sid-1", "203.0.113.9", "relay", std::make_shared<NoopSession>());
  host_->InstallUpdate();
  // Read without driving the context in between: the refusal is set inside InstallUpdate itself.
  EXPECT_EQ(stage(), "error");
  EXPECT_EQ((*upd())["err"], "@upd.busy");
  EXPECT_EQ((*upd())["pct"], 0);
  io_.restart();
  // A download started by mistake would need the context to run before it reached the server; 100
  // ms gives it that chance, so the zero below means something.
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(srv_.Hits("/a.zip"), 0) << "nothing downloaded while controlled";

  host_->RemoveSession("sid-1");
  // Subscribed before the command, so that the first "downloading" state is not missed.
  auto subscription = host_->Subscribe();
  auto queue = subscription.first;
  auto unsubscribe = subscription.second;
  std::vector<json> seen;
  // The stage is "error" from the refusal; the same command is accepted from there without a new
  // check.
  host_->InstallUpdate();
  EXPECT_EQ(stage(), "downloading");
  // Empties the queue without waiting: try_receive returns false once nothing is left. States that
  // carry no update are passed over.
  auto collect = [&] {
    for (;;) {
      bool got = queue->try_receive([&](boost::system::error_code, HostState s) {
        if (s.update) seen.push_back(json::parse(s.update->dump()));
      });
      if (!got) break;
    }
  };
  waitUntil([&] {
    collect();
    return afterInstall_ == 1;
  }, "the installer step");
  // Picks up states pushed after the last drain inside the wait, among them possibly the final
  // "installing".
  collect();
  unsubscribe();

  ASSERT_EQ(installed_.size(), 1u);
  // Compared as paths: on Windows the program joins with the system's separator.
  EXPECT_EQ(fs::path(installed_[0]), fs::path(data_.path()) / "update" / kDeb);
  // The content is compared in full, which shows that the installer was taken out of the archive
  // complete before the step ran.
  EXPECT_EQ(ReadFile(installed_[0]), std::string(8 << 20, 'd'));
  EXPECT_EQ(stage(), "installing");
  EXPECT_EQ((*upd())["pct"], 100);
  EXPECT_EQ(count("installing update 4.7.0"), 1);
  EXPECT_FALSE(markerSeen_) << "no marker outside the agent role";

  // Progress: whole percents, each pushed once, in order.
  std::vector<int> pcts;
  for (const auto& u : seen) {
    if (u["stage"] == "downloading") pcts.push_back(u["pct"].get<int>());
  }
  // The first is the command's own "downloading" at 0; the progress reports follow, starting afresh.
  ASSERT_GE(pcts.size(), 5u);
  EXPECT_EQ(pcts[0], 0);
  // Starts at 2 because the first report may be 0 again after the command's own 0: 0, 0, 1, 2
  // passes and 0, 0, 1, 1 fails. With 128 blocks, the fourth and fifth end at 3.1 and 3.9 percent,
  // so a push per block would send 3 twice.
  for (size_t i = 2; i < pcts.size(); ++i) EXPECT_GT(pcts[i], pcts[i - 1]) << "pushed twice or out of order";
  EXPECT_LE(pcts.back(), 100);
  EXPECT_EQ(seen.back()["stage"], "installing");
}

TEST_F(UpdateFlowTest, ChecksumFailureEndsInErrorAndTheNextCommandRetries) {
  Body archive = ZipBody({{kDeb, "deb"}});
  // 64 hex digits, so the value has the form of a checksum but does not match the archive.
  publish("4.7.0", archive, std::string(64, 'e'));
  make();
  check();
  host_->InstallUpdate();
  waitUntil([&] { return stage() == "error"; }, "the error");
  EXPECT_EQ((*upd())["err"], "download: checksum mismatch");
  // "download:" appears twice since the log line puts its own prefix before an error text that
  // already begins with the word.
  EXPECT_EQ(count("update download: download: checksum mismatch"), 1);
  EXPECT_TRUE(installed_.empty());

  host_->InstallUpdate();
  // The hit count proves that the archive was requested again, and the stage that this attempt has
  // ended; the count alone would already be 2 while the body is still being sent.
  waitUntil([&] { return srv_.Hits("/a.zip") == 2 && stage() == "error"; }, "the second attempt");
  EXPECT_EQ((*upd())["err"], "download: checksum mismatch");
}

TEST_F(UpdateFlowTest, DeclinedPermissionInTheAgentRoleLeavesNoMarker) {
  ProcessHooks().agentMode = true;
  // The fake still records the marker before it returns this error, so the test can tell "written
  // and removed" from "never written".
  installerResult_ = Error(ErrCode::kPermissionDenied, "@upd.cancelled");
  publish("4.7.0", ZipBody({{kDeb, "deb"}}));
  make();
  check();
  host_->InstallUpdate();
  waitUntil([&] { return stage() == "error"; }, "the error");
  EXPECT_EQ((*upd())["err"], "@upd.cancelled");
  EXPECT_TRUE(markerSeen_) << "the marker is written before the installer runs";
  // With the program still running after a refusal, a marker left here could be taken for a
  // finished update at the next start.
  EXPECT_FALSE(Exists(data_ / kReopenMarker));
  EXPECT_EQ(afterInstall_, 0);
  EXPECT_EQ(count("update install: @upd.cancelled"), 1);
}

TEST_F(UpdateFlowTest, WhileInstallingChecksAndCommandsChangeNothing) {
  publish("4.7.0", ZipBody({{kDeb, "deb"}}));
  // An installer that is held until the test has tried to disturb it.
  std::promise<void> release;
  // Shared, because the lambda below is stored in a std::function, which needs a copyable
  // callable, and a plain future cannot be copied.
  auto released = release.get_future().share();
  HostService::Options o;
  o.cfg = cfg_;
  o.ex = ex();
  o.hostname = [] { return std::string("h"); };
  o.update.source = [this] { return UpdateSource{srv_.URL("/update.json"), key_->pub()}; };
  o.update.dataDir = data_.path();
  // Atomic, as the installer's thread raises it while the test's thread polls it.
  std::atomic<int> runs{0};
  o.update.runInstaller = [released, &runs](const std::string&, const std::string&) -> Status {
    ++runs;
    // Blocks its thread on purpose. This works only because the host runs the installer away from
    // the io_context's thread; otherwise the wait below could never look at its condition again.
    released.wait();
    return Ok();
  };
  host_ = HostService::Create(std::move(o));
  check();
  host_->InstallUpdate();
  waitUntil([&] { return runs.load() == 1; }, "the installer to start");
  EXPECT_EQ(stage(), "installing");
  // In any earlier stage this version would replace the offer; during the installation the state
  // has to keep naming the one being installed.
  publish("4.8.0", ZipBody({{kDeb, "deb"}}));
  check();
  host_->InstallUpdate();
  EXPECT_EQ(stage(), "installing");
  EXPECT_EQ((*upd())["version"], "4.7.0");
  release.set_value();
  // After the installer is let go, 200 ms are given for a second download or run to show itself.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(srv_.Hits("/a.zip"), 1);
}

TEST_F(UpdateFlowTest, ChecksStartAfterThreeSecondsAndRepeatEverySixHours) {
  publish("4.7.0", ZipBody({{kDeb, "deb"}}));
  HostService::Options o;
  o.cfg = cfg_;
  o.ex = ex();
  o.hostname = [] { return std::string("h"); };
  o.update.source = [this] { return UpdateSource{srv_.URL("/update.json"), key_->pub()}; };
  std::vector<Duration> sleeps;
  o.clock.sleep = [&sleeps](Duration d, ContextPtr ctx) -> Task<Status> {
    sleeps.push_back(d);
    // The third sleep ends the loop: 3 s, check, 6 h, check, 6 h cancelled. That makes three
    // recorded sleeps but two requests, and no real time passes.
    if (sleeps.size() == 3) ctx->Cancel();
    co_return sleeps.size() >= 3 ? Status(Cancelled()) : Ok();
  };
  host_ = HostService::Create(std::move(o));
  run([](std::shared_ptr<HostService> h, ContextPtr ctx) -> Task<int> {
    co_await h->RunUpdateChecks(ctx);
    co_return 0;
  }(host_, Context::Root(ex())));
  EXPECT_EQ(sleeps, (std::vector<Duration>{std::chrono::seconds(3), std::chrono::hours(6), std::chrono::hours(6)}));
  EXPECT_EQ(srv_.Hits("/update.json"), 2);
  EXPECT_EQ(stage(), "available");
}

TEST_F(UpdateFlowTest, WithoutAnAddressNothingIsCheckedAndTheLogSaysSo) {
  HostService::Options o;
  o.cfg = cfg_;
  o.ex = ex();
  o.hostname = [] { return std::string("h"); };
  o.update.source = [] { return UpdateSource{}; };
  int sleeps = 0;
  o.clock.sleep = [&sleeps](Duration, ContextPtr) -> Task<Status> {
    ++sleeps;
    co_return Ok();
  };
  host_ = HostService::Create(std::move(o));
  // Returns by itself: a loop that kept sleeping would never end here, since every sleep succeeds.
  run([](std::shared_ptr<HostService> h, ContextPtr ctx) -> Task<int> {
    co_await h->RunUpdateChecks(ctx);
    co_return 0;
  }(host_, Context::Root(ex())));
  // Not even the first three seconds are slept: the address is looked at before the loop begins.
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(count("update checks off: no update address configured"), 1) << log_;
  EXPECT_FALSE(upd().has_value());
}

TEST(ReopenMarkerTest, WrittenAsRfc3339AndTakenOnlyWhenFresh) {
  TempDir dir;
  std::time_t now = std::time(nullptr);
  ASSERT_TRUE(WriteReopenMarker(dir.path(), now).has_value());
  std::string text = ReadFile(dir / kReopenMarker);
  // Local time with a numeric offset, as in 2026-12-01T09:30:00+01:00; a trailing "Z" would not
  // match.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << text;

  // Writes a new marker and moves only the file's modification time back. The text and now stay
  // the same, so differing results show that the age is taken from the file time. 14 and 16
  // minutes lie on either side of the limit.
  auto age = [&](int minutes) {
    ASSERT_TRUE(WriteReopenMarker(dir.path(), now).has_value());
    fs::last_write_time(dir / kReopenMarker, fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
  };
  age(14);
  EXPECT_TRUE(TakeReopenMarker(dir.path(), now));
  EXPECT_FALSE(Exists(dir / kReopenMarker));
  age(16);
  EXPECT_FALSE(TakeReopenMarker(dir.path(), now));
  EXPECT_FALSE(Exists(dir / kReopenMarker)) << "an old marker is only removed";
  // The previous call removed the marker, so this is the case without one: false, not an error.
  EXPECT_FALSE(TakeReopenMarker(dir.path(), now));
}

TEST(ReopenMarkerTest, AFolderWithANonAsciiNameKeepsItsMarker) {
  TempDir dir;
  // The literal is split after \x9C because a hex escape takes in every hex digit that follows,
  // and the "be" of the next word would become part of it.
  const std::string data = dir / "\xC3\x9C" "berweisung \xE2\x82\xAC";  // "Überweisung €", UTF-8
  fs::create_directories(Utf8Path(data));
  const std::time_t now = std::time(nullptr);
  ASSERT_TRUE(WriteReopenMarker(data, now).has_value());
  // Goes through Utf8Path instead of Exists, which hands the string to the file system as it is;
  // on Windows that would be read in the system's code page and name another folder.
  EXPECT_TRUE(fs::exists(Utf8Path(data) / kReopenMarker)) << "written inside that folder";
  EXPECT_TRUE(TakeReopenMarker(data, now));
  EXPECT_FALSE(fs::exists(Utf8Path(data) / kReopenMarker)) << "and taken from it";
}

TEST(UpdateSourceTest, DeveloperOverridesAndTheBuiltInKey) {
  ASSERT_TRUE(IsDevBuild()) << "tests run on a developer build";
  // Builds a lookup over a fixed map that answers "" for a name not in it, like an unset variable.
  // The map is copied into the lookup, which therefore outlives the argument.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const char* n) {
      auto it = m.find(n);
      return it == m.end() ? std::string() : it->second;
    };
  };
  // The built-in address is empty (no checks) unless the build names its publisher's https address.
  UpdateSource builtIn = updateSource(env({}));
  EXPECT_TRUE(builtIn.url.empty() || builtIn.url.rfind("https://", 0) == 0) << builtIn.url;
  // 32 bytes is the length of a raw Ed25519 public key.
  EXPECT_EQ(builtIn.key.size(), 32u);

  TestKey key;
  UpdateSource dev = updateSource(env({{"HV_UPDATE_URL", "http://127.0.0.1:9/u.json"}, {"HV_UPDATE_PUBKEY", key.pubBase64()}}));
  EXPECT_EQ(dev.url, "http://127.0.0.1:9/u.json");
  EXPECT_EQ(dev.key, key.pub());

  UpdateSource bad = updateSource(env({{"HV_UPDATE_PUBKEY", "not base64!"}}));
  EXPECT_EQ(bad.url, builtIn.url);
  // A key that cannot be decoded gives no key at all. It does not fall back to the built-in one,
  // whereas the address, which was not overridden, does.
  EXPECT_TRUE(bad.key.empty());
}


}  // namespace
}  // namespace corvane
