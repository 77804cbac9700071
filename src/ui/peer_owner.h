// Who owns the other end of a loopback TCP connection: whether the process that made the client's
// socket runs as this process's user, from the system's table of TCP sockets (Linux: the socket's
// user id; Windows: the owning process's user account).
//
// The UI server uses it where a secret may have been seen by other local users (a launch address on a
// browser's command line): only the user's own processes may then use it. Both ends must be on this
// machine, in this network namespace.
//
// Thread-safety: stateless; blocks for one read of the socket table (microseconds to a few ms).
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane {

// True when the socket bound to clientIp:clientPort that is connected to serverIp:serverPort (IPv4
// dotted text) belongs to this process's user; false when it belongs to another or is not listed.
bool LoopbackPeerIsOwnUser(std::string_view clientIp, uint16_t clientPort, std::string_view serverIp,
                           uint16_t serverPort);

}  // namespace corvane
