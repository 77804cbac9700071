// Who owns the other end of a loopback TCP connection: the user id of the process that made the
// client's socket, read from the system's table of TCP sockets.
//
// The UI server uses it where a secret may have been seen by other local users (a launch address on a
// browser's command line): only the user's own processes may then use it. Both ends must be on this
// machine, in this network namespace.
//
// Thread-safety: stateless; blocks for one read of the socket table (microseconds to a few ms).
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
