#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "ui/peer_owner.h"

namespace corvane {
namespace {

bool parseV4(std::string_view ip, in_addr* out) {
  std::string text(ip);
  return ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

// The user account of process pid, compared with this process's.
bool sameUser(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return false;
  HANDLE theirs = nullptr, ours = nullptr;
  bool same = false;
  if (::OpenProcessToken(proc, TOKEN_QUERY, &theirs) && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &ours)) {
    alignas(TOKEN_USER) unsigned char a[256], b[256];
    DWORD la = 0, lb = 0;
    if (::GetTokenInformation(theirs, TokenUser, a, sizeof a, &la) &&
        ::GetTokenInformation(ours, TokenUser, b, sizeof b, &lb)) {
      same = ::EqualSid(reinterpret_cast<TOKEN_USER*>(a)->User.Sid, reinterpret_cast<TOKEN_USER*>(b)->User.Sid) != 0;
    }
  }
  if (theirs) ::CloseHandle(theirs);
  if (ours) ::CloseHandle(ours);
  ::CloseHandle(proc);
  return same;
}

}  // namespace

bool LoopbackPeerIsOwnUser(std::string_view clientIp, uint16_t clientPort, std::string_view serverIp,
                           uint16_t serverPort) {
  in_addr client{}, server{};
  if (!parseV4(clientIp, &client) || !parseV4(serverIp, &server)) return false;
  std::vector<unsigned char> buf(16384);
  for (int attempt = 0; attempt < 4; attempt++) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; i++) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // The client's end of a live request: its own address is the client's, its peer the server.
      if (row.dwState == MIB_TCP_STATE_ESTAB && row.dwLocalAddr == client.s_addr &&
          ntohs(static_cast<u_short>(row.dwLocalPort)) == clientPort && row.dwRemoteAddr == server.s_addr &&
          ntohs(static_cast<u_short>(row.dwRemotePort)) == serverPort) {
        return sameUser(row.dwOwningPid);
      }
    }
    return false;
  }
  return false;
}

}  // namespace corvane
