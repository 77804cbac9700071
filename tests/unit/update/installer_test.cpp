// The installer command: its arguments, and how its ending is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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

TEST(InstallerArgvTest, TheRootStepThroughPkexecOrTheLauncherSeam) {
  const std::string zip = "/data/update/update.zip", sha = std::string(64, 'a');
  EXPECT_EQ(ElevatedInstallArgv("/usr/bin/corvane", zip, sha, ""),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/corvane", "--install-update", zip, sha}));
  EXPECT_EQ(ElevatedInstallArgv("/usr/bin/corvane", zip, sha, "/t/rec"),
            (std::vector<std::string>{"/t/rec", "/usr/bin/corvane", "--install-update", zip, sha}));
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The root step: what the package tool gets is a private copy that matched the signed checksum, made
// when the step ran; whatever happened to the user's files after the download's check does not count.
class InstallArchiveTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string base_ = tmp_ / "private";
  std::string record_ = tmp_ / "record";
  // A package tool that records its folder, its arguments and the installer's content.
  std::string tool() {
    std::string path = tmp_ / "tool";
    std::ofstream(path) << "#!/bin/sh\npwd > \"" << record_ << "\"\nfor a in \"$@\"; do echo \"$a\" >> \"" << record_
                        << "\"; done\ncat \"$2\" >> \"" << record_ << "\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void SetUp() override { ::mkdir(base_.c_str(), 0755); }
  std::vector<std::string> leftInBase() {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(base_)) left.push_back(e.path().string());
    return left;
  }
};

TEST_F(InstallArchiveTest, InstallsFromAPrivateCopyThatMatchedTheChecksum) {
  const std::string deb = "Corvane-Setup-4.7.0.deb";
  Body zip = ZipBody({{deb, "the real package"}});
  const std::string archive = tmp_ / "update.zip";
  WriteFile(archive, zip.text());
  Status st = InstallArchive(archive, zip.sha256Hex(), base_, tool());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  std::string rec = ReadFile(record_);
  const std::string dir = rec.substr(0, rec.find('\n'));
  EXPECT_EQ(dir.rfind(base_ + "/corvane-install-", 0), 0u) << rec;
  EXPECT_EQ(rec, dir + "\n-i\n" + dir + "/" + deb + "\nthe real package");
  EXPECT_TRUE(leftInBase().empty()) << "the private folder is removed";
}

TEST_F(InstallArchiveTest, ASwappedOrLinkedArchiveIsRefusedAndNothingRuns) {
  const std::string deb = "Corvane-Setup-4.7.0.deb";
  Body good = ZipBody({{deb, "the real package"}});
  const std::string archive = tmp_ / "update.zip";
  // Swapped after the download's check: another archive under the same name.
  WriteFile(archive, ZipBody({{deb, "a package of someone else's"}}).text());
  Status swapped = InstallArchive(archive, good.sha256Hex(), base_, tool());
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().text(), "install: the archive does not match its signed checksum");
  // A link to the real archive elsewhere is not followed.
  const std::string elsewhere = tmp_ / "elsewhere.zip";
  WriteFile(elsewhere, good.text());
  std::filesystem::remove(archive);
  std::filesystem::create_symlink(elsewhere, archive);
  EXPECT_FALSE(InstallArchive(archive, good.sha256Hex(), base_, tool()).has_value());
  // A folder is no archive.
  EXPECT_FALSE(InstallArchive(base_, good.sha256Hex(), base_, tool()).has_value());
  EXPECT_FALSE(Exists(record_)) << "the package tool never ran";
  EXPECT_TRUE(leftInBase().empty());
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
