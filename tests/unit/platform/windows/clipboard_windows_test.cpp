// The Windows clipboard backend: its own round trip and errors, and, under Wine, the X clipboard of
// the same display through xclip (a Linux program, which Wine starts from its Z: drive).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clipboard.h"
#include "win_test_window.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The Linux side of the desktop under Wine: shell commands in a folder of their own under /tmp. Wine
// starts Linux programs but gives no handle to wait on, so each command ends by writing a marker.
class LinuxSide {
 public:
  static bool Present() { return GetFileAttributesW(L"Z:\\usr\\bin\\xclip") != INVALID_FILE_ATTRIBUTES; }

  LinuxSide() {
    dir_ = "/tmp/corvane-wincliptest-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(win(dir_).c_str(), nullptr);
  }
  ~LinuxSide() {
    for (const char* f : {"in", "out", "done"}) DeleteFileW(win(dir_ + "/" + f).c_str());
    RemoveDirectoryW(win(dir_).c_str());
  }

  // Runs `script` with sh; whether it ended within the limit.
  bool Run(const std::string& script, std::chrono::milliseconds limit = 10s) {
    DeleteFileW(win(dir_ + "/done").c_str());
    std::wstring cmd = L"Z:\\bin\\sh -c \"" + wide(script + "; echo x > " + dir_ + "/done") + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return testing::eventually([&] { return GetFileAttributesW(win(dir_ + "/done").c_str()) != INVALID_FILE_ATTRIBUTES; },
                               limit);
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(std::filesystem::path(win(dir_ + "/" + name)), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(std::filesystem::path(win(dir_ + "/" + name)), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const std::string& dir() const { return dir_; }

 private:
  static std::wstring wide(const std::string& s) {
    std::wstring w(s.size() * 2 + 1, L'\0');
    w.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()))));
    return w;
  }
  static std::wstring win(const std::string& unixPath) {
    std::wstring w = L"Z:" + wide(unixPath);
    for (auto& c : w)
      if (c == L'/') c = L'\\';
    return w;
  }
  std::string dir_;
};

const std::string kText = "aB\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80 line one\nline two";

TEST(WindowsClipboard, RoundTripAndSequence) {
  auto clip = NewWindowsClipboard();
  ASSERT_TRUE(clip.has_value()) << clip.error().text();
  const uint32_t before = (*clip)->SequenceNumber();
  ASSERT_TRUE((*clip)->SetText(kText).has_value());
  EXPECT_NE((*clip)->SequenceNumber(), before) << "the change counts once SetText returns";
  auto got = (*clip)->GetText();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, kText);
  // A second clipboard object of the process reads the same system clipboard.
  auto other = NewWindowsClipboard();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->GetText().value_or("?"), kText);
}

TEST(WindowsClipboard, RefusedTextsAndNoText) {
  WindowsClipboardOptions opts;
  opts.maxBytes = 8;
  auto clip = NewWindowsClipboard(opts);
  ASSERT_TRUE(clip.has_value());
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"invalid UTF-8", "a\xC3"}, Case{"a zero character", std::string("a\0b", 3)}}) {
    auto st = (*clip)->SetText(c.text);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().is(ErrCode::kInvalidArgument)) << c.name;
  }
  ASSERT_TRUE((*clip)->SetText("0123456789").has_value());
  auto big = (*clip)->GetText();
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(ErrCode::kResourceExhausted)) << big.error().text();
  ASSERT_TRUE((*clip)->SetText("01234567").has_value());
  EXPECT_EQ((*clip)->GetText().value_or("?"), "01234567") << "exactly the limit is allowed";

  // A clipboard that holds something other than text.
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_NE(SetClipboardData(RegisterClipboardFormatW(L"corvane/test-binary"), h), nullptr);
  CloseClipboard();
  auto none = (*clip)->GetText();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrCode::kNotFound)) << none.error().text();
}

TEST(WindowsClipboard, TextReachesTheXClipboard) {
  if (!LinuxSide::Present()) GTEST_SKIP() << "not under Wine with xclip";
  LinuxSide linux;
  auto clip = NewWindowsClipboard();
  ASSERT_TRUE(clip.has_value());
  ASSERT_TRUE((*clip)->SetText(kText).has_value());
  ASSERT_TRUE(linux.Run("xclip -selection clipboard -o > " + linux.dir() + "/out"));
  EXPECT_EQ(linux.Read("out"), kText);
}

TEST(WindowsClipboard, TextFromTheXClipboardArrives) {
  if (!LinuxSide::Present()) GTEST_SKIP() << "not under Wine with xclip";
  LinuxSide linux;
  auto clip = NewWindowsClipboard();
  ASSERT_TRUE(clip.has_value());
  ASSERT_TRUE((*clip)->SetText("before").has_value());
  const uint32_t seq = (*clip)->SequenceNumber();
  const std::string fromX = "from X: \xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80";
  linux.Write("in", fromX);
  // xclip keeps serving the selection in the background until another program takes it over.
  ASSERT_TRUE(linux.Run("xclip -selection clipboard -i " + linux.dir() + "/in"));
  EXPECT_TRUE(testing::eventually([&] { return (*clip)->SequenceNumber() != seq; })) << "the change was not seen";
  std::string got;
  EXPECT_TRUE(testing::eventually([&] {
    got = (*clip)->GetText().value_or("");
    return got == fromX;
  })) << got;
  // Taking the clipboard back ends the background xclip.
  ASSERT_TRUE((*clip)->SetText("after").has_value());
}

}  // namespace
}  // namespace corvane
