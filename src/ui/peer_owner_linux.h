// Linux: the user id behind a loopback TCP connection, from the kernel's table of TCP sockets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// The owner of the socket bound to clientIp:clientPort that is connected to serverIp:serverPort
// (IPv4 dotted text), or nullopt when no such socket is listed (the client is gone, or not local).
std::optional<uid_t> LoopbackPeerOwner(std::string_view clientIp, uint16_t clientPort, std::string_view serverIp,
                                       uint16_t serverPort);

// The same lookup in a socket table's text (the format of /proc/net/tcp), for tests.
std::optional<uid_t> PeerOwnerInTable(std::string_view table, std::string_view clientIp, uint16_t clientPort,
                                      std::string_view serverIp, uint16_t serverPort);

}  // namespace corvane
