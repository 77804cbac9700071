// The signed manifest: signature and field checks, the manifest check over HTTP, version comparison.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "update/update.h"
#include "core/strings.h"
#include "update_test_util.h"

namespace corvane::update {
namespace {

using namespace corvane::updtest;
using nlohmann::json;

// Tests how a signed update manifest is judged, from its raw text up to the HTTP fetch. goodInfo
// supplies a valid payload, withChange alters one field, and a TestKey signs the result into an
// envelope of Base64 payload and signature. Field cases are signed after the change, so that the
// field alone can be at fault when Parse refuses them. Version parsing and comparison are driven
// by tables, and Check runs against a local server or a silent socket to cover status, size limit
// and deadline.
json goodInfo() {
  return json{{"product", "Corvane"},
              {"version", "4.7.0"},
              {"url", "https://corvane.example/Corvane-4.7.0.zip"},
              {"sha256", std::string(64, 'a')},
              {"size", 1234},
              {"date", "2026-12-01"},
              {"notes", {{"en", "Fixes"}, {"de", "Fehlerbehebungen"}}}};
}

// Takes the object by value, so the caller's copy is untouched. The text returned is unsigned and
// still has to go through the key's Manifest.
std::string withChange(json info, const char* key, json value) {
  info[key] = std::move(value);
  return info.dump();
}

TEST(ParseTest, AcceptsASignedManifestAndDecodesEveryField) {
  TestKey key;
  auto r = Parse(key.pub(), key.Manifest(goodInfo().dump()));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->product, "Corvane");
  EXPECT_EQ(r->version, "4.7.0");
  EXPECT_EQ(r->url, "https://corvane.example/Corvane-4.7.0.zip");
  EXPECT_EQ(r->sha256, std::string(64, 'a'));
  EXPECT_EQ(r->size, 1234);
  EXPECT_EQ(r->date, "2026-12-01");
  EXPECT_EQ(r->notes, (std::map<std::string, std::string>{{"de", "Fehlerbehebungen"}, {"en", "Fixes"}}));
}

// Manifests that are refused, each with the text it must fail with.
TEST(ParseTest, RefusesBadManifestsWithTheirTexts) {
  TestKey key, other;
  const std::string good = goodInfo().dump();
  const std::string goodSig = Base64Encode(key.Sign(good));
  // Pairs a payload with whatever signature is given, so the two can disagree.
  auto envelope = [](const std::string& payloadB64, const std::string& sigB64) {
    return json{{"payload", payloadB64}, {"sig", sigB64}}.dump();
  };
  std::string tampered = good;
  // dump writes the keys in sorted order, so the first 4.7.0 is the one in url, not the version
  // field. The replacement has the same length and leaves valid JSON, so only the signature is
  // wrong.
  tampered.replace(tampered.find("4.7.0"), 5, "4.9.0");
  const Bytes pub = key.pub();
  // A key of the wrong length must end as a bad signature, even when its first 32 bytes are right,
  // as in longKey.
  Bytes shortKey(pub.begin(), pub.end() - 1);
  Bytes longKey = pub;
  longKey.push_back(0);

  struct Case {
    const char* what;
    Bytes key;
    std::string manifest;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"payload changed after signing", pub, envelope(Base64Encode(tampered), goodSig), "update.json: bad signature"},
      {"signature not Base64", pub, envelope(Base64Encode(good), "not*base64!"), "update.json: bad signature"},
      {"payload not Base64", pub, envelope("%%%%", goodSig), "update.json: bad signature"},
      {"signature cut short", pub, envelope(Base64Encode(good), goodSig.substr(0, 40)), "update.json: bad signature"},
      {"signed by another key", pub, other.Manifest(good), "update.json: bad signature"},
      {"key of 31 bytes", shortKey, key.Manifest(good), "update.json: bad signature"},
      {"key of 33 bytes", longKey, key.Manifest(good), "update.json: bad signature"},
      {"no key", Bytes{}, key.Manifest(good), "update.json: bad signature"},
      {"empty envelope", pub, "{}", "update.json: bad signature"},
      {"another product", pub, key.Manifest(withChange(goodInfo(), "product", "Halvern")), "update.json: incomplete"},
      {"product in lower case", pub, key.Manifest(withChange(goodInfo(), "product", "corvane")), "update.json: incomplete"},
      {"empty version", pub, key.Manifest(withChange(goodInfo(), "version", "")), "update.json: incomplete"},
      {"no version", pub, key.Manifest([] { auto i = goodInfo(); i.erase("version"); return i.dump(); }()),
       "update.json: incomplete"},
      {"http on another host", pub, key.Manifest(withChange(goodInfo(), "url", "http://corvane.example:80/a.zip")),
       "update.json: incomplete"},
      {"http on loopback without a port", pub, key.Manifest(withChange(goodInfo(), "url", "http://127.0.0.1/a.zip")),
       "update.json: incomplete"},
      {"http on a host that begins like loopback", pub,
       key.Manifest(withChange(goodInfo(), "url", "http://127.0.0.1.evil.example:80/a.zip")), "update.json: incomplete"},
      {"loopback text used as user information", pub,
       key.Manifest(withChange(goodInfo(), "url", "http://127.0.0.1:@evil.example/a.zip")), "update.json: incomplete"},
      {"ftp", pub, key.Manifest(withChange(goodInfo(), "url", "ftp://corvane.example/a.zip")), "update.json: incomplete"},
      {"63-digit checksum", pub, key.Manifest(withChange(goodInfo(), "sha256", std::string(63, 'a'))),
       "update.json: incomplete"},
      {"65-digit checksum", pub, key.Manifest(withChange(goodInfo(), "sha256", std::string(65, 'a'))),
       "update.json: incomplete"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.key, c.manifest);
    ASSERT_FALSE(r.has_value()) << c.what << ": accepted";
    EXPECT_EQ(r.error().text(), c.want) << c.what;
  }
}

TEST(ParseTest, AcceptsUpperCaseChecksumsAndLoopbackHttpWithAPort) {
  TestKey key;
  // The checksum has 32 + 32 = 64 digits in mixed case. Plain http needs the port; https on the
  // same host does not.
  for (const auto& [field, value] : std::vector<std::pair<const char*, std::string>>{
           {"sha256", std::string(32, 'A') + std::string(32, 'f')},
           {"url", "http://127.0.0.1:8080/Corvane-4.7.0.zip"},
           {"url", "https://127.0.0.1/x.zip"}}) {
    auto r = Parse(key.pub(), key.Manifest(withChange(goodInfo(), field, value)));
    EXPECT_TRUE(r.has_value()) << field << "=" << value << ": " << (r.has_value() ? "" : r.error().text());
  }
}

TEST(ParseTest, DecodeErrorsOfTheEnvelopeAreWrappedAndThoseOfThePayloadAreNot) {
  TestKey key;
  auto env = Parse(key.pub(), "not json");
  ASSERT_FALSE(env.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix.
  EXPECT_EQ(env.error().text().rfind("update.json: ", 0), 0u) << env.error().text();
  EXPECT_NE(env.error().text(), "update.json: bad signature");

  auto wrongType = Parse(key.pub(), R"({"payload": 5, "sig": "x"})");
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().text().rfind("update.json: ", 0), 0u);

  // A correctly signed payload that is not an Info.
  for (const std::string& payload : {std::string("[1,2]"), std::string("{\"size\": \"big\"}"), std::string("{")}) {
    // The signature is good, so these fail while the payload is decoded: an array, a string in a
    // numeric field and truncated JSON. Their texts come without the prefix.
    auto r = Parse(key.pub(), key.Manifest(payload));
    ASSERT_FALSE(r.has_value()) << payload;
    EXPECT_NE(r.error().text().rfind("update.json", 0), 0u) << payload << ": " << r.error().text();
  }
}

TEST(VersionTest, PartsAndNewer) {
  struct P {
    const char* v;
    std::array<int64_t, 3> want;
  };
  for (const auto& c : std::vector<P>{{"4.6.1", {4, 6, 1}},
                                      {"v4.7", {4, 7, 0}},
                                      {"4.6.1-beta", {4, 6, 1}},
                                      {"4.6.1.5", {4, 6, 0}},
                                      {"", {0, 0, 0}},
                                      {"5", {5, 0, 0}},
                                      {"vv4.1", {4, 1, 0}},
                                      {"4.x.2", {4, 0, 2}},
                                      {"rc1-4.2a.b3c", {0, 2, 3}},
                                      {"4.1a2.3", {4, 0, 3}},
                                      {"99999999999999999999.1.1", {0, 1, 1}}}) {
    EXPECT_EQ(parts(c.v), c.want) << c.v;
  }
  struct N {
    const char* a;
    const char* b;
    bool newer;
  };
  for (const auto& c : std::vector<N>{{"v4.7", "4.6.1", true},
                                      {"4.6.1", "v4.7", false},
                                      {"4.6.1-beta", "4.6.1", false},
                                      {"4.6.1", "4.6.1-beta", false},
                                      {"4.6.1", "4.6.1", false},
                                      {"4.6.2", "4.6.1", true},
                                      {"4.10.0", "4.9.9", true},
                                      {"5", "4.99.99", true},
                                      {"4.6.1.5", "4.6.0", false},
                                      {"4.6.0", "4.6.1", false}}) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " newer than " << c.b;
  }
}

class CheckTest : public IoFixture {};

TEST_F(CheckTest, FetchesWithoutCacheAndParses) {
  TestKey key;
  TestHttpServer srv(ex());
  srv.Set("/update.json", Route{200, TextBody(key.Manifest(goodInfo().dump()))});
  auto r = run(Check(Context::Root(ex()), srv.URL("/update.json"), key.pub()));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->version, "4.7.0");
  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("GET /update.json HTTP/1.1\r\n"), std::string::npos) << heads[0];
  // HTTP header names are case-insensitive, hence the lower-casing before the search.
  EXPECT_NE(ToLower(heads[0]).find("cache-control: no-cache\r\n"), std::string::npos) << heads[0];
}

TEST_F(CheckTest, StatusTooLongBodyAndTransportErrors) {
  TestKey key;
  TestHttpServer srv(ex());
  auto root = Context::Root(ex());
  auto missing = run(Check(root, srv.URL("/none.json"), key.pub()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "update.json: HTTP 404");

  // A valid manifest with an extra member that carries it past 1 MiB: the cut body no longer parses.
  json env = json::parse(key.Manifest(goodInfo().dump()));
  // zz sorts after payload and sig, so both lie complete within the limit and the cut falls inside
  // the padding string, leaving JSON without an end.
  env["zz"] = std::string(kMaxManifest, 'z');
  srv.Set("/long.json", Route{200, TextBody(env.dump())});
  auto longOne = run(Check(root, srv.URL("/long.json"), key.pub()));
  ASSERT_FALSE(longOne.has_value());
  EXPECT_EQ(longOne.error().text().rfind("update.json: ", 0), 0u) << longOne.error().text();
  // The same manifest with fewer spaces, inside the limit, is fine.
  env["zz"] = std::string(kMaxManifest - 1000, 'z');
  srv.Set("/ok.json", Route{200, TextBody(env.dump())});
  // The remaining 1000 bytes have to hold the rest of the envelope. Success also shows that an
  // unknown member is ignored.
  EXPECT_TRUE(run(Check(root, srv.URL("/ok.json"), key.pub())).has_value());

  // This relies on nothing listening on port 1 of the loopback address, so that the connection is
  // refused before any HTTP is exchanged.
  auto refused = run(Check(root, "http://127.0.0.1:1/update.json", key.pub()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrCode::kUnavailable) << refused.error().text();
}

TEST_F(CheckTest, EndsWhenTheContextIsCancelled) {
  // A server that accepts and never answers.
  asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted connection open until the test returns, so the client waits on a silent
  // peer instead of seeing it close.
  asio::ip::tcp::socket held(io_);
  acc.async_accept(held, [](boost::system::error_code) {});
  auto ctx = Context::Root(ex())->WithTimeout(200ms);
  TestKey key;
  auto r = run(Check(ctx, "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/u.json", key.pub()), 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded) << r.error().text();
}

}  // namespace
}  // namespace corvane::update
