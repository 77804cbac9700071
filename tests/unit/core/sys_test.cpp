// The operating-system layer: atomic replacing writes, private appends, renames and removals, the
// program's own path, local time and case mapping.
#include "core/sys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os_test_util.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class SysFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-sys-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder name can repeat from one run to the next, so leftovers go first; an old file
    // would upset the checks that expect a name to be absent.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;  // the C++ library may not remove paths past the short limit on Windows
    fs::remove_all(dir_, ec);
  }
  // Names go through the UTF-8 helpers because a plain narrow string would be read in the local
  // code page on Windows.
  std::string path(const std::string& name) { return Utf8String(dir_ / Utf8Path(name)); }
  static std::string read(const std::string& p) {
    std::ifstream in(Utf8Path(p), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(SysFiles, ReplacingWriteLeavesOnlyTheNewContent) {
  const std::string p = path("config.json");
  ASSERT_TRUE(WriteFileReplacing(p, "first", FileAccess::kPrivate, true).has_value());
  // The length is passed because the zero byte would otherwise end the text after "se": 2 letters,
  // the zero, 4 letters and the 2 line-end bytes make 9.
  ASSERT_TRUE(WriteFileReplacing(p, std::string("se\0cond\r\n", 9), FileAccess::kShared, false).has_value());
  EXPECT_EQ(read(p), std::string("se\0cond\r\n", 9));  // bytes as given, no line-end translation
  EXPECT_FALSE(fs::exists(Utf8Path(p + ".tmp")));
}

TEST_F(SysFiles, ReplacingWriteIntoAMissingFolderFailsAndNamesIt) {
  auto st = WriteFileReplacing(path("missing/x"), "x", FileAccess::kPrivate, false);
  ASSERT_FALSE(st.has_value());
  // The error names the temporary file next to the target, since creating that one is the step
  // that fails.
  EXPECT_NE(st.error().text().find("x.tmp"), std::string::npos) << st.error().text();
}

TEST_F(SysFiles, NonAsciiAndLongNamesWork) {
  // A name of several scripts and a path longer than the system's short limit.
  std::string deep = path("\u00e9t\u00e9 \u2605 \u0e44\u0e17\u0e22");
  // Each round adds a slash and 30 letters, so 12 rounds add 372 characters and pass 260 whatever
  // the temporary folder is called.
  for (int i = 0; i < 12; i++) deep += "/" + std::string(30, char('a' + i));
  ASSERT_TRUE(fs::create_directories(Utf8Path(deep)));
  const std::string p = deep + "/file.txt";
  ASSERT_GT(p.size(), 260u);
  ASSERT_TRUE(WriteFileReplacing(p, "deep", FileAccess::kPrivate, false).has_value());
  FILE* f = OpenFile(p, "rb");
  ASSERT_NE(f, nullptr);
  // The zeroed buffer is larger than the 4 bytes read, so it is still a terminated string when
  // compared below.
  char buf[8] = {0};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "deep");
  ASSERT_TRUE(RenameFile(p, deep + "/moved.txt").has_value());
  EXPECT_TRUE(RemoveFile(deep + "/moved.txt"));
  // Removing a name that is already gone returns false, which also shows that the first removal
  // really took the file away.
  EXPECT_FALSE(RemoveFile(deep + "/moved.txt"));
}

TEST_F(SysFiles, PrivateAppendAddsAndTruncates) {
  const std::string p = path("log.txt");
  // The file is closed and opened again for each line, so the second round proves that opening
  // keeps what was there.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = OpenPrivateAppend(p, false);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    std::fputs(line, *f);
    std::fclose(*f);
  }
  EXPECT_EQ(read(p), "one\ntwo\n");
  auto f = OpenPrivateAppend(p, true);
  ASSERT_TRUE(f.has_value());
  std::fputs("three\n", *f);
  std::fclose(*f);
  EXPECT_EQ(read(p), "three\n");
  EXPECT_FALSE(OpenPrivateAppend(path("no/such/dir.log"), false).has_value());
}

TEST_F(SysFiles, PrivateCreationReplacesOnlyWhenAsked) {
  const std::string p = path("key.pem");
  WriteFileReplacing(p, "old", FileAccess::kShared, false).value();
  // Without the replace flag an existing file is refused and its content stays; with it, the old
  // content is gone before the new is written.
  EXPECT_FALSE(CreatePrivateFile(p, false).has_value());
  EXPECT_EQ(read(p), "old");
  auto f = CreatePrivateFile(p, true);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  std::fputs("new", *f);
  std::fclose(*f);
  EXPECT_EQ(read(p), "new");
}

TEST_F(SysFiles, ModifiedTimeAndWritableFolder) {
  const std::string p = path("m");
  WriteFileReplacing(p, "x", FileAccess::kShared, false).value();
  auto t = ModifiedTime(p);
  ASSERT_TRUE(t.has_value());
  // The file system and std::time may round differently, so a minute of slack is allowed.
  EXPECT_LE(std::abs(static_cast<long long>(*t - std::time(nullptr))), 60);
  EXPECT_FALSE(ModifiedTime(path("gone")).has_value());
  EXPECT_TRUE(WritableDir(Utf8String(dir_)));
  EXPECT_FALSE(WritableDir(path("gone")));
  EXPECT_FALSE(WritableDir(p));  // a file is no folder
}

TEST(Sys, SelfPathNamesThisTestProgram) {
  std::string self = SelfExePath();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(fs::is_regular_file(Utf8Path(self))) << self;
  EXPECT_NE(Utf8String(Utf8Path(self).filename()).find("core_test"), std::string::npos) << self;
}

TEST(Sys, UsableProcessorsFollowTheAffinityMask) {
  const unsigned all = UsableCpus();
  EXPECT_GE(all, 1u);
  unsigned narrowed = 0;
  // narrowed starts at 0, so a callback that never ran would fail the check for 1 as well. The
  // count is taken again afterwards because the mask must not stay narrowed for later tests.
  ASSERT_TRUE(corvane::testing::WithOneCpu([&] { narrowed = UsableCpus(); })) << "the system refused one processor";
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(UsableCpus(), all) << "the processors are back";
}

TEST(Sys, LocalTimeRoundTrips) {
  std::time_t now = std::time(nullptr);
  std::tm tm = LocalTime(now);
  // mktime reads the fields as local time, so getting now back shows that LocalTime did not fill
  // them in UTC.
  EXPECT_EQ(std::mktime(&tm), now);
}

TEST(Sys, UtcOffsetMatchesTheBrokenDownTimes) {
  std::time_t now = std::time(nullptr);
  long offset = UtcOffsetSeconds(now);
  // UTC+14 is the widest offset in use.
  EXPECT_LE(std::abs(offset), 14L * 3600);
  EXPECT_EQ(offset % 60, 0);  // every zone in use is whole minutes
  // Shifting the time by the offset and reading it as UTC must show the local clock. With an
  // offset of 3600 at 23:30 UTC both sides give 00:30 on the next day, which is why the day is
  // compared too.
  std::tm utc = UtcTime(now + offset);
  std::tm local = LocalTime(now);
  EXPECT_EQ(utc.tm_hour, local.tm_hour);
  EXPECT_EQ(utc.tm_min, local.tm_min);
  EXPECT_EQ(utc.tm_mday, local.tm_mday);
}

TEST(Sys, LowerCaseMapsLettersOfSeveralScripts) {
  // Characters with no lower-case form, and letters already in lower case, must come back
  // unchanged.
  struct Case {
    uint32_t in, want;
  } cases[] = {
      {'A', 'a'},     {'z', 'z'},       {0xC9, 0xE9} /* É */, {0x0391, 0x03B1} /* Α */,
      {0x0416, 0x0436} /* Ж */, {0x0E01, 0x0E01} /* Thai has no case */, {'7', '7'},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCodePoint(c.in), c.want) << std::hex << c.in;
}

TEST(Sys, HostNameIsKnown) { EXPECT_FALSE(HostName().empty()); }

}  // namespace
}  // namespace corvane
