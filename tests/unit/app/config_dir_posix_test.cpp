// The data directory's place on POSIX: under $XDG_CONFIG_HOME or $HOME/.config, and the one move of
// an older folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/config.h"
#include "os_test_util.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class DataDirPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. The
    // folder is removed before use as well, in case an earlier run with the same id left it
    // behind.
    base_ = fs::temp_directory_path() / ("corvane-cfgdir-" + std::to_string(testing::ProcessId()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  Getenv env(std::map<std::string, std::string> vars) {
    // The function owns a copy of the map, so it outlives the argument. A name not listed reads as
    // empty.
    return [vars](const char* n) {
      auto it = vars.find(n);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  fs::path base_;
};

TEST_F(DataDirPlaceTest, DataDirMovesOlderFolder) {
  fs::create_directories(base_ / "Halvern");
  std::ofstream(base_ / "Halvern" / "config.json") << R"({"lang":"km"})";
  std::string dir = DataDir(env({{"XDG_CONFIG_HOME", base_.string()}}));
  EXPECT_EQ(dir, (base_ / "Corvane").string());
  EXPECT_FALSE(fs::exists(base_ / "Halvern"));
  // Reading "km" through the new path shows that the contents moved, not just the folder's name.
  EXPECT_EQ(LoadConfig(dir, env({}))->Lang(), "km");
}

TEST_F(DataDirPlaceTest, DataDirBothPresentMovesNothing) {
  fs::create_directories(base_ / "Halvern");
  fs::create_directories(base_ / "Corvane");
  DataDir(env({{"XDG_CONFIG_HOME", base_.string()}}));
  EXPECT_TRUE(fs::exists(base_ / "Halvern"));
}

TEST_F(DataDirPlaceTest, DataDirUnderHomeWithoutXdg) {
  // Neither .config nor the folder inside it exists yet; both levels are created.
  std::string dir = DataDir(env({{"HOME", base_.string()}}));
  EXPECT_EQ(dir, (base_ / ".config" / "Corvane").string());
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(DataDirPlaceTest, RelativeXdgHomeIsIgnored) {
  // A relative path is passed over in favour of HOME; with neither variable the current folder is
  // used.
  EXPECT_EQ(UserConfigBase(env({{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}})), "/home/u/.config");
  EXPECT_EQ(UserConfigBase(env({})), ".");
}

}  // namespace
}  // namespace corvane
