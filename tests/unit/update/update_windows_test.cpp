// The Windows update's start of its setup program: the arguments for the stand-alone program and for
// the service's agent, the archive checked again and the setup program taken out of it afresh while
// both are held against writes, the declined elevation prompt, and the end of the program that lets
// the setup program replace it. The shell's start itself is a fake here (under Wine the elevation
// prompt does not exist; the end-to-end test under tests/windows runs the real one).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/installer_start_windows.h"
#include "app/update_flow.h"
#include "core/windows_text.h"
#include "update/installer.h"
#include "update/update.h"
#include "update_test_util.h"

namespace corvane {
namespace {

using namespace corvane::updtest;

const std::string kSetup = std::string("Corvane-Setup-4.7.0") + update::InstallerSuffix();

// The signed checksum may come in upper case.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(WindowsUpdateStart, ArgumentsForTheStandAloneProgramAndTheAgent) {
  struct Case {
    const char* name;
    bool agent;
    const wchar_t* verb;
    const wchar_t* parameters;
    int show;
  };
  const Case cases[] = {
      {"stand-alone: elevation prompt, silent, then start the program", false, L"runas", L"/S /RUN", SW_SHOWNORMAL},
      {"agent: the service's rights already, silent and hidden", true, L"", L"/S", SW_HIDE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerStart s = InstallerStartFor("C:\\Users\\me\\AppData\\Roaming\\Corvane\\update\\" + kSetup, c.agent);
    EXPECT_EQ(s.file, Widen("C:\\Users\\me\\AppData\\Roaming\\Corvane\\update\\" + kSetup));
    EXPECT_EQ(s.folder, L"C:\\Users\\me\\AppData\\Roaming\\Corvane\\update");
    EXPECT_STREQ(s.verb.c_str(), c.verb);
    EXPECT_STREQ(s.parameters.c_str(), c.parameters);
    EXPECT_EQ(s.show, c.show);
  }
}

class VerifiedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    Body zip = ZipBody({{"README.txt", "hello"}, {kSetup, "the signed setup program"}});
    writeFile(tmp_ / "update.zip", zip.text());
    sha_ = zip.sha256Hex();
    installer_ = tmp_ / kSetup;
  }
  TempDir tmp_;
  std::string sha_;
  std::string installer_;
};

TEST_F(VerifiedStart, RunsTheProgramFromTheCheckedArchiveWhileHoldingIt) {
  // Something replaced the extracted program after the download's check.
  writeFile(installer_, "something else");
  std::string ran;
  bool writable = true;
  InstallerStart seen;
  Status st = StartVerifiedInstaller(installer_, upper(sha_), /*agent=*/false, [&](const InstallerStart& s) {
    seen = s;
    ran = ReadFile(installer_);
    HANDLE w = CreateFileW(s.file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    writable = w != INVALID_HANDLE_VALUE;
    if (writable) CloseHandle(w);
    return DWORD(0);
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ran, "the signed setup program");
  EXPECT_FALSE(writable) << "the program can be changed while it is being started";
  EXPECT_EQ(seen.verb, L"runas");
  EXPECT_EQ(seen.parameters, L"/S /RUN");
}

TEST_F(VerifiedStart, AnArchiveChangedAfterTheDownloadIsNeverStarted) {
  writeFile(tmp_ / "update.zip", ZipBody({{kSetup, "another program"}}).text());
  bool started = false;
  Status st = StartVerifiedInstaller(installer_, sha_, false, [&](const InstallerStart&) {
    started = true;
    return DWORD(0);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "install: the archive does not match its signed checksum");
  EXPECT_FALSE(started);
}

TEST_F(VerifiedStart, StartFailures) {
  struct Case {
    const char* name;
    DWORD err;
    std::string want;  // the error text, or a prefix of it
    bool exact;
  };
  const Case cases[] = {
      {"the user declined the elevation prompt", ERROR_CANCELLED, "@upd.cancelled", true},
      {"any other failure keeps the system's reason", ERROR_ACCESS_DENIED, "start the setup program", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = StartVerifiedInstaller(installer_, sha_, false, [&](const InstallerStart&) { return c.err; });
    ASSERT_FALSE(st.has_value());
    if (c.exact) EXPECT_EQ(st.error().text(), c.want);
    else EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << st.error().text();
  }
}

TEST_F(VerifiedStart, WithoutTheArchiveNothingStarts) {
  std::remove((tmp_ / "update.zip").c_str());
  writeFile(installer_, "the signed setup program");
  bool started = false;
  Status st = StartVerifiedInstaller(installer_, sha_, true, [&](const InstallerStart&) {
    started = true;
    return DWORD(0);
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(started);
}

TEST(WindowsUpdate, TheLinuxRootStepDoesNothingHere) {
  EXPECT_EQ(RunInstallUpdate("a.zip", "x"), 1);
  EXPECT_FALSE(update::InstallArchive("a.zip", "x", "C:\\tmp", "").has_value());
}

TEST(WindowsUpdate, RestartEndsTheProgramSoTheSetupProgramCanReplaceIt) {
  EXPECT_EXIT((void)RestartProgram("C:\\Program Files\\Corvane\\corvane.exe", {"corvane.exe"}),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
