/*
 * Speaks HTTP/1.1 over Asio for a single POST per connection. HttpPost puts a deadline on post,
 * which splits the URL, resolves, connects and, for https, verifies the peer before exchange sends
 * the request and reads the answer. After each read exchange hands everything received so far to
 * ParseResponse, which keeps no state between calls: nullopt asks for more bytes, while a value or
 * an error ends the exchange. Redirects are not followed; their status is returned like any other.
 */
#include "server/ai/http_post.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>

#include "core/strings.h"

namespace corvane::rendezvous::ai {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Result<ParsedUrl> ParsePostUrl(std::string_view url) {
  ParsedUrl u;
  std::string_view rest;
  if (StartsWith(url, "http://")) {
    rest = url.substr(7);
  } else if (StartsWith(url, "https://")) {
    rest = url.substr(8);
    u.tls = true;
  } else {
    return InvalidArgument("not an http:// or https:// URL");
  }
  auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes all that is left.
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return InvalidArgument("URL with user information");
  // An IPv6 literal has colons of its own, so brackets are handled before a colon is taken to
  // start the port. host is stored without them, as the resolver wants it, and requestText puts
  // them back.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return InvalidArgument("bad IPv6 address in URL");
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return InvalidArgument("bad port in URL");
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  if (u.host.empty()) return InvalidArgument("URL without a host");
  // A colon with nothing behind it gets the scheme's default port too.
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  unsigned port = 0;
  auto [p, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), port);
  // from_chars stops at the first character it cannot use without calling that an error, so the
  // end is compared as well: "80x" would otherwise pass as 80.
  if (ec != std::errc() || p != u.port.data() + u.port.size() || port == 0 || port > 65535) {
    return InvalidArgument("bad port in URL");
  }
  // The target goes into the request line as it is, where a space would end it early and a line
  // break would start a header of its own.
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return InvalidArgument("URL with spaces or control characters");
  }
  return u;
}

namespace {

// The whole trimmed text has to be digits of the base. A sign, a "0x" prefix or a value too large
// for size_t gives false, and out is to be used only after true.
bool parseSize(std::string_view s, int base, size_t& out) {
  s = TrimSpace(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// Decodes a chunked body starting at raw; nullopt when incomplete.
Result<std::optional<std::string>> dechunk(std::string_view raw, size_t limit) {
  // Starts from the first chunk on each call. For "4", CRLF, "data", CRLF, "0", CRLF, CRLF: pos is
  // 3 after the size line and 9 after the data, then the zero size and the empty line end the body
  // as "data".
  std::string out;
  size_t pos = 0;
  for (;;) {
    auto eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::optional<std::string>();
    std::string_view line = raw.substr(pos, eol - pos);
    line = line.substr(0, line.find(';'));  // chunk extensions
    size_t n = 0;
    if (!parseSize(line, 16, n)) return Error(ErrCode::kDataLoss, "bad chunk size");
    pos = eol + 2;
    if (n == 0) {
      // Trailers end with an empty line.
      for (;;) {
        auto e = raw.find("\r\n", pos);
        if (e == std::string_view::npos) return std::optional<std::string>();
        if (e == pos) return std::optional<std::string>(std::move(out));
        pos = e + 2;
      }
    }
    // n is compared alone first, because with a size near the top of size_t the sum would wrap
    // around and pass.
    if (n > limit || out.size() + n > limit) return Error(ErrCode::kResourceExhausted, "answer too large");
    if (raw.size() < pos + n + 2) return std::optional<std::string>();
    out.append(raw.substr(pos, n));
    if (raw.substr(pos + n, 2) != "\r\n") return Error(ErrCode::kDataLoss, "bad chunk end");
    pos += n + 2;
  }
}

}  // namespace

Result<std::optional<PostAnswer>> ParseResponse(std::string_view raw, bool atEof, size_t limit) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (raw.size() > 64 * 1024) return Error(ErrCode::kDataLoss, "answer header too long");
    if (atEof) return Error(ErrCode::kDataLoss, raw.empty() ? "empty answer" : "incomplete answer header");
    return std::optional<PostAnswer>();
  }
  std::string_view head = raw.substr(0, headEnd);
  std::string_view rest = raw.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is the shortest line accepted: 12 characters, the space at index 8 and the code
  // at 9 to 11. The reason phrase is not looked at.
  if (!StartsWith(statusLine, "HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
    return Error(ErrCode::kDataLoss, "not an HTTP answer");
  }
  size_t code = 0;
  if (!parseSize(statusLine.substr(9, 3), 10, code) || code < 100 || code > 599) {
    return Error(ErrCode::kDataLoss, "bad HTTP status");
  }
  std::optional<size_t> length;
  bool chunked = false;
  std::string_view fields = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!fields.empty()) {
    auto e = fields.find("\r\n");
    std::string_view line = fields.substr(0, e);
    // The last line has no CRLF, since head was cut in front of it; fields then becomes empty and
    // the loop ends.
    fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Error(ErrCode::kDataLoss, "bad header line");
    std::string name = ToLower(TrimSpace(line.substr(0, colon)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "content-length") {
      size_t n = 0;
      // A repeated length is accepted when it agrees. Two different ones would leave the end of
      // the body undecided.
      if (!parseSize(value, 10, n) || (length && *length != n)) return Error(ErrCode::kDataLoss, "bad Content-Length");
      length = n;
    } else if (name == "transfer-encoding") {
      if (ToLower(value).find("chunked") != std::string::npos) chunked = true;
    }
  }
  PostAnswer a;
  a.status = static_cast<int>(code);
  // A 304 may name a Content-Length without sending a body, so returning here avoids waiting for
  // bytes that do not come.
  if (code == 204 || code == 304 || code < 200) return std::optional<PostAnswer>(std::move(a));
  // Tested before length, so chunked framing decides when an answer has both headers.
  if (chunked) {
    auto body = dechunk(rest, limit);
    if (!body.has_value()) return body.error();
    if (!body->has_value()) {
      if (atEof) return Error(ErrCode::kDataLoss, "incomplete chunked answer");
      return std::optional<PostAnswer>();
    }
    a.body = std::move(**body);
    return std::optional<PostAnswer>(std::move(a));
  }
  if (length) {
    if (*length > limit) return Error(ErrCode::kResourceExhausted, "answer too large");
    if (rest.size() < *length) {
      if (atEof) return Error(ErrCode::kDataLoss, "incomplete answer body");
      return std::optional<PostAnswer>();
    }
    a.body = std::string(rest.substr(0, *length));
    return std::optional<PostAnswer>(std::move(a));
  }
  // With neither header the body runs until the peer closes, so it is complete only at the end of
  // the stream. The limit is checked before that, which stops an oversized body while it is still
  // arriving.
  if (rest.size() > limit) return Error(ErrCode::kResourceExhausted, "answer too large");
  if (!atEof) return std::optional<PostAnswer>();
  a.body = std::string(rest);
  return std::optional<PostAnswer>(std::move(a));
}

namespace {

std::string requestText(const PostRequest& req, const ParsedUrl& u) {
  std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != (u.tls ? "443" : "80")) hostHeader += ":" + u.port;
  // "Connection: close" asks the server to close after its answer, which gives a body without a
  // length its end.
  std::string s = "POST " + u.target + " HTTP/1.1\r\nHost: " + hostHeader +
                  "\r\nUser-Agent: corvane-rendezvous\r\nAccept: application/json\r\nConnection: close\r\n"
                  "Content-Type: " + req.contentType + "\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\n";
  for (const auto& [name, value] : req.headers) s += name + ": " + value + "\r\n";
  s += "\r\n";
  return s;
}

template <class Stream>
Task<Result<PostAnswer>> exchange(Stream& stream, const std::string& head, const PostRequest& req) {
  // Header and body go out in one write without being joined. The buffers only point at head and
  // req, which post keeps alive until exchange has finished.
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(req.body)};
  auto [wec, wn] = co_await asio::async_write(stream, out, kUseAwaitable);
  if (wec) co_return Unavailable("send: " + wec.message());
  std::string raw;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kUseAwaitable);
    // Comes before the look at ec, so that bytes delivered along with an error are kept.
    raw.append(buf.data(), n);
    bool eof = false;
    if (ec) {
      // A TLS peer that closes without close_notify ends the body as a plain EOF would.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        eof = true;
      } else {
        co_return Unavailable("receive: " + ec.message());
      }
    }
    // With eof set ParseResponse gives a value or an error, not nullopt, so the loop does not read
    // again after the end.
    auto parsed = ParseResponse(raw, eof, req.answerLimit);
    if (!parsed.has_value()) co_return parsed.error();
    if (parsed->has_value()) co_return std::move(**parsed);
    // The extra 64 KiB leave room for the header and chunk framing. This also stops a chunked
    // answer whose framing far outweighs its data.
    if (raw.size() > req.answerLimit + 64 * 1024) co_return Error(ErrCode::kResourceExhausted, "answer too large");
  }
}

Task<Result<PostAnswer>> post(PostRequest req) {
  CO_ASSIGN_OR_RETURN(ParsedUrl u, ParsePostUrl(req.url));
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, kUseAwaitable);
  if (rec) co_return Unavailable("resolve " + u.host + ": " + rec.message());
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kUseAwaitable);
  if (cec) co_return Unavailable("connect: " + cec.message());
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  const std::string head = requestText(req, u);
  if (!u.tls) co_return co_await exchange(sock, head, req);

  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) co_return Unavailable("tls: loading the system certificate store: " + ec.message());
  ctx.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // The socket moves into the TLS stream, so from here on only tls may be used.
  ssl::stream<tcp::socket> tls(std::move(sock), ctx);
  boost::system::error_code addrEc;
  // Called just for its error, which tells a name from an IP address. The server name extension
  // takes names only, so an address skips it.
  asio::ip::make_address(u.host, addrEc);
  if (addrEc && !SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
    co_return Internal("tls: cannot set the server name");
  }
  // verify_peer alone accepts a valid certificate for any host; this callback ties it to the one
  // in the URL. It has to be set before the handshake.
  tls.set_verify_callback(ssl::host_name_verification(u.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kUseAwaitable);
  if (hec) co_return Unavailable("tls handshake: " + hec.message());
  co_return co_await exchange(tls, head, req);
}

}  // namespace

Task<Result<PostAnswer>> HttpPost(PostRequest req) {
  // Read first because req is moved within the call below, and the order in which arguments are
  // evaluated is not fixed. The limit covers resolving, connecting and the handshake as well as
  // the exchange.
  const Duration limit = req.timeout;
  co_return co_await WithDeadline(limit, post(std::move(req)));
}

}  // namespace corvane::rendezvous::ai
