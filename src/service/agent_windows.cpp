// The agent's processes and duties on Windows: starting it in the console session, running programs
// as the signed-in user, its data folder, the user's window, and the requests it and the window
// processes send to the service.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/sys.h"
#include "core/windows_text.h"
#include "platform/window_attention.h"
#include "service/agent_link.h"
#include "service/agent_process.h"
#include "service/windows_service.h"

namespace corvane {
namespace {

// The agents this process started, by process id: the supervisor knows them by id, the handles stay
// here until the agent's end has been seen or it was terminated.
std::mutex gProcMu;
std::map<pid_t, HANDLE> gProcs;

HANDLE takeProcess(pid_t pid) {
  std::lock_guard<std::mutex> lk(gProcMu);
  auto it = gProcs.find(pid);
  if (it == gProcs.end()) return nullptr;
  HANDLE h = it->second;
  gProcs.erase(it);
  return h;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string envText(const char* name) {
  std::wstring wname = Widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return Narrow(v);
}

}  // namespace

// --- Agent processes -------------------------------------------------------------------------------

std::optional<int> PollExit(pid_t pid) {
  HANDLE h = nullptr;
  {
    std::lock_guard<std::mutex> lk(gProcMu);
    auto it = gProcs.find(pid);
    if (it == gProcs.end()) return 1;  // not ours: counts as a failure
    h = it->second;
    if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return std::nullopt;
    gProcs.erase(it);
  }
  DWORD code = 1;
  if (!::GetExitCodeProcess(h, &code)) code = 1;
  ::CloseHandle(h);
  return static_cast<int>(code);
}

int AgentExitCode(int status) { return status; }

void EndProcess(pid_t pid, std::chrono::milliseconds grace) {
  HANDLE h = takeProcess(pid);
  if (!h) return;
  if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(h, 1);
    ::WaitForSingleObject(h, static_cast<DWORD>(grace.count()));
  }
  ::CloseHandle(h);
}

std::uint32_t ActiveConsoleSessionId() { return ::WTSGetActiveConsoleSessionId(); }

Result<HANDLE> CreateProcessWithToken(HANDLE token, const std::string& exe, const std::string& args, bool hide) {
  void* env = nullptr;
  if (!::CreateEnvironmentBlock(&env, token, FALSE)) env = nullptr;
  std::wstring cmd = Widen(ProgramCommandLine(exe, args));
  std::wstring app = Widen(exe);
  std::wstring dir = Widen(folderOf(exe));
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop;
  if (hide) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  // No console: the program is a console program, and neither the agent nor a window process opened
  // for the user has anything to show in one.
  BOOL ok = ::CreateProcessAsUserW(token, app.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env,
                                   dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  DWORD err = ok ? 0 : ::GetLastError();
  if (env) ::DestroyEnvironmentBlock(env);
  if (!ok) return WinError(err, "start " + exe);
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

Result<pid_t> StartInSession(std::uint32_t session, const std::string& args) {
  const std::string exe = SelfExePath();
  if (exe.empty()) return Error(ErrCode::kNotFound, "the program's own path is unknown");
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return WinError(::GetLastError(), "token");
  HANDLE dup = nullptr;
  if (!::DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &dup)) {
    Error e = WinError(::GetLastError(), "duplicate token");
    ::CloseHandle(own);
    return e;
  }
  DWORD sid = session;
  Result<HANDLE> proc = Error(ErrCode::kUnknown, "");
  if (!::SetTokenInformation(dup, TokenSessionId, &sid, sizeof sid)) {
    proc = WinError(::GetLastError(), "set session");
  } else {
    proc = CreateProcessWithToken(dup, exe, args, /*hide=*/true);
  }
  ::CloseHandle(dup);
  ::CloseHandle(own);
  if (!proc.has_value()) return proc.error();
  const pid_t pid = static_cast<pid_t>(::GetProcessId(*proc));
  std::lock_guard<std::mutex> lk(gProcMu);
  gProcs[pid] = *proc;
  return pid;
}

Status RunAsUser(const std::string& exe, const std::string& args) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return WinError(::GetLastError(), "session");
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(session, &token)) return WinError(::GetLastError(), "no user signed in");
  Result<HANDLE> proc = CreateProcessWithToken(token, exe, args, /*hide=*/false);
  ::CloseHandle(token);
  if (!proc.has_value()) return proc.error();
  ::CloseHandle(*proc);
  return Ok();
}

std::string WindowsAgentDataDir() { return AgentDataDirFor(SelfExePath(), envText("ProgramFiles")); }

// --- The agent -------------------------------------------------------------------------------------

Result<std::vector<BYTE>> AclWithReader(PACL current, PSID sid) {
  // Built entry by entry so that exactly these entries result: the present ones, then one allowing
  // sid to read.
  ACL_SIZE_INFORMATION info{};
  if (current && !::GetAclInformation(current, &info, sizeof info, AclSizeInformation)) {
    return WinError(::GetLastError(), "access list");
  }
  const DWORD size = (current ? info.AclBytesInUse : sizeof(ACL)) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  std::vector<BYTE> buf(size);
  PACL acl = reinterpret_cast<PACL>(buf.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) return WinError(::GetLastError(), "access list");
  for (DWORD i = 0; current && i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(current, i, &ace) ||
        !::AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize)) {
      return WinError(::GetLastError(), "access list");
    }
  }
  if (!::AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, sid)) return WinError(::GetLastError(), "access list");
  return buf;
}

Status GrantRead(const std::string& path, PSID sid) {
  std::wstring wpath = WidePath(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
  if (rc != ERROR_SUCCESS) return WinError(rc, "read the access list of " + path);
  Result<std::vector<BYTE>> updated = AclWithReader(dacl, sid);
  ::LocalFree(sd);
  if (!updated.has_value()) return updated.error().wrap(path);
  // Protected as the program's private files are: nothing comes in from the folder.
  rc = ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, reinterpret_cast<PACL>(updated->data()), nullptr);
  if (rc != ERROR_SUCCESS) return WinError(rc, "let the user read " + path);
  return Ok();
}

Status GrantSessionUserRead(const std::string& path) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return WinError(::GetLastError(), "session");
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(session, &token)) return WinError(::GetLastError(), "no user signed in");
  DWORD need = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<BYTE> buf(need ? need : 1);
  Status st = Ok();
  if (!::GetTokenInformation(token, TokenUser, buf.data(), need, &need)) {
    st = WinError(::GetLastError(), "the session's user");
  } else {
    st = GrantRead(path, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  }
  ::CloseHandle(token);
  return st;
}

std::string WindowsAgentSetup() {
  std::string dir = WindowsAgentDataDir();
  ::SetEnvironmentVariableW(L"HV_DATA_DIR", Widen(dir).c_str());
  // The C runtime keeps a copy of its own, which getenv reads.
  ::_wputenv_s(L"HV_DATA_DIR", Widen(dir).c_str());
  return dir;
}

Status AgentOpenURL(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return InvalidArgument("not a web address: " + url.substr(0, url.find('?')));
  }
  std::string rundll = envText("SystemRoot") + "\\System32\\rundll32.exe";
  Status st = RunAsUser(rundll, "url.dll,FileProtocolHandler " + QuoteWindowsArg(url));
  if (!st.has_value()) Logf("open link: %s", st.error().text().c_str());
  return st;
}

namespace {

BOOL CALLBACK collectWindow(HWND hwnd, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<WindowEntry>*>(param);
  wchar_t title[64];
  int n = ::GetWindowTextW(hwnd, title, 64);
  if (n <= 0) return TRUE;
  out->push_back({reinterpret_cast<std::uintptr_t>(hwnd), Narrow(std::wstring_view(title, static_cast<size_t>(n))),
                  ::IsWindowVisible(hwnd) != FALSE});
  return TRUE;
}

}  // namespace

HWND FindMainWindow(const std::string& title) {
  // Each search collects into a list of its own: concurrent searches need no shared result.
  std::vector<WindowEntry> windows;
  ::EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&windows));
  return reinterpret_cast<HWND>(PickMainWindow(windows, title));
}

void WindowsAgentAttention() {
  if (HWND w = FindMainWindow()) {
    ::ShowWindow(w, SW_RESTORE);
    ::SetForegroundWindow(w);
    FLASHWINFO fi{};
    fi.cbSize = sizeof fi;
    fi.hwnd = w;
    fi.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    ::FlashWindowEx(&fi);
    return;
  }
  static LaunchSpacer spacer(std::chrono::seconds(10));
  if (!spacer.TryLaunch(LaunchSpacer::Clock::now())) return;
  // A window process: it finds the service running and shows this agent's interface.
  if (Status st = RunAsUser(SelfExePath(), ""); !st.has_value()) Logf("open window: %s", st.error().text().c_str());
}

Status SignalNamedEvent(const std::string& name) {
  HANDLE ev = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, Widen(name).c_str());
  if (!ev) return WinError(::GetLastError(), "open " + name);
  Status st = Ok();
  if (!::SetEvent(ev)) st = WinError(::GetLastError(), "signal " + name);
  ::CloseHandle(ev);
  return st;
}

Status RequestSAS() { return SignalNamedEvent(kSecureAttentionEvent); }

Status SignalStart() { return SignalNamedEvent(kStartAgentEvent); }

// --- Window processes ------------------------------------------------------------------------------

bool AddressAnswers(const std::string& url, std::chrono::milliseconds timeout) {
  // Only loopback addresses of the form http://127.0.0.1:PORT/... are ever asked here.
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  int port = std::atoi(url.c_str() + prefix.size());
  if (port <= 0 || port > 65535) return false;
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  bool ok = false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<long long>(0, d.count()));
    };
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD p{s, POLLWRNORM, 0};
      int err = 0;
      int len = sizeof err;
      if (::WSAPoll(&p, 1, left()) == 1 && !(p.revents & (POLLERR | POLLHUP)) &&
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0) {
        // The path only, never the query: the request must not carry the token.
        std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(s, req.data(), static_cast<int>(req.size()), 0) == static_cast<int>(req.size())) {
          p = {s, POLLRDNORM, 0};
          char buf[16];
          ok = ::WSAPoll(&p, 1, left()) == 1 && ::recv(s, buf, sizeof buf, 0) > 0;
        }
      }
    }
    ::closesocket(s);
  }
  ::WSACleanup();
  return ok;
}

}  // namespace corvane
