#include "net_test_util.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <stdexcept>

#include "core/strings.h"

#include "os_test_util.h"

namespace corvane::nettest {

Task<void> SleepMs(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(kUseAwaitable);
}

// The limit covers sending and reading but not the connect, since the timer starts after it;
// elapsed counts from before the connect.
Task<RawExchange> RawHttp(uint16_t port, std::string request, Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  RawExchange out;
  auto start = Clock::now();
  auto sock = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await sock->async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
  if (cec) throw std::runtime_error("connect: " + cec.message());
  asio::steady_timer timer(ex, limit);
  // On expiry the close makes the pending read fail with an abort error, so closedByPeer stays
  // false. A cancelled wait reports an error and leaves the socket alone. The captured sock keeps
  // the socket alive if this runs after the coroutine has returned.
  timer.async_wait([sock](boost::system::error_code ec) {
    if (!ec) sock->close();
  });
  if (!request.empty()) co_await asio::async_write(*sock, asio::buffer(request), kUseAwaitable);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kUseAwaitable);
    out.data.append(buf, n);
    if (ec) {
      out.closedByPeer = ec == asio::error::eof || ec == asio::error::connection_reset;
      break;
    }
  }
  timer.cancel();
  out.elapsed = Clock::now() - start;
  co_return out;
}

std::vector<RawResponse> ParseResponses(const std::string& raw) {
  std::vector<RawResponse> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    auto headEnd = raw.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = raw.substr(pos, headEnd - pos);
    RawResponse r;
    auto lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code sits at offset 9, so 12 characters are the least that hold all
    // three digits.
    if (statusLine.size() < 12) break;
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t p = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (p < head.size()) {
      auto e = head.find("\r\n", p);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(p, e - p);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        r.headers[ToLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
      }
      p = e + 2;
    }
    pos = headEnd + 4;
    // Without a Content-Length the body is empty and the next response must follow the blank line.
    // If fewer than len bytes remain, substr returns what there is and pos passes the end, which
    // ends the loop.
    size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = raw.substr(pos, len);
    pos += len;
    out.push_back(std::move(r));
  }
  return out;
}

// Searching for the last colon lets "[::1]:8080" give 8080. With no colon, npos + 1 wraps to 0 and
// the whole string is parsed.
uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

// ---------------------------------------------------------------------------------------------------
namespace {

// Copies one direction until a read or write fails. The shutdown passes the end of stream on to
// the receiver; closing from makes the opposite pipe's writes fail, so that one stops too.
Task<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kUseAwaitable);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kUseAwaitable);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->close(ignored);
}

Task<void> proxyConn(std::shared_ptr<tcp::socket> client, uint16_t targetPort, int status,
                     std::shared_ptr<std::vector<std::string>> heads) {
  std::string in;
  auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(in), "\r\n\r\n", kUseAwaitable);
  if (ec) co_return;
  heads->push_back(in.substr(0, n));
  // The read may take in bytes past the blank line, while n counts only up to its end. With a
  // 60-byte head and 5 early bytes, rest holds those 5.
  std::string rest = in.substr(n);
  if (status != 200) {
    std::string res = StrFormat("HTTP/1.1 %d Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    co_await asio::async_write(*client, asio::buffer(res), kUseAwaitable);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto server = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await server->async_connect({asio::ip::make_address("127.0.0.1"), targetPort}, kUseAwaitable);
  if (cec) {
    std::string res = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(res), kUseAwaitable);
    co_return;
  }
  std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  co_await asio::async_write(*client, asio::buffer(ok), kUseAwaitable);
  // Sent before the pipes start, or later client bytes could overtake these.
  if (!rest.empty()) co_await asio::async_write(*server, asio::buffer(rest), kUseAwaitable);
  Spawn(ex, pipe(client, server), "proxy pipe");
  Spawn(ex, pipe(server, client), "proxy pipe");
}

Task<void> proxyAccept(std::shared_ptr<tcp::acceptor> acc, uint16_t targetPort, int status,
                       std::shared_ptr<std::vector<std::string>> heads) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(kUseAwaitable);
    if (ec) co_return;
    Spawn(acc->get_executor(), proxyConn(std::make_shared<tcp::socket>(std::move(sock)), targetPort, status, heads),
          "proxy conn");
  }
}

}  // namespace

// Port 0 lets the system pick a free one, read back below. The acceptor already listens when the
// constructor returns, so clients may connect before the accept loop first runs.
ConnectProxy::ConnectProxy(Executor ex, uint16_t targetPort, int status)
    : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
  port_ = acceptor_->local_endpoint().port();
  Spawn(ex, proxyAccept(acceptor_, targetPort, status, heads_), "proxy accept");
}

// Closing fails the pending accept, which ends proxyAccept. Open tunnels carry on, as their pipes
// own the sockets.
ConnectProxy::~ConnectProxy() {
  boost::system::error_code ignored;
  acceptor_->close(ignored);
}

// ---------------------------------------------------------------------------------------------------
TestCert::TestCert(const std::vector<std::string>& sanDns, const std::vector<std::string>& sanIps) {
  dir_ = testing::MakeTempDir("corvane-net-test-");
  certFile_ = dir_ + "/cert.pem";
  keyFile_ = dir_ + "/key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) throw std::runtime_error("openssl: key or certificate allocation failed");
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane test"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  std::string san;
  for (const auto& d : sanDns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : sanIps) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!e) throw std::runtime_error("openssl: bad extension");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  addExt(NID_basic_constraints, "critical,CA:TRUE");
  addExt(NID_subject_alt_name, san.c_str());
  if (!X509_sign(x, key, EVP_sha256())) throw std::runtime_error("openssl: signing failed");

  FILE* f = std::fopen(certFile_.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyFile_.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

TestCert::~TestCert() {
  unlink(certFile_.c_str());
  unlink(keyFile_.c_str());
  // rmdir removes only an empty folder, so both files go first.
  rmdir(dir_.c_str());
}

}  // namespace corvane::nettest
