#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ui/peer_owner.h"
#include "ui/peer_owner_linux.h"

namespace corvane {
namespace {

// An address as the socket table prints it: the 32-bit address in host byte order, then the port,
// both upper-case hex ("0100007F:1F90" for 127.0.0.1:8080 on a little-endian machine).
std::optional<std::string> tableAddress(std::string_view ip, uint16_t port) {
  in_addr a{};
  std::string text(ip);
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  uint32_t raw = 0;
  std::memcpy(&raw, &a, sizeof raw);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X:%04X", raw, port);
  return std::string(buf);
}

}  // namespace

std::optional<uid_t> PeerOwnerInTable(std::string_view table, std::string_view clientIp, uint16_t clientPort,
                                      std::string_view serverIp, uint16_t serverPort) {
  auto local = tableAddress(clientIp, clientPort);
  auto remote = tableAddress(serverIp, serverPort);
  if (!local || !remote) return std::nullopt;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retr;
    long long uid = -1;
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    // State 01 is an established connection: the client's end of a live request.
    if (loc == *local && rem == *remote && st == "01" && uid >= 0) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> LoopbackPeerOwner(std::string_view clientIp, uint16_t clientPort, std::string_view serverIp,
                                       uint16_t serverPort) {
  std::ifstream in("/proc/net/tcp", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return PeerOwnerInTable(ss.str(), clientIp, clientPort, serverIp, serverPort);
}

bool LoopbackPeerIsOwnUser(std::string_view clientIp, uint16_t clientPort, std::string_view serverIp,
                           uint16_t serverPort) {
  auto owner = LoopbackPeerOwner(clientIp, clientPort, serverIp, serverPort);
  return owner.has_value() && *owner == ::geteuid();
}

}  // namespace corvane
