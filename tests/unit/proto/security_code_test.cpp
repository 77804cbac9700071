// The security code: the derivation against vectors computed apart from the program (data/, made by
// data/make_security_code_vectors.py with Python's cryptography and argon2-cffi), the read-out of its
// 39 bits at the edges, and the two sides of real handshakes.
#include "proto/security_code.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/handshake.h"
#include "proto/internal/key_schedule.h"
#include "proto_test_util.h"

namespace corvane::testing {
namespace {

// Parses with exceptions off, so a missing file (empty text) and broken JSON both come back as a
// discarded value and end in the same throw. Only "handshakes" is checked here; a missing
// "stretched" list reads as null, whose size 0 fails that test's count check.
nlohmann::json vectors() {
  std::ifstream in(std::string(CORVANE_PROTO_TEST_DATA) + "/security_code_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.contains("handshakes")) throw std::runtime_error("security_code_vectors.json unreadable");
  return j;
}

// The length is checked first because std::copy knows no bounds of k.
crypto::Key32 key32(const std::string& hex) {
  Bytes b = Hex(hex);
  if (b.size() != 32) throw std::invalid_argument("not 32 bytes");
  crypto::Key32 k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Bytes hx(const nlohmann::json& c, const char* k) { return Hex(c[k].get<std::string>()); }

Bytes bytesOf(crypto::ByteView v) { return Bytes(v.begin(), v.end()); }

TEST(SecurityCodeVectors, EachStepMatchesTheIndependentComputation) {
  // A copy, not a reference: the document returned by vectors() is gone at the end of this
  // statement.
  auto all = vectors()["handshakes"];
  ASSERT_GE(all.size(), 4u);
  for (const auto& c : all) {
    SCOPED_TRACE(c["name"].get<std::string>());
    crypto::Key32 hostPriv = key32(c["hostPriv"]), viewerPriv = key32(c["viewerPriv"]);
    auto hostPub = crypto::X25519Public(hostPriv);
    auto viewerPub = crypto::X25519Public(viewerPriv);
    ASSERT_TRUE(hostPub.has_value() && viewerPub.has_value());
    EXPECT_EQ(bytesOf(*hostPub), hx(c, "hostPub"));
    EXPECT_EQ(bytesOf(*viewerPub), hx(c, "viewerPub"));

    // Each side computes the secret from its own key and the other's public key.
    auto atHost = crypto::X25519(hostPriv, *viewerPub);
    auto atViewer = crypto::X25519(viewerPriv, *hostPub);
    ASSERT_TRUE(atHost.has_value() && atViewer.has_value());
    EXPECT_EQ(bytesOf(*atHost), hx(c, "shared"));
    EXPECT_EQ(*atHost, *atViewer);

    // The order is host key, host nonce, viewer key, viewer nonce. Swapping any two would change
    // the hash compared below.
    auto transcript = proto::BuildTranscript(*hostPub, hx(c, "hostNonce"), *viewerPub, hx(c, "viewerNonce"));
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(bytesOf(*crypto::Sha256(*transcript)), hx(c, "transcriptHash"));

    auto seed = MakeSecurityCodeSeed(*atHost, *transcript);
    ASSERT_TRUE(seed.has_value()) << seed.error().text();
    EXPECT_EQ(bytesOf(seed->key), hx(c, "key"));
    // The salt has no field of its own in the vectors: it is the first 16 bytes of the transcript
    // hash.
    Bytes digest = hx(c, "transcriptHash");
    EXPECT_EQ(bytesOf(seed->salt), Bytes(digest.begin(), digest.begin() + 16));

    // The stretching is repeated here on its own, so that a mismatch points to this step and not
    // just to a wrong final code.
    auto stretched = crypto::Argon2id(seed->key, seed->salt, kSecurityCodeStretch);
    ASSERT_TRUE(stretched.has_value());
    EXPECT_EQ(*stretched, hx(c, "stretched"));

    // This starts from the seed again, not from the stretched bytes above, and so covers the whole
    // derivation in one call.
    auto code = DeriveSecurityCode(*seed);
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(*code, c["code"].get<std::string>());
  }
}

TEST(SecurityCodeVectors, TheDigitsReadTheFirst39BitsOnly) {
  auto all = vectors()["stretched"];
  ASSERT_GE(all.size(), 5u);
  for (const auto& c : all) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto code = SecurityCodeFromStretched(hx(c, "stretched"));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c["code"].get<std::string>());
  }
}

TEST(SecurityCode, DigitsRangeAndShortInput) {
  struct Case {
    const char* name;
    Bytes s;
    std::string want;  // empty: an error
  };
  // Five bytes hold 40 bits, of which three groups of 13 are read and the last bit is left over.
  // Each group is a number from 0 to 8191 plus 1000, so it always has four digits: all ones give
  // 8191 + 1000 = 9191. With 0x80 in front only the top bit of the first group is set, 4096 + 1000
  // = 5096, and the other two groups stay at 1000.
  const Case cases[] = {
      {"smallest", Bytes(5, 0x00), "100010001000"},
      {"largest", Bytes(5, 0xff), "919191919191"},
      {"exactly five bytes are enough", {0x80, 0, 0, 0, 0}, "509610001000"},
      {"four bytes are not", Bytes(4, 0xff), ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SecurityCodeFromStretched(c.s);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Only a text of exactly twelve digits is grouped. Eleven digits, or twelve characters with a
// letter among them, come back unchanged.
TEST(SecurityCode, FormatsTwelveDigitsInThreeGroups) {
  EXPECT_EQ(FormatSecurityCode("482119377512"), "4821 1937 7512");
  EXPECT_EQ(FormatSecurityCode("48211937751"), "48211937751");
  EXPECT_EQ(FormatSecurityCode("48211937751x"), "48211937751x");
}

class SecurityCodeHandshake : public ProtoTest {
 protected:
  struct Pair {
    std::shared_ptr<Secure> host, viewer;
  };
  // Runs both sides over an in-memory connection with the same connection code. If either side
  // fails, both pointers are null, so tests check them before use.
  Pair handshake(const std::string& code) {
    auto [h, v] = NewMemConnPair(ex());
    auto both = [](std::shared_ptr<MsgConn> h, std::shared_ptr<MsgConn> v, std::string code) -> Task<Pair> {
      // Both halves are awaited together, since each needs messages from the other; awaiting them
      // one after the other would leave the first waiting.
      auto [hr, vr] = co_await (HostHandshake(h, code, {}, {}) && ViewerHandshake(v, code));
      if (!hr.has_value() || !vr.has_value()) co_return Pair{};
      co_return Pair{*hr, *vr};
    };
    return Run(both(h, v, code));
  }
  // Gives the error text in place of a code, so a failed comparison prints the reason. Two sides
  // failing alike would compare equal, which is why the test below also checks the length.
  std::string codeOf(const std::shared_ptr<Secure>& s) {
    if (!s->CodeSeed()) return "no seed";
    auto r = Run(ComputeSecurityCode(*s->CodeSeed()));
    return r.has_value() ? *r : r.error().text();
  }
};

TEST_F(SecurityCodeHandshake, BothSidesOfOneHandshakeShowTheSameCode) {
  Pair a = handshake("123456789");
  ASSERT_TRUE(a.host && a.viewer);
  ASSERT_TRUE(a.host->CodeSeed() && a.viewer->CodeSeed());
  EXPECT_EQ(a.host->CodeSeed()->key, a.viewer->CodeSeed()->key);
  EXPECT_EQ(a.host->CodeSeed()->salt, a.viewer->CodeSeed()->salt);
  std::string hostCode = codeOf(a.host), viewerCode = codeOf(a.viewer);
  EXPECT_EQ(hostCode, viewerCode);
  ASSERT_EQ(hostCode.size(), kSecurityCodeDigits) << hostCode;
  // The length is asserted above, so each step takes a full group of four digits. The bounds are
  // those of a 13-bit number plus 1000.
  for (size_t i = 0; i < hostCode.size(); i += 4) {
    int n = std::stoi(hostCode.substr(i, 4));
    EXPECT_GE(n, 1000);
    EXPECT_LE(n, 9191);
  }
}

TEST_F(SecurityCodeHandshake, TwoHandshakesWithTheSameCodeGetDifferentSecurityCodes) {
  // What someone in the middle makes: one handshake with each side, each with keys of its own.
  Pair a = handshake("123456789");
  Pair b = handshake("123456789");
  ASSERT_TRUE(a.host && b.viewer);
  // Compares the host of one handshake with the viewer of the other, the two ends that would read
  // their codes to each other. The connection code is the same in both, so the difference comes
  // from the handshakes themselves.
  EXPECT_NE(a.host->CodeSeed()->key, b.viewer->CodeSeed()->key);
  EXPECT_NE(codeOf(a.host), codeOf(b.viewer));
}

}  // namespace
}  // namespace corvane::testing
