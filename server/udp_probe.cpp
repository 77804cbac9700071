/*
 * Receives datagrams on one UDP socket and echoes the recognised ones with the sender's address
 * appended. Open finishes setting up the socket before an object exists, Serve then handles one
 * datagram at a time, and Close ends that loop by closing the socket under the pending receive.
 * Matching and address formatting are plain functions without state.
 */
#include "server/udp_probe.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstring>

#include "core/log.h"

namespace corvane::rendezvous {
namespace {
constexpr uint8_t kProbeMagic[4] = {0x00, 0x48, 0x56, 0x53};
}

std::optional<Bytes> ProbeReply(const uint8_t* data, size_t n, const std::string& senderText) {
  // The length is tested first, so memcmp never reads past a short datagram. A 14-character sender
  // text gives a 26-byte reply.
  if (n != kProbeBytes || std::memcmp(data, kProbeMagic, sizeof kProbeMagic) != 0) return std::nullopt;
  Bytes out(data, data + n);
  out.insert(out.end(), senderText.begin(), senderText.end());
  return out;
}

std::string EndpointText(const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (!ec && addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string() + ":" + std::to_string(port);
  }
  if (!ec && addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

struct UdpProbeServer::Impl {
  explicit Impl(Executor ex) : sock(ex) {}
  asio::ip::udp::socket sock;
};

UdpProbeServer::UdpProbeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpProbeServer::~UdpProbeServer() { Close(); }

Result<std::unique_ptr<UdpProbeServer>> UdpProbeServer::Open(Executor ex, const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return InvalidArgument("udp: bad address \"" + host + "\"");
  auto impl = std::make_unique<Impl>(ex);
  asio::ip::udp::endpoint ep(addr, port);
  impl->sock.open(ep.protocol(), ec);
  // This has to sit between open and bind, because the bind decides which address families the
  // socket receives. Each step is skipped once ec is set, so the first error is the one reported.
  if (!ec && addr.is_v6()) impl->sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) impl->sock.bind(ep, ec);
  // Replies are sent synchronously; never let a full send buffer stall the I/O thread.
  if (!ec) impl->sock.non_blocking(true, ec);
  if (ec) return FromErrorCode(ec, "udp: bind " + EndpointText(host, port));
  return std::unique_ptr<UdpProbeServer>(new UdpProbeServer(std::move(impl)));
}

uint16_t UdpProbeServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string UdpProbeServer::address() const {
  boost::system::error_code ec;
  auto ep = impl_->sock.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep.address().to_string(), ep.port());
}

Task<void> UdpProbeServer::Serve() {
  // The buffer must be larger than a probe: a 13-byte datagram then reports n = 13 and fails the
  // length test, where a 12-byte buffer would cut it down to a seeming match.
  uint8_t buf[1500];
  asio::ip::udp::endpoint from;
  auto& sock = impl_->sock;
  while (sock.is_open()) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
    // Close completes the pending receive with operation_aborted; the is_open test covers a
    // receive that had already finished when the socket was closed.
    if (ec == asio::error::operation_aborted || !sock.is_open()) break;
    if (ec) continue;  // ICMP errors from earlier replies surface here; keep serving
    auto reply = ProbeReply(buf, n, EndpointText(from.address().to_string(), from.port()));
    if (!reply) continue;
    // A reply that cannot be sent now is dropped, as UDP may drop it anyway; the client retries.
    sock.send_to(asio::buffer(*reply), from, 0, ec);
  }
}

void UdpProbeServer::Close() {
  // The destructor calls this too, so it may follow an explicit Close; closing a closed socket
  // does nothing.
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

}  // namespace corvane::rendezvous
