// POSIX: the modes of the update folder and archive, and a planted symbolic link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "download_test_util.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

class DownloadPosixTest : public DownloadTest {};

TEST_F(DownloadPosixTest, TheUpdateFolderIsReadableByAllAndTheArchivePrivate) {
  Body zip = ZipBody({{kDeb, "installer"}});
  std::string dir = tmp_ / "data/update";
  auto out = download(serve(zip), dir);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir + "/update.zip").permissions() & fs::perms::all, fs::perms(0600));
}

// A link planted where the archive goes is replaced, not followed.
TEST_F(DownloadPosixTest, APlantedLinkIsNotFollowed) {
  const std::string target = tmp_ / "elsewhere";
  { std::ofstream(target) << "keep me"; }
  fs::create_symlink(target, tmp_ / "update.zip");
  Body zip = ZipBody({{kDeb, "installer"}});
  auto out = download(serve(zip), tmp_.path());
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(tmp_ / "update.zip"));
  EXPECT_EQ(fs::status(tmp_ / "update.zip").permissions() & fs::perms::all, fs::perms(0600));
}

}  // namespace
}  // namespace corvane::update
