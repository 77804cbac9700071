// What the Wine test of the service asks of Windows beyond Wine's sc and reg:
//   service_wine_helper kill-agent CODE  terminates the service's agent (the corvane.exe whose parent
//                                        is the service's process) with exit code CODE
//   service_wine_helper close-box TITLE  closes the message box titled TITLE (waits up to 20 s for it)
// Exit status 0 on success; the reason on standard error otherwise.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

DWORD servicePid() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 0;
  DWORD pid = 0;
  if (SC_HANDLE svc = ::OpenServiceW(scm, L"CorvaneService", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    if (::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &need)) {
      pid = st.dwProcessId;
    }
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  return pid;
}

int killAgent(UINT code) {
  const DWORD parent = servicePid();
  if (!parent) {
    std::fprintf(stderr, "the service's process is unknown\n");
    return 1;
  }
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  int killed = 0;
  for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe)) {
    if (pe.th32ParentProcessID != parent || _wcsicmp(pe.szExeFile, L"corvane.exe") != 0) continue;
    if (HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, pe.th32ProcessID)) {
      if (::TerminateProcess(p, code)) ++killed;
      ::CloseHandle(p);
    }
  }
  ::CloseHandle(snap);
  if (killed != 1) {
    std::fprintf(stderr, "ended %d agents of service process %lu\n", killed, static_cast<unsigned long>(parent));
    return 1;
  }
  return 0;
}

int closeBox(const char* title) {
  std::wstring t(title, title + std::strlen(title));
  for (int i = 0; i < 200; ++i) {
    // "#32770" is the class of dialog boxes, message boxes included.
    if (HWND box = ::FindWindowW(L"#32770", t.c_str())) {
      ::PostMessageW(box, WM_CLOSE, 0, 0);
      return 0;
    }
    ::Sleep(100);
  }
  std::fprintf(stderr, "no message box titled %s\n", title);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "close-box") == 0) return closeBox(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "kill-agent") == 0) return killAgent(static_cast<UINT>(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: service_wine_helper kill-agent CODE | close-box TITLE\n");
  return 2;
}
