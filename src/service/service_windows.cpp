// The Windows service: its control loop under the service manager, the supervisor of the console
// session's agent, the named events and the secure attention sequence.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/desktop.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/windows_text.h"
#include "service/agent_process.h"
#include "service/session_source.h"
#include "service/supervisor.h"
#include "service/windows_service.h"

namespace corvane {
namespace {

// The running service, shared between the control handler (the dispatcher's thread) and the
// service's main function.
struct ServiceState {
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  SERVICE_STATUS status{};
  HANDLE stopEvent = nullptr;
  Supervisor* sup = nullptr;  // set while the supervisor runs
};
ServiceState gService;

void report(DWORD state, DWORD accepted, DWORD waitHint = 0) {
  std::lock_guard<std::mutex> lk(gService.mu);
  SERVICE_STATUS& s = gService.status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwWin32ExitCode = NO_ERROR;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? s.dwCheckPoint + 1 : 0;
  s.dwWaitHint = waitHint;
  if (gService.handle) ::SetServiceStatus(gService.handle, &s);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (ActionForControl(control)) {
    case ServiceControlAction::kStop:
      report(SERVICE_STOP_PENDING, 0, 10000);
      ::SetEvent(gService.stopEvent);
      return NO_ERROR;
    case ServiceControlAction::kInterrogate: {
      std::lock_guard<std::mutex> lk(gService.mu);
      if (gService.handle) ::SetServiceStatus(gService.handle, &gService.status);
      return NO_ERROR;
    }
    case ServiceControlAction::kSessionChange: {
      std::lock_guard<std::mutex> lk(gService.mu);
      if (gService.sup) gService.sup->Poke(true);
      return NO_ERROR;
    }
    case ServiceControlAction::kIgnore:
      break;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// The service's folder and log: the agent data folder, and service.log in it (emptied when over 2 MiB).
void openServiceLog() {
  const std::string dir = WindowsAgentDataDir();
  if (!::CreateDirectoryW(WidePath(dir).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    Logf("create %s: %s", dir.c_str(), WinError(::GetLastError(), "").text().c_str());
  }
  if (Status st = OpenLogFile(dir + "\\service.log", kServiceLogLimitBytes); !st.has_value()) {
    Logf("service.log unavailable: %s", st.error().text().c_str());
  }
}

// The service's life between start pending and stopped.
void runSupervised() {
  auto source = NewConsoleSessionSource([] { return ActiveConsoleSessionId(); });
  Supervisor::Options opts;
  opts.source = source.get();
  opts.sessionWord = "console session";
  opts.describeSession = [](const GraphicalSession& s) { return s.id; };
  opts.startAgent = [](const GraphicalSession& s) -> Result<pid_t> {
    return StartInSession(static_cast<std::uint32_t>(std::strtoul(s.id.c_str(), nullptr, 10)), "--agent");
  };
  Supervisor sup(std::move(opts));

  // The events any start request and the agent's Ctrl+Alt+Del request come through; a missing one
  // leaves only its feature out.
  HANDLE startEv = CreateNamedEvent(kStartAgentEvent, kStartAgentSddl);
  HANDLE sasEv = CreateNamedEvent(kSecureAttentionEvent, kSecureAttentionSddl);
  EnableSoftwareSAS();
  std::atomic<bool> done{false};
  std::thread startWaiter, sasWaiter;
  if (startEv) startWaiter = std::thread([&] { WaitEvent(startEv, done, [&sup] { sup.RequestStart(); }); });
  if (sasEv) sasWaiter = std::thread([&] { WaitEvent(sasEv, done, [] { (void)SendSAS(); }); });

  std::thread loop([&sup] { sup.Run(); });
  {
    std::lock_guard<std::mutex> lk(gService.mu);
    gService.sup = &sup;
  }
  report(SERVICE_RUNNING, kServiceAcceptedControls);
  Logf("service running");

  ::WaitForSingleObject(gService.stopEvent, INFINITE);
  {
    std::lock_guard<std::mutex> lk(gService.mu);
    gService.sup = nullptr;
  }
  done = true;
  sup.Stop();
  loop.join();
  if (startWaiter.joinable()) startWaiter.join();
  if (sasWaiter.joinable()) sasWaiter.join();
  if (startEv) ::CloseHandle(startEv);
  if (sasEv) ::CloseHandle(sasEv);
  Logf("service stopped");
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::wstring name = Widen(kServiceName);
  gService.handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
  if (!gService.handle) {
    Logf("service: %s", WinError(::GetLastError(), "register the control handler").text().c_str());
    return;
  }
  report(SERVICE_START_PENDING, 0, 5000);
  openServiceLog();
  runSupervised();
  report(SERVICE_STOPPED, 0);
}

}  // namespace

int RunWindowsService() {
  gService.stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gService.stopEvent) {
    Logf("service: %s", WinError(::GetLastError(), "stop event").text().c_str());
    return 1;
  }
  std::wstring name = Widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) Fatal("--service is only for the Windows service");
    Logf("service: %s", WinError(err, "").text().c_str());
    return 1;
  }
  return 0;
}

bool ServiceRunning(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  bool running = false;
  if (SC_HANDLE svc = ::OpenServiceW(scm, Widen(name).c_str(), SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS st{};
    running = ::QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  return running;
}

HANDLE CreateNamedEvent(const std::string& name, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    Logf("event %s: %s", name.c_str(), WinError(::GetLastError(), "").text().c_str());
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  HANDLE ev = ::CreateEventW(&sa, FALSE, FALSE, Widen(name).c_str());
  DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (!ev) Logf("event %s: %s", name.c_str(), WinError(err, "").text().c_str());
  return ev;
}

void WaitEvent(HANDLE ev, const std::atomic<bool>& done, const std::function<void()>& fn) {
  for (;;) {
    DWORD r = ::WaitForSingleObject(ev, 1000);
    if (done) return;
    if (r == WAIT_OBJECT_0) {
      fn();
    } else if (r == WAIT_FAILED) {
      ::Sleep(1000);  // a wait that fails at once is tried again at the same pace as one that times out
    }
  }
}

Result<SasFunction> LookUpSendSAS(const wchar_t* dll, const char* name) {
  // From the system folder only: never a sas.dll planted beside the program or in the working folder.
  HMODULE lib = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return WinError(::GetLastError(), "load " + Narrow(dll));
  FARPROC f = ::GetProcAddress(lib, name);
  if (!f) {
    Error e = WinError(::GetLastError(), std::string("find ") + name);
    ::FreeLibrary(lib);
    return e;
  }
  // The library stays loaded for the process's life: the function is called again at each request.
  return reinterpret_cast<SasFunction>(reinterpret_cast<void*>(f));
}

Status SendSAS(const std::function<Result<SasFunction>()>& lookup) {
  Result<SasFunction> f = lookup ? lookup() : LookUpSendSAS();
  if (!f.has_value()) return f.error();
  (*f)(FALSE);  // FALSE: the caller is a service, not a user's application
  Logf("sent Ctrl+Alt+Del");
  return Ok();
}

void EnableSoftwareSAS(HKEY root, const std::string& key) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, Widen(key).c_str(), 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
  DWORD one = 1;
  (void)::RegSetValueExW(k, Widen(kSasPolicyValue).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                         sizeof one);
  ::RegCloseKey(k);
}

}  // namespace corvane
