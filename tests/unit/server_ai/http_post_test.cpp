/*
 * Checks the two pure parts of an HTTP POST client, splitting a URL and reading a response from
 * the bytes received so far, without opening a socket. ParseResponse has three outcomes: an error,
 * a success without a value when more bytes are needed, and a finished response. Its second
 * argument says whether the peer has closed, and the third limits the body size. A caller can
 * therefore try again with a longer buffer after each read.
 */
#include "server/ai/http_post.h"

#include <gtest/gtest.h>

namespace corvane::rendezvous::ai {
namespace {

TEST(ParsePostUrlTest, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  // Without a port the scheme decides, 443 for https and 80 for http, and without a path the
  // target is "/". IPv6 brackets are removed from the host, and the query stays in the target.
  // Ports must be digits from 1 to 65535, and a user name, a space or an open bracket fails the
  // whole URL.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions", true, false, "127.0.0.1", "8080", "/v1/chat/completions"},
      {"https://api.example.org/v1/chat/completions", true, true, "api.example.org", "443", "/v1/chat/completions"},
      {"http://example.org", true, false, "example.org", "80", "/"},
      {"http://[::1]:9000/x?y=1", true, false, "::1", "9000", "/x?y=1"},
      {"ftp://example.org/", false, false, "", "", ""},
      {"http://:80/", false, false, "", "", ""},
      {"http://host:0/", false, false, "", "", ""},
      {"http://host:99999/", false, false, "", "", ""},
      {"http://host:8a/", false, false, "", "", ""},
      {"http://user:pw@host/", false, false, "", "", ""},
      {"http://host/a b", false, false, "", "", ""},
      {"http://[::1/", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParsePostUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(ParseResponseTest, ContentLengthBodies) {
  // The body {"a":1} is exactly the 7 bytes announced, so the response is complete without a
  // close.
  const std::string full = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  auto done = ParseResponse(full, false, 1024);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->status, 200);
  EXPECT_EQ((*done)->body, "{\"a\":1}");
  // Every shorter prefix needs more bytes, and is an error at EOF.
  for (size_t n = 0; n < full.size(); n++) {
    auto part = ParseResponse(full.substr(0, n), false, 1024);
    ASSERT_TRUE(part.has_value()) << n;
    EXPECT_FALSE(part->has_value()) << n;
    EXPECT_FALSE(ParseResponse(full.substr(0, n), true, 1024).has_value()) << n;
  }
}

TEST(ParseResponseTest, ChunkedBodiesWithExtensionsAndTrailers) {
  // The sizes 4 and 5 give "Wiki" and "pedia". The extension after the semicolon and the trailer
  // line must not end up in the body, and the header name is in lower case because names are
  // matched without regard to case.
  const std::string chunked =
      "HTTP/1.1 502 Bad Gateway\r\ntransfer-encoding: chunked\r\n\r\n"
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Trailer: 1\r\n\r\n";
  auto r = ParseResponse(chunked, false, 1024);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->status, 502);
  EXPECT_EQ((*r)->body, "Wikipedia");
  // This removes the blank line that ends the trailers. The zero chunk has been seen, yet the
  // response isn't finished.
  auto cut = ParseResponse(chunked.substr(0, chunked.size() - 2), false, 1024);
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->has_value());
  EXPECT_FALSE(ParseResponse(chunked.substr(0, chunked.size() - 2), true, 1024).has_value());
  // Here zz is not a hex size, and in the next case X stands where the line break after three
  // bytes must be.
  EXPECT_FALSE(ParseResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 1024).has_value());
  EXPECT_FALSE(ParseResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", false, 1024).has_value());
}

TEST(ParseResponseTest, BodyUntilCloseAndLimits) {
  // With neither a length nor chunks, only the close marks the end of the body.
  const std::string open = "HTTP/1.0 200 OK\r\n\r\nsome body";
  auto more = ParseResponse(open, false, 1024);
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(more->has_value());
  auto eof = ParseResponse(open, true, 1024);
  ASSERT_TRUE(eof.has_value() && eof->has_value());
  EXPECT_EQ((*eof)->body, "some body");

  // The announced length is enough to refuse; no body byte has to arrive first.
  auto big = ParseResponse("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", false, 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), ErrCode::kResourceExhausted);
  // Chunk sizes are hexadecimal, so 800 means 2048 and exceeds 1000.
  EXPECT_FALSE(ParseResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n", false, 1000).has_value());
  EXPECT_FALSE(ParseResponse(open, true, 4).has_value());
}

TEST(ParseResponseTest, NotHttpIsAnError) {
  // Among these are two Content-Length headers that disagree, which would leave the end of the
  // body undecided.
  for (const char* bad : {"<html>hello</html>\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "SSH-2.0-OpenSSH\r\n\r\n"}) {
    auto r = ParseResponse(bad, false, 1024);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  auto empty = ParseResponse("", true, 1024);
  EXPECT_FALSE(empty.has_value());
  // A 204 never has a body, so it is complete at the blank line without a length or a close.
  auto noContent = ParseResponse("HTTP/1.1 204 No Content\r\n\r\n", false, 1024);
  ASSERT_TRUE(noContent.has_value() && noContent->has_value());
  EXPECT_EQ((*noContent)->status, 204);
}

}  // namespace
}  // namespace corvane::rendezvous::ai
