// The data directory's place on Windows: the user's roaming application data folder, whatever the
// POSIX variables say, and a private access list on it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/config.h"
#include "core/sys.h"
#include "core/windows_text.h"
#include "os_test_util.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string appData() {
  const wchar_t* v = ::_wgetenv(L"APPDATA");
  return v ? Narrow(v) : std::string();
}

TEST(WindowsDataDir, IsCorvaneUnderTheRoamingApplicationDataFolder) {
  ASSERT_FALSE(appData().empty());
  auto env = [](const char* n) { return std::string(n) == "XDG_CONFIG_HOME" ? std::string("C:\\elsewhere") : std::string(); };
  EXPECT_EQ(fs::equivalent(Utf8Path(UserConfigBase(env)), Utf8Path(appData())), true);
  std::string dir = DataDir(env);
  EXPECT_EQ(Utf8String(Utf8Path(dir).filename()), "Corvane");
  EXPECT_TRUE(fs::equivalent(Utf8Path(dir).parent_path(), Utf8Path(appData())));
  EXPECT_TRUE(fs::is_directory(Utf8Path(dir)));
  EXPECT_TRUE(testing::IsPrivateDir(dir));
}

TEST(WindowsDataDir, AFolderFromTheEnvironmentIsMadePrivateToo) {
  const fs::path base = fs::temp_directory_path() / ("corvane-dd-" + std::to_string(testing::ProcessId()));
  fs::remove_all(base);
  const std::string dir = Utf8String(base / "a" / "b");
  EXPECT_EQ(DataDir([&](const char* n) { return std::string(n) == "HV_DATA_DIR" ? dir : std::string(); }), dir);
  EXPECT_TRUE(testing::IsPrivateDir(dir));
  // Files made inside take the folder's entries.
  ASSERT_TRUE(WriteFileReplacing(dir + "\\config.json", "{}", FileAccess::kPrivate, false).has_value());
  EXPECT_TRUE(testing::IsPrivateFile(dir + "\\config.json"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace corvane
