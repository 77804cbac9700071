// The hand-over from HttpServer to WsConn: upgrades a connection whose HTTP request has been read.
// Included only by src/net/*.cpp (it names the WebSocket library's types).
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "net/ws_conn.h"

namespace corvane::netinternal {

// The TCP stream under every WebSocket. A type of our own so that the WebSocket's closing teardown
// (see async_teardown in ws_conn.cpp) is bounded in time: the library's waits for the peer's FIN
// without limit.
class TcpStream : public boost::beast::tcp_stream {
 public:
  using boost::beast::tcp_stream::basic_stream;
  TcpStream(TcpStream&&) = default;
};
using TlsStream = boost::beast::ssl_stream<TcpStream>;

// The socket under an accepted plain WebSocket: a bare TCP socket, without the three timers of a
// TcpStream (a server holding many idle sockets keeps only what each one needs). A type of our own,
// like TcpStream, for its bounded closing teardown (ws_conn.cpp).
class PlainSocket : public boost::asio::ip::tcp::socket {
 public:
  using boost::asio::ip::tcp::socket::basic_stream_socket;
  explicit PlainSocket(boost::asio::ip::tcp::socket s) : boost::asio::ip::tcp::socket(std::move(s)) {}
  PlainSocket(PlainSocket&&) = default;
};

// Objects kept alive as long as a connection (the TLS context its stream refers to, an admission
// ticket).
using Keep = std::vector<std::shared_ptr<void>>;

struct AcceptSettings {
  size_t readBufferBytes = 64 * 1024;
  size_t writeBufferBytes = 256 * 1024;
  size_t readLimit = kDefaultWsReadLimit;
  Duration acceptTimeout = std::chrono::seconds(10);  // writing the 101 response
  Keep keep;                                          // kept alive with the connection
  // Header fields added to the 101 response (e.g. Server).
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> responseHeaders;
};

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Sends the 101 response and returns the connection. The stream must have no timer armed.
Task<Result<std::shared_ptr<WsConn>>> AcceptWebSocket(TcpStream stream, UpgradeRequest req, AcceptSettings s);
Task<Result<std::shared_ptr<WsConn>>> AcceptWebSocket(TlsStream stream, UpgradeRequest req, AcceptSettings s);

}  // namespace corvane::netinternal
