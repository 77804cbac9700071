// System identity sources: host name, installation id, system volume id, network adapters.
// The machine fingerprint reads the system only through this interface so tests can feed it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"

namespace corvane {

struct NetAdapter {
  std::string name;
  bool loopback = false;
  Bytes hwAddr;  // as the system reports it (any length)
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // Empty text when it cannot be read.
  virtual std::string Hostname() = 0;
  // The installation's machine id ("guid"); empty when unreadable.
  virtual std::string MachineGuid() = 0;
  // The system volume's id ("vol"): the root file system's UUID; empty when unreadable.
  virtual std::string VolumeSerial() = 0;
  // Every network interface, up or down, in the order the system lists them.
  virtual std::vector<NetAdapter> Adapters() = 0;
};

// The backend of this build (Linux: /etc/machine-id, the root file system's UUID, /sys/class/net).
std::unique_ptr<SystemInfo> NewSystemInfo();

// Linux backend with its file-system roots movable, for tests.
struct LinuxSystemPaths {
  std::string machineIdFiles[2] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::string byUuidDir = "/dev/disk/by-uuid";
  std::string sysClassNet = "/sys/class/net";
  std::string rootPath = "/";
};
std::unique_ptr<SystemInfo> NewLinuxSystemInfo(LinuxSystemPaths paths);

}  // namespace corvane
