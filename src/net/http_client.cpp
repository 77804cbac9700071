// HttpGet on Boost.Beast: the connection (dial.cpp), request, header, then the body through a parser
// with a caller-supplied buffer.
#include "net/http_client.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <limits>

#include "core/strings.h"
#include "net/internal/dial.h"
#include "net/internal/net_error.h"
#include "net/internal/url.h"
#include "net/ws_conn.h"

namespace corvane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;
using netinternal::NetError;
using netinternal::TcpStream;
using netinternal::TlsStream;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;

// The statuses whose Location is followed. Others in the 3xx range, such as 304, go back to the
// caller as ordinary responses.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location value names, relative to base.
std::string resolveLocation(const netinternal::WsUrl& base, const std::string& loc) {
  std::string lower = ToLower(loc.substr(0, 8));
  if (StartsWith(lower, "http://") || StartsWith(lower, "https://")) return loc;
  std::string origin = base.scheme + "://" + base.hostHeader;
  // Must be tested before the single slash, which would also match and treat the new host as a
  // path.
  if (StartsWith(loc, "//")) return base.scheme + ":" + loc;
  if (StartsWith(loc, "/")) return origin + loc;
  // For target "/a/b?x=1" and Location "c", the query is cut to leave "/a/b", the part up to the
  // last slash is "/a/", and the result is the origin plus "/a/c".
  std::string path = base.target.substr(0, base.target.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

}  // namespace

// The part of a response that does not depend on the stream type. It is held by shared pointer
// because a Closer or a queued close may outlive the HttpGetResponse that owns it.
class HttpGetResponse::Impl : public std::enable_shared_from_this<HttpGetResponse::Impl> {
 public:
  explicit Impl(Executor ex) : ex_(std::move(ex)) {}
  virtual ~Impl() = default;

  virtual Task<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  void Close() {
    // The close runs on the stream's executor, at once if the caller is already there and queued
    // otherwise. The captured pointer keeps the object alive until then.
    asio::dispatch(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      self->closeSocket();
    });
  }

  int status = 0;
  // Empty when the response states no length, as with a chunked body.
  std::optional<uint64_t> length;
  std::vector<std::pair<std::string, std::string>> headers;

 protected:
  virtual void closeSocket() = 0;
  Executor ex_;
  bool closed_ = false;
};

namespace {

// One response over a plain or a TLS stream. Start must succeed before Read is called, since Read
// continues with the parser and with body bytes that arrived along with the header.
template <class S>
class StreamResponse final : public HttpGetResponse::Impl {
 public:
  StreamResponse(Executor ex, S stream, Clock::time_point deadline, std::shared_ptr<ssl::context> tls)
      : Impl(std::move(ex)), stream_(std::move(stream)), deadline_(deadline), tls_(std::move(tls)) {
    parser_.header_limit(kHeaderLimit);
    // The parser's default limit would fail large downloads, so it is lifted here.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());  // the caller counts
  }

  // Sends the request and reads the response header.
  Task<Status> Start(const http::request<http::string_body>& req) {
    beast::get_lowest_layer(stream_).expires_at(deadline_);
    auto [wec, wn] = co_await http::async_write(stream_, req, kUseAwaitable);
    if (wec) co_return NetError(wec, "http: write request");
    beast::get_lowest_layer(stream_).expires_at(deadline_);
    auto [rec, rn] = co_await http::async_read_header(stream_, buf_, parser_, kUseAwaitable);
    if (rec) co_return NetError(rec, "http: read response");
    const auto& res = parser_.get();
    status = static_cast<int>(res.result_int());
    if (auto cl = parser_.content_length()) length = *cl;
    // Repeated fields stay separate entries in the order received.
    for (const auto& f : res) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return Ok();
  }

  // Returns at least one byte, or 0 at the end of the body. The deadline is that of the whole
  // request, so a slow but steady body also runs into it.
  Task<Result<size_t>> Read(std::span<uint8_t> out) override {
    for (;;) {
      if (closed_) co_return Closed();
      if (parser_.is_done()) co_return size_t{0};
      if (Clock::now() >= deadline_) co_return DeadlineExceeded("http: read body: i/o timeout");
      // The parser writes straight into the caller's buffer, so out must stay valid until the read
      // completes. It moves data forward and lowers size as it fills.
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      beast::get_lowest_layer(stream_).expires_at(deadline_);
      auto [ec, n] = co_await http::async_read_some(stream_, buf_, parser_, kUseAwaitable);
      // This only says that the caller's buffer is full, which is a normal result here; the rest
      // follows on the next call.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // After a failed read the parser cannot continue, so the socket is closed and later calls
        // report a closed response.
        closeSocket();
        closed_ = true;
        // The connection ended before the announced body was complete. Reporting it as an error
        // keeps a truncated download from looking like a finished one.
        if (ec == http::error::partial_message) co_return Error(ErrCode::kClosed, "http: unexpected end of body");
        co_return NetError(ec, "http: read body");
      }
      // The parser leaves the unused space in size: a buffer of 4096 with 1000 left means 3096
      // bytes were read. Zero is possible when only chunk framing was parsed, and then the loop
      // reads again.
      size_t got = out.size() - parser_.get().body().size;
      if (got > 0) co_return got;
    }
  }

 protected:
  void closeSocket() override {
    error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  S stream_;
  Clock::time_point deadline_;
  std::shared_ptr<ssl::context> tls_;  // the stream refers to it
  beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> parser_;
};

// What one request sends besides the URL and the options' headers.
struct RequestBody {
  http::verb method = http::verb::get;
  std::string contentType;
  std::string body;
};

// One request without following redirects.
Task<Result<std::shared_ptr<HttpGetResponse::Impl>>> getOnce(const netinternal::WsUrl& u, const HttpGetOptions& opts,
                                                            const RequestBody& rb, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // ChooseProxy is given the WebSocket scheme names, so plain and TLS requests use the same proxy
  // choice as "ws" and "wss".
  CO_ASSIGN_OR_RETURN(auto px, netinternal::ChooseProxy(opts.proxy, u.tls ? "wss" : "ws", u.host, u.port));

  // Plain HTTP through a proxy sends the whole URL to the proxy; HTTPS goes through a CONNECT tunnel.
  http::request<http::string_body> req{rb.method, u.target, 11};
  if (px && !u.tls) req.target(u.scheme + "://" + u.hostHeader + u.target);
  req.set(http::field::host, u.hostHeader);
  req.set(http::field::user_agent, "Corvane");
  // Sent only when the proxy itself reads the request. For HTTPS the credentials go in the CONNECT
  // request instead, and would otherwise reach the target server.
  if (px && !u.tls && !px->authorization.empty()) req.set(http::field::proxy_authorization, px->authorization);
  // Set replaces an existing field, so the options can override the Host and User-Agent given
  // above.
  for (const auto& [name, value] : opts.headers) req.set(name, value);
  if (rb.method != http::verb::get) {
    if (!rb.contentType.empty()) req.set(http::field::content_type, rb.contentType);
    req.body() = rb.body;
    // Computes Content-Length from the body, so it must follow the assignment.
    req.prepare_payload();
  }

  CO_ASSIGN_OR_RETURN(TcpStream tcp, co_await netinternal::OpenStream(ex, u.host, u.port, px, u.tls, deadline));
  if (!u.tls) {
    auto r = std::make_shared<StreamResponse<TcpStream>>(ex, std::move(tcp), deadline, nullptr);
    CO_RETURN_IF_ERROR(co_await r->Start(req));
    co_return std::shared_ptr<HttpGetResponse::Impl>(r);
  }
  CO_ASSIGN_OR_RETURN(auto tls, co_await netinternal::StartTls(std::move(tcp), u.host, opts.caFile, deadline));
  auto r = std::make_shared<StreamResponse<TlsStream>>(ex, std::move(*tls.stream), deadline, tls.ctx);
  CO_RETURN_IF_ERROR(co_await r->Start(req));
  co_return std::shared_ptr<HttpGetResponse::Impl>(r);
}

// Sends the request and follows redirects, opening a new connection for each hop. Each hop chooses
// its proxy and TLS anew from its own URL.
Task<Result<std::unique_ptr<HttpGetResponse>>> get(std::string url, HttpGetOptions opts, RequestBody rb) {
  // Fixed once, so all hops and the reading of the final body share a single timeout.
  const auto deadline = Clock::now() + opts.timeout;
  for (int redirects = 0;; ++redirects) {
    CO_ASSIGN_OR_RETURN(netinternal::WsUrl u, netinternal::ParseHttpUrl(url));
    CO_ASSIGN_OR_RETURN(auto impl, co_await getOnce(u, opts, rb, deadline));
    std::optional<std::string> location;
    for (const auto& [name, value] : impl->headers) {
      if (ToLower(name) == "location") {
        location = value;
        break;
      }
    }
    // With maxRedirects at zero or below, a redirect is handed to the caller as it is, and so is
    // one without a usable Location.
    if (!isRedirect(impl->status) || !location || location->empty() || opts.maxRedirects <= 0) {
      co_return std::make_unique<HttpGetResponse>(impl);
    }
    impl->Close();
    // With a limit of 3, the redirects at counts 0, 1 and 2 are followed and a fourth one fails.
    if (redirects == opts.maxRedirects) {
      co_return Error(ErrCode::kUnavailable, StrFormat("http: stopped after %d redirects", opts.maxRedirects));
    }
    url = resolveLocation(u, *location);
    // 307 and 308 repeat the method and body; after the others the next request is a plain GET
    // without a body.
    if (impl->status != 307 && impl->status != 308) rb = RequestBody{};
  }
}

}  // namespace

HttpGetResponse::HttpGetResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Dropping the response closes its connection, so a caller may stop reading part way through.
HttpGetResponse::~HttpGetResponse() { impl_->Close(); }

int HttpGetResponse::status() const { return impl_->status; }
std::optional<uint64_t> HttpGetResponse::contentLength() const { return impl_->length; }
// Names match without regard to case, and the first of several equal fields is returned.
std::optional<std::string> HttpGetResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : impl_->headers) {
    if (ToLower(n) == ToLower(name)) return v;
  }
  return std::nullopt;
}
Task<Result<size_t>> HttpGetResponse::Read(std::span<uint8_t> buf) { return impl_->Read(buf); }
void HttpGetResponse::Close() { impl_->Close(); }
std::function<void()> HttpGetResponse::Closer() const {
  // Holds the shared state and not this object, so the function may still be called after the
  // response is destroyed.
  return [impl = impl_] { impl->Close(); };
}

Task<Result<std::unique_ptr<HttpGetResponse>>> HttpGet(std::string url, HttpGetOptions opts) {
  // The task is made outside the co_await expression
  // (g++ 12 coroutine temporaries: see core/async.h).
  auto task = get(url, std::move(opts), RequestBody{});
  auto r = co_await std::move(task);
  if (r.has_value()) co_return r;
  // The query is cut from the error text because it may carry private values: "/f?key=1" is
  // reported as "/f".
  co_return r.error().wrap("Get \"" + url.substr(0, url.find('?')) + "\"");
}

Task<Result<std::unique_ptr<HttpGetResponse>>> HttpPost(std::string url, std::string contentType, std::string body,
                                                        HttpGetOptions opts) {
  // The body travels with the request settings so that a 307 or 308 can send it again.
  auto task = get(url, std::move(opts), RequestBody{http::verb::post, std::move(contentType), std::move(body)});
  auto r = co_await std::move(task);
  if (r.has_value()) co_return r;
  co_return r.error().wrap("Post \"" + url.substr(0, url.find('?')) + "\"");
}
Task<Result<std::unique_ptr<HttpGetResponse>>> HttpGet(std::string url) { return HttpGet(std::move(url), HttpGetOptions{}); }

}  // namespace corvane
