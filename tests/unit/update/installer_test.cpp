// The installer command: its arguments, and how its ending is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "update/installer.h"
#include "update_test_util.h"

namespace corvane::update {
namespace {

using namespace corvane::updtest;

// Checks the two halves of running an installer: building the argument vector from the package
// path, the elevation flag and an optional launcher, and turning the way a started program ends
// into a Status. The second half runs small generated shell scripts in place of the package tool,
// so no package is installed.
TEST(InstallerArgvTest, PackageToolDirectlyOrThroughPkexecAndTheLauncherSeam) {
  const std::string deb = "/data/update/Corvane-Setup-4.7.0.deb";
  EXPECT_EQ(InstallerArgv(deb, true, ""), (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/dpkg", "-i", deb}));
  EXPECT_EQ(InstallerArgv(deb, false, ""), (std::vector<std::string>{"/usr/bin/dpkg", "-i", deb}));
  // A launcher replaces only the first program: pkexec when elevated, so dpkg stays as an
  // argument, and dpkg itself otherwise.
  EXPECT_EQ(InstallerArgv(deb, true, "/t/rec"), (std::vector<std::string>{"/t/rec", "/usr/bin/dpkg", "-i", deb}));
  EXPECT_EQ(InstallerArgv(deb, false, "/t/rec"), (std::vector<std::string>{"/t/rec", "-i", deb}));
}

class RunInstallerTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // A program that records its working folder and arguments, then exits with code.
  std::string script(int code) {
    std::string path = tmp_ / ("installer-" + std::to_string(code));
    // The temporary stream closes the file at the end of this statement; running a script that is
    // still open for writing can fail. The record path is absolute, so it does not depend on the
    // working folder being tested.
    std::ofstream(path) << "#!/bin/sh\npwd > \"" << tmp_.path() << "/record\"\nfor a in \"$@\"; do echo \"$a\" >> \""
                        << tmp_.path() << "/record\"; done\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(RunInstallerTest, RunsInTheInstallersFolderWithItsArguments) {
  std::string work = tmp_ / "update";
  ::mkdir(work.c_str(), 0755);
  Status st = RunInstallerCommand({script(0), "-i", work + "/Corvane-Setup-4.7.0.deb"}, work, true);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ReadFile(tmp_ / "record"), work + "\n-i\n" + work + "/Corvane-Setup-4.7.0.deb\n");
}

TEST_F(RunInstallerTest, EndingsBecomeErrors) {
  struct Case {
    int code;
    bool elevated;
    const char* want;
  };
  // The flag decides what 126 and 127 mean: elevated, they are taken as pkexec's own statuses for
  // a refused authorisation; without it, 126 is an ordinary failure.
  for (const auto& c : std::vector<Case>{{126, true, "@upd.cancelled"},
                                         {127, true, "@upd.cancelled"},
                                         {126, false, "installer: exit status 126"},
                                         {1, true, "installer: exit status 1"},
                                         {3, false, "installer: exit status 3"}}) {
    Status st = RunInstallerCommand({script(c.code)}, tmp_.path(), c.elevated);
    ASSERT_FALSE(st.has_value()) << c.code;
    EXPECT_EQ(st.error().text(), c.want) << c.code << (c.elevated ? " elevated" : "");
  }
  // A program that cannot be started must be named in the error and not pass for a cancelled
  // prompt, even with the flag set.
  Status missing = RunInstallerCommand({tmp_ / "no-such-program"}, tmp_.path(), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("no-such-program"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace corvane::update
