// Linux: the owner of a loopback client socket found in the kernel's socket table's text by its exact
// two ends, and against the live table for sockets this process made.
#include "ui/peer_owner.h"
#include "ui/peer_owner_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace corvane {
namespace {

// 127.0.0.1:40000 (client, uid 1000) <-> 127.0.0.1:8080 (server, uid 0), the listener, a socket of
// uid 65534 from 127.0.0.2:40000 and one of uid 1001 in TIME_WAIT (state 06) on the same ports.
const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1\n"
    "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 1002 1\n"
    "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 1003 1\n"
    "   3: 0200007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 1004 1\n"
    "   4: 0100007F:9C41 0100007F:1F90 06 00000000:00000000 03:00001770 00000000  1001        0 0 3\n";

TEST(PeerOwner, FindsTheClientEndByBothAddresses) {
  struct Case {
    const char* name;
    const char* clientIp;
    uint16_t clientPort;
    uint16_t serverPort;
    std::optional<uid_t> want;
  } cases[] = {
      {"the client's own socket, not the server's end", "127.0.0.1", 40000, 8080, 1000},
      {"another loopback address is another socket", "127.0.0.2", 40000, 8080, 65534},
      {"a closed connection does not count", "127.0.0.1", 40001, 8080, std::nullopt},
      {"no socket with that port", "127.0.0.1", 40002, 8080, std::nullopt},
      {"connected to another server port", "127.0.0.1", 40000, 8081, std::nullopt},
      {"not an IPv4 address", "::1", 40000, 8080, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerOwnerInTable(kTable, c.clientIp, c.clientPort, "127.0.0.1", c.serverPort), c.want) << c.name;
  }
  EXPECT_EQ(PeerOwnerInTable("", "127.0.0.1", 40000, "127.0.0.1", 8080), std::nullopt);
  EXPECT_EQ(PeerOwnerInTable("header only\n  0: garbage\n", "127.0.0.1", 40000, "127.0.0.1", 8080), std::nullopt);
}

TEST(PeerOwner, NamesThisProcessForItsOwnConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in c{};
  len = sizeof c;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
  int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);

  EXPECT_EQ(LoopbackPeerOwner("127.0.0.1", ntohs(c.sin_port), "127.0.0.1", ntohs(a.sin_port)), ::geteuid());
  ::close(client);
  ::close(served);
  ::close(listener);
}

}  // namespace
}  // namespace corvane
