/*
 * Builds the update tests' archives, signs their manifests and serves both over loopback HTTP. A
 * body is a list of literal bytes and runs of zeros, and hashing and sending go through it in
 * blocks, so a large archive costs little memory. Set() stores a route, and each connection copies
 * the route it asked for before sending it. The server's state is shared with its coroutines,
 * which may outlive the server object; nothing is answered unless the caller drives the
 * io_context.
 */
#include "update_test_util.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/strings.h"

#include "os_test_util.h"

namespace corvane::updtest {

using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// Bodies.

int64_t Body::size() const {
  int64_t n = 0;
  for (const auto& s : segs) n += static_cast<int64_t>(s.bytes.size()) + s.zeros;
  return n;
}

std::string Body::sha256Hex() const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // One block of zeros shared by all calls. A run of 2.5 MiB is hashed as 1, 1 and 0.5 MiB from
  // it, without being built in memory.
  static const std::vector<uint8_t> zero(1 << 20, 0);
  for (const auto& s : segs) {
    EVP_DigestUpdate(md, s.bytes.data(), s.bytes.size());
    for (int64_t left = s.zeros; left > 0;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zero.size())));
      EVP_DigestUpdate(md, zero.data(), n);
      left -= static_cast<int64_t>(n);
    }
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  EVP_MD_CTX_free(md);
  // SHA-256 sets len to 32, which gives 64 hex digits.
  return HexEncode(d, len);
}

std::string Body::text() const {
  std::string out;
  for (const auto& s : segs) {
    out += s.bytes;
    // Writes the zero run out in full, so the result is as long as size() says.
    out.append(static_cast<size_t>(s.zeros), '\0');
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Server.

struct TestHttpServer::State {
  // Guards routes, heads and hits, which tests read and change while connections use them. The
  // acceptor and port are set before the accept loop starts and not reassigned.
  std::mutex mu;
  std::map<std::string, Route> routes;
  std::vector<std::string> heads;
  std::map<std::string, int> hits;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
};

namespace {

// Answers one request and closes. The shared state keeps routes and counters alive even if the
// server object goes first.
Task<void> serveOne(std::shared_ptr<TestHttpServer::State> st, std::shared_ptr<tcp::socket> sock) {
  std::string in;
  auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(in), "\r\n\r\n", kUseAwaitable);
  if (ec) co_return;
  // The read may take in bytes beyond the blank line; n ends just after it, so only the head is
  // kept.
  std::string head = in.substr(0, n);
  std::string path;
  if (auto sp = head.find(' '); sp != std::string::npos) {
    auto sp2 = head.find(' ', sp + 1);
    // For "GET /a.zip HTTP/1.1" the spaces are at 3 and 10, so six characters from 4 on are taken:
    // "/a.zip".
    path = head.substr(sp + 1, sp2 - sp - 1);
  }
  Route r;
  bool found = false;
  {
    // The lock ends with this block, before the next co_await. Held across a suspension, it could
    // block a Set() or Hits() on the very thread that has to resume the coroutine.
    std::lock_guard<std::mutex> lock(st->mu);
    st->heads.push_back(head);
    // Counted before the lookup, so requests for unknown paths count too.
    st->hits[path]++;
    auto it = st->routes.find(path);
    if (it != st->routes.end()) {
      // A copy, so a Set() during a long send does not change the body under way.
      r = it->second;
      found = true;
    }
  }
  if (!found) r = Route{404, TextBody("not found"), true};
  std::string res = StrFormat("HTTP/1.1 %d X\r\nConnection: close\r\n", r.status);
  if (r.contentLength) res += StrFormat("Content-Length: %lld\r\n", static_cast<long long>(r.body.size()));
  res += "\r\n";
  auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(res), kUseAwaitable);
  if (wec) co_return;
  // Static because the buffer has to stay valid while a write is suspended. A run of 150 KiB goes
  // out as 64, 64 and 22 KiB.
  static const std::vector<char> zero(64 * 1024, 0);
  for (const auto& s : r.body.segs) {
    if (!s.bytes.empty()) {
      auto [e, k] = co_await asio::async_write(*sock, asio::buffer(s.bytes), kUseAwaitable);
      if (e) co_return;
    }
    for (int64_t left = s.zeros; left > 0;) {
      size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zero.size())));
      auto [e, w] = co_await asio::async_write(*sock, asio::buffer(zero.data(), k), kUseAwaitable);
      if (e) co_return;  // the client stopped reading (size limit) and closed
      left -= static_cast<int64_t>(k);
    }
  }
  boost::system::error_code ignored;
  // For a route without a length, this end of the stream is what tells the client that the body is
  // complete. Errors are ignored, as the client may have left already.
  sock->shutdown(tcp::socket::shutdown_send, ignored);
  sock->close(ignored);
}

Task<void> acceptLoop(std::shared_ptr<TestHttpServer::State> st) {
  auto acc = st->acceptor;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(kUseAwaitable);
    // Closing the acceptor makes the pending accept fail, which is how the loop ends.
    if (ec) co_return;
    // A coroutine per connection, so a long body does not keep the next client waiting.
    Spawn(acc->get_executor(), serveOne(st, std::make_shared<tcp::socket>(std::move(sock))), "test http conn");
  }
}

}  // namespace

TestHttpServer::TestHttpServer(Executor ex) : st_(std::make_shared<State>()) {
  // Port 0 lets the system choose a free one. The acceptor listens as soon as it is built, so
  // URL() is valid, and clients can connect, before the loop has run.
  st_->acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  st_->port = st_->acceptor->local_endpoint().port();
  Spawn(ex, acceptLoop(st_), "test http server");
}

TestHttpServer::~TestHttpServer() {
  auto acc = st_->acceptor;
  // Closed on the acceptor's own executor, not in the middle of an operation there. The handler
  // holds the acceptor itself, since this object is gone by the time it runs.
  asio::post(acc->get_executor(), [acc] {
    boost::system::error_code ignored;
    acc->close(ignored);
  });
}

void TestHttpServer::Set(const std::string& path, Route r) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->routes[path] = std::move(r);
}

std::string TestHttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(st_->port) + path;
}

std::vector<std::string> TestHttpServer::Heads() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->heads;
}

int TestHttpServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(st_->mu);
  // Uses find because operator[] would add an entry for a path never requested, and is not
  // available on a const map.
  auto it = st_->hits.find(path);
  return it == st_->hits.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------------
// ZIP.

namespace {

// Works a byte at a time through a table built on the first call. The value starts inverted and is
// inverted back at the end, so empty data gives 0.
uint32_t crc32Of(const std::string& s) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as ZIP stores its numbers; bits above the sixteenth are dropped.
void put16(std::string& o, uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04, which begin with "PK".
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// What both headers of an entry need. Keeping it until the central directory is written makes the
// two copies agree.
struct Planned {
  std::string name;
  uint32_t crc;
  uint32_t size;
  // Where the entry's local header begins, counted from the start of the archive.
  uint32_t offset;
};

// Ends with the name; the caller must append exactly size bytes of data next.
void localHeader(std::string& o, const Planned& p) {
  put32(o, 0x04034b50);
  put16(o, 20);      // version needed
  put16(o, 0);       // flags
  put16(o, 0);       // stored
  put16(o, 0);       // time
  put16(o, 0x21);    // date: 1980-01-01
  put32(o, p.crc);
  put32(o, p.size);  // compressed
  put32(o, p.size);  // uncompressed
  put16(o, static_cast<uint32_t>(p.name.size()));
  put16(o, 0);
  o += p.name;
}

void centralHeader(std::string& o, const Planned& p) {
  put32(o, 0x02014b50);
  put16(o, 20);
  put16(o, 20);
  put16(o, 0);
  put16(o, 0);
  put16(o, 0);
  put16(o, 0x21);
  put32(o, p.crc);
  put32(o, p.size);
  put32(o, p.size);
  put16(o, static_cast<uint32_t>(p.name.size()));
  // Extra field, comment, disk number and both attribute fields are all left at zero.
  put16(o, 0);
  put16(o, 0);
  put16(o, 0);
  put16(o, 0);
  put32(o, 0);
  put32(o, p.offset);
  o += p.name;
}

// Writes headers and data into head but keeps the padding as a count of zeros. The padding entry
// must be last, because its data is the zero run that directly follows head. Sizes and offsets are
// 32-bit fields, so archives have to stay below 4 GiB.
Body zipWithPad(const std::vector<ZipEntry>& entries, int64_t padZeros, bool withPad) {
  std::string head;
  std::vector<Planned> plan;
  for (const auto& e : entries) {
    // The offset is taken before localHeader lengthens head.
    Planned p{e.name, crc32Of(e.data), static_cast<uint32_t>(e.data.size()), static_cast<uint32_t>(head.size())};
    localHeader(head, p);
    head += e.data;
    plan.push_back(p);
  }
  if (withPad) {
    // The padding entry is never read, so its checksum is not checked: 0 saves hashing it.
    Planned p{"padding.bin", 0, static_cast<uint32_t>(padZeros), static_cast<uint32_t>(head.size())};
    localHeader(head, p);
    plan.push_back(p);
  }
  std::string tail;  // central directory, then its end record
  // The padding is not in head, so its length is added to find where the directory starts.
  uint32_t cdOffset = static_cast<uint32_t>(head.size() + padZeros);
  for (const auto& p : plan) centralHeader(tail, p);
  // Measured before the end record goes into the same string, as the record does not belong to the
  // directory.
  uint32_t cdSize = static_cast<uint32_t>(tail.size());
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  // The count appears twice: entries on this disk and entries in total, equal for a single-part
  // archive.
  put16(tail, static_cast<uint32_t>(plan.size()));
  put16(tail, static_cast<uint32_t>(plan.size()));
  put32(tail, cdSize);
  put32(tail, cdOffset);
  put16(tail, 0);
  Body b;
  b.segs.push_back(Segment{head, padZeros});
  b.segs.push_back(Segment{tail, 0});
  return b;
}

}  // namespace

Body ZipBody(const std::vector<ZipEntry>& entries, int64_t padTo) {
  if (padTo <= 0) return zipWithPad(entries, 0, false);
  // Measures the archive with an empty padding entry, whose headers already count. One entry "a"
  // holding "x" gives 199 bytes, so padTo 1000 leaves 801 zeros. An equal padTo gives empty
  // padding; a smaller one throws.
  int64_t fixed = zipWithPad(entries, 0, true).size();
  if (padTo < fixed) throw std::runtime_error("ZipBody: padTo smaller than the archive");
  return zipWithPad(entries, padTo - fixed, true);
}

// ---------------------------------------------------------------------------------------------------
// Keys.

TestKey::TestKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("Ed25519 key generation failed");
  key_ = k;
  pub_.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, pub_.data(), &len);
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Ed25519 signs the message in one call and takes no separate digest, hence the null digest and no
// update step. A signature is 64 bytes.
Bytes TestKey::Sign(const std::string& msg) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t len = sig.size();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

std::string TestKey::Manifest(const std::string& payload) const {
  nlohmann::json j;
  j["payload"] = Base64Encode(payload);
  // The signature covers the payload's own bytes, not their Base64 form, so a reader has to decode
  // before verifying.
  j["sig"] = Base64Encode(Sign(payload));
  return j.dump();
}

// ---------------------------------------------------------------------------------------------------
// Files.

TempDir::TempDir() {
  path_ = testing::MakeTempDir("corvane-upd-");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw on a file that cannot be removed, as a
  // destructor must not.
  fs::remove_all(path_, ec);
}

// Binary mode keeps line ends as they are on Windows. A file that cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // An error while looking counts as not existing.
  return fs::exists(path, ec);
}

}  // namespace corvane::updtest
