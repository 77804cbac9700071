// POSIX: the marker's mode and the root step of the installation (as root only).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/update_flow.h"
#include "update/installer.h"
#include "update_test_util.h"

namespace corvane {
namespace {

using namespace corvane::updtest;
namespace fs = std::filesystem;

const std::string kDeb = "Corvane-Setup-4.7.0.deb";

TEST(ReopenMarkerPosixTest, ReadableByAllUnderTheUmask) {
  TempDir dir;
  ASSERT_TRUE(WriteReopenMarker(dir.path(), std::time(nullptr)).has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir / kReopenMarker).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

// The installer step checks the archive again where it runs: an archive swapped in the data folder
// after the download's check never reaches the package tool, and the genuine one does, as a copy.
TEST(RunInstaller, TheRootStepInstallsOnlyAnArchiveThatStillMatchesItsSignedChecksum) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root step runs in-process only as root";
  if (!IsDevBuild()) GTEST_SKIP() << "needs the HV_UPDATE_INSTALLER seam of a developer build";
  TempDir tmp;
  const std::string dir = tmp / "update", record = tmp / "record", tool = tmp / "tool";
  fs::create_directories(dir);
  std::ofstream(tool) << "#!/bin/sh\necho \"$2\" > \"" << record << "\"\ncat \"$2\" >> \"" << record << "\"\n";
  ::chmod(tool.c_str(), 0755);
  auto env = [&](const std::string& name) { return name == "HV_UPDATE_INSTALLER" ? tool : std::string(); };
  Body genuine = ZipBody({{kDeb, "genuine"}});
  Body other = ZipBody({{kDeb, "swapped in"}});
  // What Download left: the archive and the installer taken out of it; then both are swapped.
  std::ofstream(dir + "/update.zip", std::ios::binary) << other.text();
  std::ofstream(dir + "/" + kDeb, std::ios::binary) << "swapped in";
  Status swapped = runInstaller(dir + "/" + kDeb, genuine.sha256Hex(), env);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().text(), "install: the archive does not match its signed checksum");
  EXPECT_FALSE(Exists(record)) << "the package tool ran on a swapped archive";

  std::ofstream(dir + "/update.zip", std::ios::binary | std::ios::trunc) << genuine.text();
  Status ok = runInstaller(dir + "/" + kDeb, genuine.sha256Hex(), env);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  std::string rec = ReadFile(record);
  EXPECT_EQ(rec.rfind(std::string(update::kPrivateInstallBase) + "/corvane-install-", 0), 0u) << rec;
  EXPECT_NE(rec.find("\ngenuine"), std::string::npos) << rec;
}

}  // namespace
}  // namespace corvane
