// The Windows service role (CorvaneService), its agent and the window processes on that agent.
//
// The service (corvane.exe -service, LocalSystem) shows nothing and hosts nothing: it keeps one agent
// (corvane.exe --agent, under the service's account) in the session that owns the physical console,
// and owns two named events: "Global\CorvaneStartAgent", which any interactive user's window process
// may signal to bring back an agent the user had quit, and "Global\CorvaneSecureAttention", which only
// the agent (local system) may signal to have the service send Ctrl+Alt+Del. A user's start of the
// program finds the service running and becomes a window on the agent's interface.
//
// Windows only (the system's calls); the plain rules are in service_rules.h.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "service/service_rules.h"

namespace corvane {

// --- The service -----------------------------------------------------------------------------------

// The service role's entry: connects to the service manager and runs the service until it is
// stopped. Started any other way, it ends through Fatal with "--service is only for the Windows
// service" (a message box, status 1).
int RunWindowsService();

// Whether the service `name` is in the running state (4); any failure counts as not running.
bool ServiceRunning(const std::string& name = kServiceName);

// A named auto-reset event, not signalled, with the access list of sddl; nullptr (logged as
// "event <name>: <error>") when the list or the event cannot be made.
HANDLE CreateNamedEvent(const std::string& name, const std::string& sddl);

// Calls fn each time ev is signalled until done is set (noticed within 1 s).
void WaitEvent(HANDLE ev, const std::atomic<bool>& done, const std::function<void()>& fn);

// Opens the named event with modify-state access and signals it.
Status SignalNamedEvent(const std::string& name);

// SendSAS of sas.dll, found at run time.
using SasFunction = void(WINAPI*)(BOOL);
Result<SasFunction> LookUpSendSAS(const wchar_t* dll = L"sas.dll", const char* name = "SendSAS");

// Sends Ctrl+Alt+Del as a service (SendSAS(FALSE)) and logs "sent Ctrl+Alt+Del"; when the function
// cannot be found, returns that error and does nothing else. lookup: LookUpSendSAS when empty.
Status SendSAS(const std::function<Result<SasFunction>()>& lookup = {});

// Allows services to generate the secure attention sequence: the DWORD "SoftwareSASGeneration" = 1
// under root\key. Nothing happens when the key cannot be opened; a failed write is ignored.
void EnableSoftwareSAS(HKEY root = HKEY_LOCAL_MACHINE, const std::string& key = kSasPolicyKey);

// --- Agent processes -------------------------------------------------------------------------------

// The session attached to the console (kNoConsoleSession for none).
std::uint32_t ActiveConsoleSessionId();

// Starts exe with a primary token: the token user's environment (none when it cannot be built), the
// quoted exe path and args as command line, desktop winsta0\default, hidden with hide, no console, the
// exe's folder as working folder. The caller owns the returned process handle.
Result<HANDLE> CreateProcessWithToken(HANDLE token, const std::string& exe, const std::string& args, bool hide);

// Starts the running executable with args in session `session` under this process's own account
// (a duplicate of its token moved to that session), hidden. Returns the process id; PollExit and
// EndProcess (agent_process.h) take it from there.
Result<pid_t> StartInSession(std::uint32_t session, const std::string& args);

// Starts exe with args as the user signed in to this process's session (not hidden).
Status RunAsUser(const std::string& exe, const std::string& args);

// The agent data folder: "<executable's folder>\data" (else %ProgramFiles%\Corvane\data).
std::string WindowsAgentDataDir();

// --- The agent -------------------------------------------------------------------------------------

// Adds to path's access list an entry that lets sid read it; the other entries stay.
Status GrantRead(const std::string& path, PSID sid);
// The access list GrantRead sets: current's entries (none for a null list), then sid allowed to read.
Result<std::vector<BYTE>> AclWithReader(PACL current, PSID sid);

// Lets the user signed in to this process's session read path: the agent's ui.url, which that user's
// window processes read (the agent's data folder is otherwise the service account's alone, and the
// address carries the interface's token, so no other user gets it).
Status GrantSessionUserRead(const std::string& path);

// Points HV_DATA_DIR of this process at the agent data folder and returns it.
std::string WindowsAgentSetup();

// Opens url for the signed-in user: rundll32.exe url.dll,FileProtocolHandler <url> as that user.
Status AgentOpenURL(const std::string& url);

// The program's top-level window (exact title; the last visible one, else the first), or nullptr.
HWND FindMainWindow(const std::string& title = "Corvane");

// Brings the program's window forward and flashes it; without one, starts the program as the
// signed-in user (a window process on this agent), at most once per 10 s. Blocking.
void WindowsAgentAttention();

// Asks the service for Ctrl+Alt+Del (signals "Global\CorvaneSecureAttention").
Status RequestSAS();

// Asks the service to start the agent (signals "Global\CorvaneStartAgent").
Status SignalStart();

}  // namespace corvane
