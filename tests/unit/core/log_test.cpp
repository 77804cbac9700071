/*
 * Checks the log's line format, size limit and open failure by writing through the process's log
 * functions and reading the file back. The tests open the log inside a folder the fixture made,
 * write a line, and detach the log with SetLogFile(nullptr) before looking at the file. The log
 * target outlives a single test, so teardown detaches it again before deleting the folder, even
 * when an ASSERT ended the test early.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/sys.h"
#include "os_test_util.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-log-" + std::to_string(testing::ProcessId()));
    // A private folder, as the data directory is: on Windows the file's privacy comes from it.
    PrivateDir(dir_.string());
    path_ = (dir_ / "halvern.log").string();
  }
  void TearDown() override {
    SetLogFile(nullptr);
    fs::remove_all(dir_);
  }
  void writeBytes(size_t n) {
    std::ofstream f(path_, std::ios::binary);
    f << std::string(n, 'a');
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(LogFileTest, LineFormatHasLocalDateAndTime) {
  ASSERT_TRUE(OpenLogFile(path_, 5242880).has_value());
  Logf("Corvane %s starting", "4.6.1");
  SetLogFile(nullptr);
  std::ifstream f(path_);
  std::string line;
  std::getline(f, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Corvane 4\.6\.1 starting)")))
      << line;
  EXPECT_TRUE(testing::IsPrivateFile(path_));
}

TEST_F(LogFileTest, TruncationBoundary) {
  // Exactly the limit is appended to; one byte more is emptied first.
  writeBytes(5242880);
  ASSERT_TRUE(OpenLogFile(path_, 5242880).has_value());
  LogLine("x");
  SetLogFile(nullptr);
  EXPECT_GT(fs::file_size(path_), 5242880u);

  writeBytes(5242881);
  ASSERT_TRUE(OpenLogFile(path_, 5242880).has_value());
  LogLine("x");
  SetLogFile(nullptr);
  // Only the new line is left: a 19-character time, a space, the x and the line end, about 22
  // bytes.
  EXPECT_LT(fs::file_size(path_), 100u);
}

TEST_F(LogFileTest, UnopenableFileReportsError) {
  auto st = OpenLogFile((dir_ / "missing" / "x.log").string(), 10);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace corvane
