// Whether a loopback client belongs to this user, against the system's live table.
#include "ui/peer_owner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(PeerOwnerLive, OwnConnectionIsOwnUserAndOthersAreNot) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  const uint16_t server = listener.local_endpoint().port();
  const uint16_t port = client.local_endpoint().port();

  EXPECT_TRUE(LoopbackPeerIsOwnUser("127.0.0.1", port, "127.0.0.1", server));
  // The same client port towards another server port is no connection of anyone's.
  EXPECT_FALSE(LoopbackPeerIsOwnUser("127.0.0.1", port, "127.0.0.1", static_cast<uint16_t>(server + 1)));
  EXPECT_FALSE(LoopbackPeerIsOwnUser("not an address", port, "127.0.0.1", server));
}

}  // namespace
}  // namespace corvane
