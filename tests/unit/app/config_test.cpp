/*
 * Checks the settings code at three levels: server addresses as plain string tables, JSON decoding
 * of text in memory, and loading and saving in a real folder made afresh for each test. The file
 * tests load a Config from that folder with a made-up environment, change it through its setters
 * and save it; a second load then shows what really reached the disk. The server address follows
 * its own path, coming from the build's default or the environment even when the file names one.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/sys.h"
#include "os_test_util.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* in;
  const char* want;
};

TEST(NormalizeServer, Cases) {
  Case cases[] = {
      {"  https://relay.example.org:21118//  ", "wss://relay.example.org:21118"},
      {"http://10.0.0.1:21118", "ws://10.0.0.1:21118"},
      {"203.0.113.5:21118", "ws://203.0.113.5:21118"},
      {"ws://a:1/", "ws://a:1"},
      {"wss://a:1", "wss://a:1"},
      {"///", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeServer(c.in), c.want) << c.in;
}

TEST(HttpBase, Cases) {
  Case cases[] = {{"wss://a:1", "https://a:1"}, {"ws://a:1", "http://a:1"}, {"WS://a:1", "WS://a:1"}, {"x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(HttpBase(c.in), c.want) << c.in;
}

TEST(ConfigDecode, KnownKeysOnly) {
  // The "lang" inside the unknown "extra" must not be taken for the setting: the result is "th"
  // from the top level, not "xx".
  auto v = Config::Decode(R"({"server":"ws://evil:1","requireAccept":true,"extra":[1,{"lang":"xx"}],"lang":"th"})");
  EXPECT_TRUE(v.requireAccept);
  EXPECT_FALSE(v.disableP2P);
  EXPECT_EQ(v.lang, "th");
}

TEST(ConfigDecode, MalformedKeepsWhatCameBefore) {
  std::string problem;
  auto v = Config::Decode(R"({"requireAccept":true,"disableP2P":tru)", &problem);
  EXPECT_TRUE(v.requireAccept);
  EXPECT_FALSE(v.disableP2P);
  EXPECT_FALSE(problem.empty());
  problem.clear();
  v = Config::Decode("[1,2]", &problem);
  EXPECT_FALSE(v.requireAccept);
  EXPECT_FALSE(problem.empty());
  // A value of the wrong type costs that one key; "lang" before it is still taken.
  v = Config::Decode(R"({"lang":"ja","requireAccept":"yes"})", &problem);
  EXPECT_EQ(v.lang, "ja");
  EXPECT_FALSE(v.requireAccept);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("corvane-cfg-" + std::to_string(testing::ProcessId()));
    fs::remove_all(base_);
    // Private as the data directory is (on Windows the files' privacy comes from their folder).
    PrivateDir(base_.string());
  }
  void TearDown() override {
    // Owner rights are put back first, since remove_all cannot empty a folder that it may not
    // write to.
    fs::permissions(base_, fs::perms::owner_all);
    fs::remove_all(base_);
  }
  Getenv env(std::map<std::string, std::string> vars) {
    return [vars](const char* n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path base_;
};

TEST_F(ConfigFileTest, SaveRoundTripAndFormat) {
  // The folder is empty at this point, and a missing config.json gives the defaults rather than a
  // failure.
  auto cfg = LoadConfig(base_.string(), env({}));
  EXPECT_EQ(cfg->Server(), DefaultServer());
  cfg->SetOptions(true, false);
  cfg->SetLang("ru");
  ASSERT_TRUE(cfg->Save().has_value());
  // Pins the exact bytes: the order of the keys, the indent of two spaces, no final newline and no
  // server entry.
  EXPECT_EQ(slurp(base_ / "config.json"), "{\n  \"requireAccept\": true,\n  \"disableP2P\": false,\n  \"lang\": \"ru\"\n}");
  EXPECT_FALSE(fs::exists(base_ / "config.json.tmp"));
  EXPECT_TRUE(testing::IsPrivateFile((base_ / "config.json").string()));
  auto again = LoadConfig(base_.string(), env({}));
  EXPECT_TRUE(again->RequireAccept());
  EXPECT_EQ(again->Lang(), "ru");
}

// A data folder whose name is not ASCII (a user name with accents, say): the settings saved there are
// read back from there, and no other folder is made.
TEST_F(ConfigFileTest, FolderWithANonAsciiNameKeepsItsSettings) {
  // The literal is split after \x9c because a hex escape takes every hex digit that follows, and
  // "be" would be read as part of it.
  const std::string dir = Utf8String(base_) + "/\xc3\x9c" "berweisung \xe2\x82\xac";  // "Überweisung €"
  fs::create_directories(Utf8Path(dir));
  auto cfg = LoadConfig(dir, env({}));
  cfg->SetOptions(true, true);
  cfg->SetLang("de");
  ASSERT_TRUE(cfg->Save().has_value());
  EXPECT_TRUE(fs::exists(Utf8Path(dir) / "config.json"));
  auto again = LoadConfig(dir, env({}));
  EXPECT_EQ(again->Lang(), "de");
  EXPECT_TRUE(again->RequireAccept());
  EXPECT_TRUE(again->DisableP2P());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base_)) names.push_back(Utf8String(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"\xc3\x9c" "berweisung \xe2\x82\xac"});
}

TEST_F(ConfigFileTest, SaveFailureLeavesFileAndMemory) {
  auto cfg = LoadConfig(base_.string(), env({}));
  ASSERT_TRUE(cfg->Save().has_value());
  std::string before = slurp(base_ / "config.json");
  // A folder in the temporary file's place makes the write fail, for root too.
  fs::create_directories(base_ / "config.json.tmp");
  cfg->SetLang("de");
  EXPECT_FALSE(cfg->Save().has_value());
  EXPECT_EQ(cfg->Lang(), "de");
  EXPECT_EQ(slurp(base_ / "config.json"), before);
}

// Save does not create the folder. The error names the temporary file because that is what the
// save tries to write first.
TEST_F(ConfigFileTest, SaveIntoMissingFolderFails) {
  Config cfg((base_ / "gone" / "config.json").string(), "");
  auto st = cfg.Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("config.json.tmp"), std::string::npos);
}

TEST_F(ConfigFileTest, ServerOverrideOnlyInDeveloperBuild) {
  std::ofstream(base_ / "config.json") << R"({"server":"ws://from-file:1"})";
  auto cfg = LoadConfig(base_.string(), env({{"HV_SERVER", " https://dev.example:21118// "}}));
  if (IsDevBuild()) {
    EXPECT_EQ(cfg->Server(), "wss://dev.example:21118");
  } else {
    EXPECT_EQ(cfg->Server(), DefaultServer());
  }
  EXPECT_EQ(LoadConfig(base_.string(), env({}))->Server(), DefaultServer());
}

TEST_F(ConfigFileTest, DataDirFromEnvironment) {
  auto dir = (base_ / "a" / "b").string();
  EXPECT_EQ(DataDir(env({{"HV_DATA_DIR", dir}})), dir);
  EXPECT_TRUE(testing::IsPrivateDir(dir));
}

}  // namespace
}  // namespace corvane
