/*
 * Sends one request over a fresh TCP connection and turns the answer into status, headers and
 * body. The read loop calls the parser after each chunk to learn whether the answer is complete,
 * and once more at the end for the result. One deadline covers connecting, writing and reading.
 */
#include "raw_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/strings.h"

namespace corvane::testing {
namespace {

using asio::ip::tcp;

Result<RawResponse> parse(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  // Also the normal outcome while the read loop holds only part of the header; it reaches the
  // caller only if reading ends in that state.
  if (end == std::string::npos) return Internal("no complete header in answer: " + raw.substr(0, 200));
  RawResponse r;
  std::string head = raw.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // Twelve characters are the nine of "HTTP/1.1 " plus a three-digit status, which substr(9, 3)
  // below relies on.
  if (!StartsWith(statusLine, "HTTP/1.1 ") || statusLine.size() < 12) return Internal("bad status line: " + statusLine);
  r.status = std::stoi(statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      // Lower-case names match what Header() expects; a repeated header overwrites the earlier
      // value.
      r.headers[ToLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
    }
    pos = e + 2;
  }
  r.body = raw.substr(end + 4);
  auto cl = r.headers.find("content-length");
  if (cl != r.headers.end()) {
    size_t n = std::stoul(cl->second);
    // Too few bytes is an error, so the read loop carries on; surplus bytes are cut off below.
    if (r.body.size() < n) return Internal("short body");
    r.body.resize(n);
  }
  return r;
}

Task<Result<RawResponse>> exchange(std::string addr, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  auto colon = addr.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(ep, kUseAwaitable);
  if (cec) co_return Unavailable("connect: " + cec.message());
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(request), kUseAwaitable);
  if (wec) co_return Unavailable("write: " + wec.message());
  std::string raw;
  char buf[16384];
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseAwaitable);
    raw.append(buf, n);
    // End of stream and read errors both just end the loop; the final parse judges whatever has
    // arrived.
    if (rec) break;
    // A 101 answer keeps the connection open: its header is all there is to read.
    if (StartsWith(raw, "HTTP/1.1 101") && raw.find("\r\n\r\n") != std::string::npos) break;
    auto p = parse(raw);
    // Without a Content-Length only the closing of the connection marks the end of the body, so
    // reading goes on.
    if (p.has_value() && p->headers.count("content-length")) break;
  }
  co_return parse(raw);
}

}  // namespace

Task<Result<RawResponse>> RawHttp(std::string addr, std::string request) {
  co_return co_await WithDeadline<RawResponse>(std::chrono::seconds(5), exchange(std::move(addr), std::move(request)));
}

std::string RequestText(const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string s = method + " " + target + " HTTP/1.1\r\n";
  bool connection = false;
  for (const auto& [k, v] : headers) {
    s += k + ": " + v + "\r\n";
    if (ToLower(k) == "connection") connection = true;
  }
  if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking the server to close lets the read loop finish on answers that state no length.
  if (!connection) s += "Connection: close\r\n";
  s += "\r\n" + body;
  return s;
}

std::vector<std::pair<std::string, std::string>> UpgradeHeaders() {
  return {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"}};
}

}  // namespace corvane::testing
