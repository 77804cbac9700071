// Windows: the Linux package steps are not there, and every step says so instead of pretending.
#include <gtest/gtest.h>

#include "app/update_flow.h"
#include "update/installer.h"

namespace corvane {
namespace {

TEST(WindowsUpdate, InstallingAndRestartingFailWithTheReason) {
  auto env = [](const char*) { return std::string(); };
  Status st = runInstaller("C:\\data\\update\\Corvane-Setup.exe", std::string(64, 'a'), env);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ErrCode::kUnavailable);
  EXPECT_EQ(st.error().text(), "installing updates is not supported on Windows yet");
  EXPECT_FALSE(update::InstallArchive("a.zip", "x", "C:\\tmp", "").has_value());
  EXPECT_FALSE(update::RunInstallerCommand({"setup.exe"}, "C:\\tmp", true).has_value());
  Status restart = RestartProgram("C:\\corvane.exe", {"corvane.exe"});
  ASSERT_FALSE(restart.has_value());
  EXPECT_EQ(restart.error().code(), ErrCode::kUnavailable);
  EXPECT_EQ(RunInstallUpdate("a.zip", "x"), 1);
}

}  // namespace
}  // namespace corvane
