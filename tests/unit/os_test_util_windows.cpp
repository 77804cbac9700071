#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <filesystem>

#include "core/windows_text.h"
#include "os_test_util.h"

namespace corvane::testing {
namespace {

bool isAllowedSid(PSID sid, PSID user) {
  if (::EqualSid(sid, user)) return true;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

::testing::AssertionResult ownerOnly(const std::string& path, bool folder) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::testing::AssertionFailure() << "no token";
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD len = 0;
  bool ok = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
  ::CloseHandle(token);
  if (!ok) return ::testing::AssertionFailure() << "no user";
  PSID user = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = WidePath(path);
  DWORD rc = ::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "no access list for " << path << " (" << rc << ")";
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (!dacl) {
    result = ::testing::AssertionFailure() << path << " has no access list: everyone may use it";
  } else {
    for (DWORD i = 0; i < dacl->AceCount; i++) {
      ACE_HEADER* ace = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      if (folder && (ace->AceFlags & INHERITED_ACE)) {
        result = ::testing::AssertionFailure() << path << " holds an entry inherited from its parent";
        break;
      }
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      if (!isAllowedSid(sid, user)) {
        LPWSTR text = nullptr;
        ::ConvertSidToStringSidW(sid, &text);
        result = ::testing::AssertionFailure() << path << " grants access to " << (text ? Narrow(text) : "?");
        if (text) ::LocalFree(text);
        break;
      }
    }
  }
  ::LocalFree(sd);
  return result;
}

}  // namespace

::testing::AssertionResult IsPrivateFile(const std::string& path) { return ownerOnly(path, false); }
::testing::AssertionResult IsPrivateDir(const std::string& path) { return ownerOnly(path, true); }

std::string MissingFileText() { return WinError(ERROR_FILE_NOT_FOUND, "").text(); }

unsigned long ProcessId() { return ::GetCurrentProcessId(); }

void SetEnv(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
// An empty value removes the variable.
void UnsetEnv(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

bool WithOneCpu(const std::function<void()>& fn) {
  HANDLE self = ::GetCurrentProcess();
  DWORD_PTR had = 0;
  DWORD_PTR system = 0;
  if (!::GetProcessAffinityMask(self, &had, &system) || had == 0) return false;
  if (!::SetProcessAffinityMask(self, had & (~had + 1))) return false;  // the lowest processor it had
  fn();
  ::SetProcessAffinityMask(self, had);
  return true;
}

}  // namespace corvane::testing
