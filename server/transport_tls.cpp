// TLS (wss://, https://) connections: the handshake, then the same serving as plain connections.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server/internal/beast_conn.h"

namespace corvane::rendezvous::internal {
namespace {

using TlsStream = beast::ssl_stream<tcp::socket>;

Task<void> serveTls(std::shared_ptr<TransportState> st, std::shared_ptr<BeastConn<TlsStream>> conn) {
  // The deadline is set before the handshake, so the wait for the peer's TLS messages already
  // counts against requestTimeout.
  conn->SetDeadline(st->opts.requestTimeout);
  auto [ec] = co_await conn->ws().next_layer().async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
  // A failed handshake leaves no TLS session to close in an orderly way, so the socket is aborted
  // and ServeConn is never reached.
  if (ec) {
    conn->abortSocket();
    co_return;
  }
  co_await ServeConn(st, std::move(conn));
}

}  // namespace

void ServeTls(std::shared_ptr<TransportState> st, tcp::socket sock, std::string remoteIp,
              std::unique_ptr<CapsTicket> ticket) {
  // The connection takes over the socket and the caps ticket, so the ticket lives as long as the
  // connection does. The TLS stream is built from *st->tls, which must therefore be set before the
  // first call.
  auto conn = std::make_shared<BeastConn<TlsStream>>(st, std::move(remoteIp), std::move(ticket), std::move(sock),
                                                     *st->tls);
  // Idle connections hand their TLS buffers back instead of keeping ~34 KiB each.
  SSL_set_mode(conn->ws().next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
  Spawn(st->ex, serveTls(st, std::move(conn)), "tls connection");
}

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(const std::string& cert, const std::string& key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  // These flags leave TLS 1.2 and later. Errors come back through ec instead of as exceptions, and
  // the ec test below skips the certificate load once one is set.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->use_certificate_chain_file(cert, ec);
  if (ec) return InvalidArgument("--cert " + cert + ": " + ec.message());
  ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return InvalidArgument("--key " + key + ": " + ec.message());
  // This compares the key with the certificate already held by the context, so both files have to
  // be loaded first. A pair that does not match yields an error and no context.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return InvalidArgument("--key " + key + " does not match the certificate in " + cert);
  }
  return ctx;
}

}  // namespace corvane::rendezvous::internal
