// The system identity sources on Windows, read from the system the tests run on.
#include <windows.h>
#include <gtest/gtest.h>

#include <regex>

#include "platform/system_info.h"

namespace corvane {
namespace {

TEST(WindowsSystemInfo, MachineGuidVolumeSerialAndAdapters) {
  auto info = NewSystemInfo();
  EXPECT_FALSE(info->Hostname().empty());
  // The installation's id is a GUID in its registry text form.
  EXPECT_TRUE(std::regex_match(info->MachineGuid(), std::regex("[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")))
      << info->MachineGuid();
  // Eight upper-case hex digits, leading zeros kept.
  const std::string vol = info->VolumeSerial();
  EXPECT_TRUE(std::regex_match(vol, std::regex("[0-9A-F]{8}"))) << vol;
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::stoul(vol, nullptr, 16), serial);
  // Every system has a loopback interface; hardware addresses come as the system gives them.
  bool loopback = false;
  for (const NetAdapter& a : info->Adapters()) {
    EXPECT_FALSE(a.name.empty());
    loopback = loopback || a.loopback;
    EXPECT_LE(a.hwAddr.size(), 8u) << a.name;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace corvane
