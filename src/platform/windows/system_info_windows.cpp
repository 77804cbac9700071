// System identity on Windows: the computer name, the installation's MachineGuid, the system volume's
// serial number and the network adapters.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdlib>

#include "core/strings.h"
#include "platform/system_info.h"
#include "platform/windows/win_util.h"

namespace corvane {
namespace {

class WindowsSystemInfo : public SystemInfo {
 public:
  std::string Hostname() override {
    wchar_t buf[256];
    DWORD n = DWORD(std::size(buf));
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
    return win::Narrow(std::wstring_view(buf, n));
  }

  std::string MachineGuid() override {
    // The 64-bit view: a 32-bit process would otherwise read a redirected key.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS) {
      return "";
    }
    wchar_t buf[128];
    DWORD bytes = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    std::string out;
    if (RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes) == ERROR_SUCCESS &&
        type == REG_SZ) {
      size_t n = bytes / sizeof(wchar_t);
      while (n > 0 && buf[n - 1] == L'\0') n--;
      out = win::Narrow(std::wstring_view(buf, n));
    }
    RegCloseKey(key);
    return out;
  }

  std::string VolumeSerial() override {
    // The root of the system drive; "C:" when the variable is empty.
    wchar_t drive[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
    std::wstring root = (n > 0 && n < MAX_PATH) ? std::wstring(drive, n) : std::wstring(L"C:");
    root += L"\\";
    DWORD serial = 0;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return "";
    return StrFormat("%08lX", static_cast<unsigned long>(serial));
  }

  std::vector<NetAdapter> Adapters() override {
    std::vector<NetAdapter> out;
    ULONG size = 16 * 1024;
    std::vector<uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                    GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      NetAdapter n;
      n.name = a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
      n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      n.hwAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
      out.push_back(std::move(n));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<SystemInfo> NewSystemInfo() { return std::make_unique<WindowsSystemInfo>(); }

}  // namespace corvane
