/*
 * Points the Linux SystemInfo at a directory of small text files laid out like the system's own,
 * and checks what it reads from them. Each test writes the files it needs with write(), passes
 * paths() to NewLinuxSystemInfo and queries the result; sources that are absent must give empty
 * values, not failures.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

class LinuxSystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    root_ = fs::temp_directory_path() / ("corvane-sys-" + std::to_string(getpid()));
    fs::create_directories(root_ / "net");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  LinuxSystemPaths paths() {
    LinuxSystemPaths p;
    p.machineIdFiles[0] = (root_ / "machine-id").string();
    p.machineIdFiles[1] = (root_ / "dbus-machine-id").string();
    // Never created by the fixture, which is why VolumeSerial comes back empty below.
    p.byUuidDir = (root_ / "by-uuid").string();
    p.sysClassNet = (root_ / "net").string();
    return p;
  }
  fs::path root_;
};

TEST_F(LinuxSystemInfoTest, ReadsMachineIdWithFallback) {
  // One object serves the whole test, so each call must read the files afresh for the later writes
  // to show.
  auto sys = NewLinuxSystemInfo(paths());
  EXPECT_EQ(sys->MachineGuid(), "");  // unreadable: empty, no failure
  write(root_ / "dbus-machine-id", "abc123\n");
  EXPECT_EQ(sys->MachineGuid(), "abc123");
  // The second file still exists; the first one wins as soon as it can be read.
  write(root_ / "machine-id", "  0f0e0d \n");
  EXPECT_EQ(sys->MachineGuid(), "0f0e0d");
}

TEST_F(LinuxSystemInfoTest, ReadsAdapters) {
  write(root_ / "net/eth0/address", "00:1A:2b:3c:4d:5e\n");
  write(root_ / "net/eth0/flags", "0x1003\n");
  write(root_ / "net/lo/address", "00:00:00:00:00:00\n");
  // The loopback flag is bit 0x8: set in 0x9, clear in 0x1003.
  write(root_ / "net/lo/flags", "0x9\n");
  // No flags file and a blank address: the adapter is still listed, with an empty hwAddr.
  write(root_ / "net/tun0/address", "\n");
  auto ads = NewLinuxSystemInfo(paths())->Adapters();
  ASSERT_EQ(ads.size(), 3u);
  // Fixed indexes work only because the adapters come back in name order; directory iteration by
  // itself promises no order.
  EXPECT_EQ(ads[0].name, "eth0");
  EXPECT_FALSE(ads[0].loopback);
  EXPECT_EQ(ads[0].hwAddr, (Bytes{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  EXPECT_EQ(ads[1].name, "lo");
  EXPECT_TRUE(ads[1].loopback);
  EXPECT_TRUE(ads[2].hwAddr.empty());
}

TEST_F(LinuxSystemInfoTest, MissingSourcesGiveEmptyValues) {
  auto p = paths();
  p.sysClassNet = (root_ / "absent").string();
  auto sys = NewLinuxSystemInfo(p);
  EXPECT_TRUE(sys->Adapters().empty());
  EXPECT_EQ(sys->VolumeSerial(), "");
}

}  // namespace
}  // namespace corvane
