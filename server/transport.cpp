// The listener and plain (ws://, http://) connections. TLS connections are in transport_tls.cpp.
#include "server/transport.h"

#include "core/log.h"
#include <boost/asio/ip/v6_only.hpp>

#include "server/internal/beast_conn.h"

namespace corvane::rendezvous {

using internal::BeastConn;
using internal::TransportState;
using internal::tcp;

struct Transport::Impl {
  std::shared_ptr<TransportState> st;
};

namespace {

std::string ipText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

Task<void> acceptLoop(std::shared_ptr<TransportState> st) {
  auto lastComplaint = Clock::time_point{};
  while (!st->stopped) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kUseAwaitable);
    if (st->stopped) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors and similar: say so now and then, wait a little, keep serving.
      if (Clock::now() - lastComplaint > std::chrono::seconds(10)) {
        Logf("accept: %s", ec.message().c_str());
        lastComplaint = Clock::now();
      }
      asio::steady_timer pause(st->ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseAwaitable);
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto peer = sock.remote_endpoint(ignored);
    std::string ip = ignored ? std::string() : ipText(peer.address());
    bool countAddress = !st->opts.proxies.Contains(ip);
    auto verdict = st->caps.Open(ip, countAddress);
    if (verdict != SocketCaps::Verdict::kServe && st->opts.onRefused) st->opts.onRefused(verdict);
    if (verdict == SocketCaps::Verdict::kDrop) {
      sock.close(ignored);
      continue;
    }
    auto ticket = std::make_unique<internal::CapsTicket>(st, ip, verdict, countAddress);
    if (st->tls) {
      internal::ServeTls(st, std::move(sock), std::move(ip), std::move(ticket));
    } else {
      auto conn = std::make_shared<BeastConn<tcp::socket>>(st, std::move(ip), std::move(ticket), std::move(sock));
      Spawn(st->ex, internal::ServeConn(st, std::move(conn)), "connection");
    }
  }
}

}  // namespace

Result<std::unique_ptr<Transport>> Transport::Listen(Executor ex, TransportOptions opts, Router& router) {
  auto st = std::make_shared<TransportState>(ex, opts, router);
  if (!opts.certFile.empty()) {
    auto ctx = internal::MakeTlsContext(opts.certFile, opts.keyFile);
    if (!ctx.has_value()) return ctx.error();
    st->tls = *ctx;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(opts.host, ec);
  if (ec) return InvalidArgument("listen: \"" + opts.host + "\" is not an IP address");
  tcp::endpoint ep(addr, opts.port);
  auto where = [&] { return "listen on " + (addr.is_v6() ? "[" + opts.host + "]" : opts.host) + ":" + std::to_string(opts.port); };
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.is_v6()) st->acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return FromErrorCode(ec, where());
  return std::unique_ptr<Transport>(new Transport(std::make_shared<Impl>(Impl{st})));
}

Transport::~Transport() { Stop(); }

std::string Transport::Address() const {
  boost::system::error_code ec;
  auto ep = impl_->st->acceptor.local_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

uint16_t Transport::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->st->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool Transport::Tls() const { return impl_->st->tls != nullptr; }

void Transport::Start() { Spawn(impl_->st->ex, acceptLoop(impl_->st), "accept loop"); }

void Transport::Stop() {
  auto& st = *impl_->st;
  if (st.stopped) return;
  st.stopped = true;
  boost::system::error_code ignored;
  st.acceptor.close(ignored);
  std::vector<internal::Tracked*> all(st.live.begin(), st.live.end());
  for (auto* t : all) t->Shutdown();
}

size_t Transport::OpenConnections() const { return impl_->st->live.size(); }

}  // namespace corvane::rendezvous
