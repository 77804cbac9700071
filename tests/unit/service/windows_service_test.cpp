// The Windows service's system side under test: the named events and their access lists, the
// secure attention call found at run time (a fake lookup stands in for sas.dll, which Wine has not got
// working), the software SAS policy value (written under a test key), the service status query, the
// program's window among real top-level windows, agents started with this process's token, command
// lines as the system parses them, and the HTTP check a window process makes of the agent.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/single_instance.h"
#include "core/log.h"
#include "core/sys.h"
#include "core/windows_text.h"
#include "os_test_util.h"
#include "service/agent_link.h"
#include "service/agent_process.h"
#include "service/windows_service.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool waitUntil(F f, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

std::string uniqueName(const std::string& what) {
  return "Global\\winsvc-test-" + what + "-" + std::to_string(testing::ProcessId());
}

// --- Named events ------------------------------------------------------------------------------------

TEST(NamedEvents, EachSignalCallsTheWaiterOnceAndDoneEndsIt) {
  const std::string name = uniqueName("start");
  HANDLE ev = CreateNamedEvent(name, kStartAgentSddl);
  ASSERT_NE(ev, nullptr);
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] { WaitEvent(ev, done, [&] { ++calls; }); });
  ASSERT_TRUE(SignalNamedEvent(name).has_value());
  ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
  ASSERT_TRUE(SignalNamedEvent(name).has_value());
  ASSERT_TRUE(waitUntil([&] { return calls == 2; }));
  done = true;
  waiter.join();  // within one 1-s wait
  // Auto-reset: one signal, one call; nothing is left signalled after the waiter took it.
  EXPECT_EQ(::WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(calls, 2);
  ::CloseHandle(ev);
}

TEST(NamedEvents, BothAccessListsAreAccepted) {
  for (auto [what, sddl] : {std::pair{"start", kStartAgentSddl}, std::pair{"sas", kSecureAttentionSddl}}) {
    const std::string name = uniqueName(std::string("acl-") + what);
    HANDLE ev = CreateNamedEvent(name, sddl);
    ASSERT_NE(ev, nullptr) << what;
    // Created not signalled.
    EXPECT_EQ(::WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << what;
    ::CloseHandle(ev);
  }
}

TEST(NamedEvents, OnlyTheSystemAccountMaySignalTheSecureAttentionEvent) {
  // This test runs as a user (an administrator at most), never as the system account.
  const std::string name = uniqueName("sas-acl");
  HANDLE ev = CreateNamedEvent(name, kSecureAttentionSddl);
  ASSERT_NE(ev, nullptr);
  Status st = SignalNamedEvent(name);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().sysErr(), static_cast<int>(ERROR_ACCESS_DENIED)) << st.error().text();
  ::CloseHandle(ev);
}

// Runs fn on a thread impersonating this process's token with the interactive users, the
// administrators and the system account made deny-only: a process outside every group the start
// event lets in.
Status asOutsider(const std::function<Status()>& fn) {
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return WinError(::GetLastError(), "token");
  PSID iu = nullptr, ba = nullptr, sy = nullptr;
  ::ConvertStringSidToSidW(L"S-1-5-4", &iu);
  ::ConvertStringSidToSidW(L"S-1-5-32-544", &ba);
  ::ConvertStringSidToSidW(L"S-1-5-18", &sy);
  SID_AND_ATTRIBUTES deny[3] = {{iu, 0}, {ba, 0}, {sy, 0}};
  HANDLE restricted = nullptr;
  Status st = Ok();
  if (!::CreateRestrictedToken(own, 0, 3, deny, 0, nullptr, 0, nullptr, &restricted)) {
    st = WinError(::GetLastError(), "restricted token");
  } else {
    HANDLE imp = nullptr;
    if (!::DuplicateToken(restricted, SecurityImpersonation, &imp)) {
      st = WinError(::GetLastError(), "impersonation token");
    } else {
      std::thread([&] {
        if (!::SetThreadToken(nullptr, imp)) {
          st = WinError(::GetLastError(), "impersonate");
          return;
        }
        st = fn();
        ::RevertToSelf();
      }).join();
      ::CloseHandle(imp);
    }
    ::CloseHandle(restricted);
  }
  ::LocalFree(iu);
  ::LocalFree(ba);
  ::LocalFree(sy);
  ::CloseHandle(own);
  return st;
}

TEST(NamedEvents, AProcessOutsideTheAllowedGroupsCannotAskForTheAgent) {
  const std::string name = uniqueName("start-acl");
  HANDLE ev = CreateNamedEvent(name, kStartAgentSddl);
  ASSERT_NE(ev, nullptr);
  // An interactive user (or administrator) may.
  EXPECT_TRUE(SignalNamedEvent(name).has_value());
  // The outsider itself may signal an event open to everyone: what stops it is the start event's list.
  const std::string open = uniqueName("everyone");
  HANDLE anyone = CreateNamedEvent(open, "D:(A;;GA;;;WD)");
  ASSERT_NE(anyone, nullptr);
  Status control = asOutsider([&] { return SignalNamedEvent(open); });
  EXPECT_TRUE(control.has_value()) << control.error().text();
  ::CloseHandle(anyone);

  Status st = asOutsider([&] { return SignalNamedEvent(name); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().sysErr(), static_cast<int>(ERROR_ACCESS_DENIED)) << st.error().text();
  ::CloseHandle(ev);
}

TEST(NamedEvents, ABadAccessListIsLoggedAndGivesNoEvent) {
  std::string log;
  SetLogCapture(&log);
  const std::string name = uniqueName("bad");
  HANDLE ev = CreateNamedEvent(name, "D:(not an access list");
  SetLogCapture(nullptr);
  EXPECT_EQ(ev, nullptr);
  EXPECT_NE(log.find("event " + name + ": "), std::string::npos) << log;
  // And no event of that name came into being.
  EXPECT_FALSE(SignalNamedEvent(name).has_value());
}

TEST(NamedEvents, SignallingAnEventNobodyMadeFails) {
  Status st = SignalNamedEvent(uniqueName("nobody"));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("open "), std::string::npos) << st.error().text();
}

// --- Ctrl+Alt+Del -------------------------------------------------------------------------------------

std::atomic<int> gSasCalls{0};
std::atomic<int> gSasArg{-1};
void WINAPI fakeSendSAS(BOOL asUser) {
  ++gSasCalls;
  gSasArg = asUser;
}

TEST(SecureAttention, SendsAsAServiceAndLogsIt) {
  gSasCalls = 0;
  std::string log;
  SetLogCapture(&log);
  Status st = SendSAS([]() -> Result<SasFunction> { return &fakeSendSAS; });
  SetLogCapture(nullptr);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(gSasCalls, 1);
  EXPECT_EQ(gSasArg, FALSE);
  EXPECT_NE(log.find("sent Ctrl+Alt+Del"), std::string::npos) << log;
}

TEST(SecureAttention, AMissingFunctionIsAnErrorAndNothingElse) {
  gSasCalls = 0;
  std::string log;
  SetLogCapture(&log);
  Status st = SendSAS([]() -> Result<SasFunction> { return Error(ErrCode::kNotFound, "find SendSAS: not there"); });
  SetLogCapture(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "find SendSAS: not there");
  EXPECT_EQ(gSasCalls, 0);
  EXPECT_EQ(log, "");
}

TEST(SecureAttention, LookUpFailsForAMissingLibraryOrFunction) {
  EXPECT_FALSE(LookUpSendSAS(L"winsvc-test-no-such-library.dll").has_value());
  // A library of the system folder without that function.
  Result<SasFunction> f = LookUpSendSAS(L"kernel32.dll", "SendSAS");
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().text().find("find SendSAS"), std::string::npos) << f.error().text();
}

TEST(SecureAttention, ThePolicyValueIsWrittenAsTheDwordOne) {
  const std::string key = "Software\\winsvc-test-policy-" + std::to_string(testing::ProcessId());
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, Widen(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  DWORD zero = 0;
  ::RegSetValueExW(k, L"SoftwareSASGeneration", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
  ::RegCloseKey(k);

  EnableSoftwareSAS(HKEY_CURRENT_USER, key);
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, Widen(key).c_str(), L"SoftwareSASGeneration", RRF_RT_ANY, &type, &value,
                           &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, Widen(key).c_str());

  // A key that does not exist is not made.
  const std::string missing = key + "-missing";
  EnableSoftwareSAS(HKEY_CURRENT_USER, missing);
  HKEY m = nullptr;
  EXPECT_NE(::RegOpenKeyExW(HKEY_CURRENT_USER, Widen(missing).c_str(), 0, KEY_READ, &m), ERROR_SUCCESS);
}

// --- The agent's address for the session's user -----------------------------------------------------

// What the access list allows sid (0 when no entry allows it anything), and how many entries it has.
ACCESS_MASK allowedIn(PACL dacl, PSID sid, int* entries = nullptr) {
  ACCESS_MASK mask = 0;
  if (entries) *entries = dacl ? dacl->AceCount : -1;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid)) mask |= allowed->Mask;
  }
  return mask;
}

ACCESS_MASK allowedTo(const std::string& path, PSID sid, int* entries = nullptr) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return 0;
  }
  ACCESS_MASK mask = allowedIn(dacl, sid, entries);
  ::LocalFree(sd);
  return mask;
}

struct Sid {
  explicit Sid(const wchar_t* text) { ::ConvertStringSidToSidW(text, &p); }
  ~Sid() { ::LocalFree(p); }
  PSID p = nullptr;
};

TEST(AgentAddress, TheNewListKeepsTheEntriesAndAddsOnlyTheReader) {
  Sid user(L"S-1-5-21-1111-2222-3333-1001"), system(L"S-1-5-18"), admins(L"S-1-5-32-544"), everyone(L"S-1-1-0");
  ASSERT_TRUE(user.p && system.p && admins.p && everyone.p);
  // A private file's list: the system account and the administrators.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  Result<std::vector<BYTE>> made = AclWithReader(dacl, user.p);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  PACL acl = reinterpret_cast<PACL>(made->data());
  int entries = 0;
  const ACCESS_MASK granted = allowedIn(acl, user.p, &entries);
  EXPECT_EQ(entries, 3);
  EXPECT_EQ(granted, static_cast<ACCESS_MASK>(FILE_GENERIC_READ));
  EXPECT_EQ(allowedIn(acl, system.p), allowedIn(dacl, system.p));
  EXPECT_EQ(allowedIn(acl, admins.p), allowedIn(dacl, admins.p));
  EXPECT_EQ(allowedIn(acl, everyone.p), 0u);
  ::LocalFree(sd);
}

TEST(AgentAddress, OnlyTheGrantedUserIsAddedAndOnlyToRead) {
  const std::string dir = testing::MakeTempDir("winsvc-grant-");
  const std::string file = dir + "/ui.url";
  ASSERT_TRUE(WriteFileReplacing(file, "http://127.0.0.1:1/?t=x", FileAccess::kPrivate, false).has_value());
  // A user of another machine's domain: in no access list by chance.
  Sid user(L"S-1-5-21-1111-2222-3333-1001"), system(L"S-1-5-18"), everyone(L"S-1-1-0"), users(L"S-1-5-32-545");
  ASSERT_TRUE(user.p && system.p && everyone.p && users.p);
  int before = 0;
  EXPECT_EQ(allowedTo(file, user.p, &before), 0u);
  const ACCESS_MASK systemBefore = allowedTo(file, system.p);

  ASSERT_TRUE(GrantRead(file, user.p).has_value());
  int after = 0;
  const ACCESS_MASK granted = allowedTo(file, user.p, &after);
  EXPECT_EQ(granted & FILE_GENERIC_READ, static_cast<ACCESS_MASK>(FILE_GENERIC_READ));
  EXPECT_EQ(granted & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER), 0u);
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(allowedTo(file, system.p), systemBefore);
  // The address carries the interface's token: nobody else may read it.
  EXPECT_EQ(allowedTo(file, everyone.p), 0u);
  EXPECT_EQ(allowedTo(file, users.p), 0u);
}

TEST(AgentAddress, AMissingFileIsAnError) {
  PSID sid = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &sid));
  Status st = GrantRead("C:\\winsvc-test-no-such-folder\\ui.url", sid);
  ::LocalFree(sid);
  EXPECT_FALSE(st.has_value());
}

// --- One agent per machine ----------------------------------------------------------------------------

TEST(AgentInstance, OnePerMachineWhateverItsDataFolder) {
  const std::string a = testing::MakeTempDir("winsvc-agent-a-");
  const std::string b = testing::MakeTempDir("winsvc-agent-b-");
  SingleInstance first;
  ASSERT_TRUE(first.Acquire(a, true));
  SingleInstance second;
  EXPECT_FALSE(second.Acquire(b, true));  // another data folder: still the same one agent
  SingleInstance standAlone;
  EXPECT_TRUE(standAlone.Acquire(a, false));  // the stand-alone program is not held back by the agent
}

// --- Service status -----------------------------------------------------------------------------------

TEST(ServiceStatus, AServiceThatDoesNotExistIsNotRunning) {
  EXPECT_FALSE(ServiceRunning("winsvc-test-no-such-service"));
}

// --- The program's window -----------------------------------------------------------------------------

class TopWindows : public ::testing::Test {
 protected:
  HWND make(const std::string& title, bool visible) {
    HWND w = ::CreateWindowExW(0, L"STATIC", Widen(title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                               nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (w && visible) ::ShowWindow(w, SW_SHOWNOACTIVATE);
    if (w) made_.push_back(w);
    return w;
  }
  void TearDown() override {
    for (HWND w : made_) ::DestroyWindow(w);
  }
  // A title no other window on the display has.
  std::string title_ = "Corvane winsvc " + std::to_string(testing::ProcessId());
  std::vector<HWND> made_;
};

TEST_F(TopWindows, TheVisibleOneIsPickedOverAHiddenOne) {
  HWND hidden = make(title_, false);
  HWND visible = make(title_, true);
  make(title_ + " ", true);  // not the exact title
  ASSERT_TRUE(hidden && visible);
  EXPECT_EQ(FindMainWindow(title_), visible);
}

TEST_F(TopWindows, AHiddenOneIsFoundWhenNoneIsVisible) {
  HWND hidden = make(title_, false);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(FindMainWindow(title_), hidden);
}

TEST_F(TopWindows, NoWindowWithTheTitleFindsNothing) {
  make(title_ + "-other", true);
  EXPECT_EQ(FindMainWindow(title_), nullptr);
}

// --- Agent processes ----------------------------------------------------------------------------------

// The child side of the agent process tests: this test program started with a child flag on its
// command line exits as told (or waits to be ended). In the normal run it has nothing to do.
TEST(AgentChild, BehavesAsItsCommandLineSays) {
  std::wstring cmd = ::GetCommandLineW();
  size_t at = cmd.find(L"--winsvc-child-exit=");
  if (at != std::wstring::npos) ::ExitProcess(static_cast<UINT>(std::wcstoul(cmd.c_str() + at + 20, nullptr, 10)));
  if (size_t t = cmd.find(L"--winsvc-child-touch="); t != std::wstring::npos) {
    // The rest of the command line is a file to create.
    HANDLE f = ::CreateFileW(cmd.substr(t + 21).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ::ExitProcess(f == INVALID_HANDLE_VALUE ? 2 : 0);
  }
  if (cmd.find(L"--winsvc-child-wait") != std::wstring::npos) {
    ::Sleep(120000);
    ::ExitProcess(0);
  }
  GTEST_SKIP() << "only a child started by the agent process tests acts here";
}

DWORD ownSession() {
  DWORD s = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &s);
  return s;
}

TEST(AgentProcesses, AnAgentStartedInTheSessionReportsItsExitCode) {
  Result<pid_t> pid = StartInSession(ownSession(), "--gtest_filter=AgentChild.* --winsvc-child-exit=3");
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  std::optional<int> code;
  ASSERT_TRUE(waitUntil([&] { return (code = PollExit(*pid)).has_value(); }, 60s));
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(AgentExitCode(*code), 3);
  // Its end has been seen: the id is no longer ours.
  EXPECT_EQ(PollExit(*pid), std::optional<int>(1));
}

TEST(AgentProcesses, EndingAnAgentTerminatesIt) {
  Result<pid_t> pid = StartInSession(ownSession(), "--gtest_filter=AgentChild.* --winsvc-child-wait");
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  HANDLE watch = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(*pid));
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(PollExit(*pid).has_value());  // still running
  EndProcess(*pid, 5s);
  ASSERT_EQ(::WaitForSingleObject(watch, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ::GetExitCodeProcess(watch, &code);
  EXPECT_EQ(code, 1u);
  ::CloseHandle(watch);
}

TEST(AgentProcesses, AProgramRunsAsTheSessionsUser) {
  // Wine has one session and one user: the signed-in user is this process's own.
  const std::string mark = testing::MakeTempDir("winsvc-runas-") + "\\started";
  std::string self = SelfExePath();
  ASSERT_TRUE(RunAsUser(self, "--gtest_filter=AgentChild.* --winsvc-child-touch=" + mark).has_value());
  EXPECT_TRUE(waitUntil([&] { return ::GetFileAttributesW(WidePath(mark).c_str()) != INVALID_FILE_ATTRIBUTES; }, 60s));
}

TEST(AgentProcesses, AProgramThatCannotStartIsAnError) {
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  Result<HANDLE> p = CreateProcessWithToken(token, "C:\\winsvc-test-no-such-folder\\none.exe", "", true);
  ::CloseHandle(token);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().text().find("start C:\\winsvc-test-no-such-folder\\none.exe"), std::string::npos);
}

TEST(AgentProcesses, CommandLinesParseBackToTheirArguments) {
  const std::string args[] = {"C:\\Program Files\\Corvane\\corvane.exe", "plain", "", "with \"quotes\"",
                              "C:\\trailing dir\\", "a\\\\\"b", "tab\there"};
  for (const std::string& a : args) {
    std::string line = ProgramCommandLine("C:\\x\\prog.exe", QuoteWindowsArg(a));
    int n = 0;
    LPWSTR* argv = ::CommandLineToArgvW(Widen(line).c_str(), &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 2) << line;
    EXPECT_EQ(Narrow(argv[1]), a) << line;
    ::LocalFree(argv);
  }
}

// --- The window process's check of the agent ------------------------------------------------------

// A loopback listener that answers each connection with a 404 (any answer means alive).
class TinyHttp {
 public:
  TinyHttp() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(s_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET c = ::accept(s_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        char buf[512];
        ::recv(c, buf, sizeof buf, 0);
        const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(c, reply, sizeof reply - 1, 0);
        ::closesocket(c);
      }
    });
  }
  ~TinyHttp() {
    ::closesocket(s_);
    thread_.join();
    ::WSACleanup();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=abc"; }

 private:
  SOCKET s_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then closed).
std::string deadURL() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
}

TEST(AgentCheck, AnyAnswerIsAliveAndNothingListeningIsNot) {
  TinyHttp http;
  EXPECT_TRUE(AddressAnswers(http.url(), 2s));
  EXPECT_FALSE(AddressAnswers(deadURL(), 2s));
  EXPECT_FALSE(AddressAnswers("", 2s));
  EXPECT_FALSE(AddressAnswers("http://example.invalid:80/", 2s));  // only loopback addresses are asked
}

TEST(AgentCheck, TheWindowProcessTrustsOnlyAnAnsweringAddress) {
  const std::string dir = testing::MakeTempDir("winsvc-agent-");
  TinyHttp http;
  {
    std::ofstream(Utf8Path(dir + "/ui.url")) << http.url() << "\r\n";
  }
  int asked = 0;
  Result<std::string> got = ConnectToAgent(dir, [&] { ++asked; }, 5s, 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, http.url());
  EXPECT_EQ(asked, 0);  // the agent answered: no start request

  {
    std::ofstream(Utf8Path(dir + "/ui.url")) << deadURL();
  }
  got = ConnectToAgent(dir, [&] { ++asked; }, 1500ms, 300ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "the Corvane service did not respond");
  EXPECT_EQ(asked, 1);  // asked once, after the first 300 ms
}

}  // namespace
}  // namespace corvane
