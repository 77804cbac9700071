// The primitives against published test vectors.
#include "proto/crypto.h"

#include <gtest/gtest.h>

#include "proto_test_util.h"

namespace corvane::crypto {
namespace {

using corvane::testing::Hex;

// Takes a view, so digests, MACs and keys of fixed size all go through the same comparison with
// lower-case hex.
std::string hexOf(ByteView b) { return HexEncode(b.data(), b.size()); }
// The hex must decode to at most 32 bytes, since the copy has no bound of its own. Shorter input
// would leave zero bytes at the end.
Key32 key32(std::string_view hex) {
  Bytes b = Hex(hex);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
Bytes repeat(uint8_t v, size_t n) { return Bytes(n, v); }
// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The counter is an int because a
// uint8_t could never pass 0xff, and range(0xb0, 0xff) would not end.
Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; i++) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The messages cover an empty input, one that fits in a single block, and one of 56 bytes. The
// last needs 9 more bytes for the padding mark and length, 65 in all, and so spills into a second
// 64-byte block.
TEST(Sha256, MatchesFips180Examples) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    auto d = Sha256(View(c.msg));
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(hexOf(*d), c.want) << "message \"" << c.msg << "\"";
  }
}

// The keys fall on both sides of SHA-256's 64-byte block. Short ones are padded with zeros, while
// the 131-byte keys of cases 6 and 7 must be hashed down first, so the two groups take different
// paths through HMAC.
TEST(HmacSha256, MatchesRfc4231) {
  // Test case 5 is left out: it checks a truncated output, which this wrapper does not make.
  struct Case {
    const char* name;
    Bytes key, data;
    std::string want;
  } cases[] = {
      {"1", repeat(0x0b, 20), ToBytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", range(1, 25), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeat(0xaa, 131), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       ToBytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    auto mac = HmacSha256(c.key, c.data);
    ASSERT_TRUE(mac.has_value()) << mac.error().text();
    EXPECT_EQ(hexOf(*mac), c.want) << "test case " << c.name;
  }
}

// The output lengths are not multiples of the 32-byte hash, so the last block has to be cut: 42
// bytes take one full block and 10 bytes of a second, 82 take two full blocks and 18 bytes of a
// third. The last case checks that an empty salt and info are accepted.
TEST(HkdfSha256, MatchesRfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t len;
    std::string want;
  } cases[] = {
      {"A.1", repeat(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 (empty salt and info)", repeat(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.len);
    ASSERT_TRUE(okm.has_value()) << c.name << ": " << okm.error().text();
    EXPECT_EQ(HexEncode(*okm), c.want) << c.name;
  }
}

TEST(X25519, MatchesRfc7748ScalarMultiplication) {
  struct Case {
    std::string scalar, u, want;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate's top bit is set here and must be ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // The scalar goes in as a fixed-size key but the u-coordinate as plain bytes, because X25519
    // checks the length of the peer's value itself.
    auto out = X25519(key32(c.scalar), Hex(c.u));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(hexOf(*out), c.want);
  }
}

// Each result becomes the next scalar and the old scalar becomes the next u-coordinate. A wrong
// result in any round carries into all later ones, so comparing the end value covers the whole
// chain of 1000 multiplications.
TEST(X25519, MatchesRfc7748Iterations) {
  Key32 k{}, u{};
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; i++) {
    auto r = X25519(k, u);
    ASSERT_TRUE(r.has_value()) << "iteration " << i << ": " << r.error().text();
    // The old scalar has to be saved in u before k is overwritten; in the other order both would
    // hold the new result.
    u = k;
    k = *r;
    // The value after one round is checked as well, which tells a function that is wrong from the
    // start from one that fails only on rare inputs.
    if (i == 1) {
      EXPECT_EQ(hexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, MatchesRfc7748DiffieHellman) {
  Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = X25519Public(alice);
  auto bobPub = X25519Public(bob);
  ASSERT_TRUE(alicePub.has_value() && bobPub.has_value());
  EXPECT_EQ(hexOf(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key; crossing them this way is
  // what gives both the same secret.
  auto s1 = X25519(alice, *bobPub);
  auto s2 = X25519(bob, *alicePub);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(hexOf(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hexOf(*s2), hexOf(*s1));
}

TEST(X25519, RefusesLowOrderPointsAndBadLengths) {
  // Any valid private key will do, since the refusal must depend on the peer's value alone.
  auto kp = X25519Generate();
  ASSERT_TRUE(kp.has_value());
  // Points of small order on the curve (and their non-canonical encodings): each gives an all-zero
  // secret whatever the private key.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* p : lowOrder) {
    auto r = X25519(kp->priv, Hex(p));
    ASSERT_FALSE(r.has_value()) << p;
    // The exact text matters beyond this test: the handshake puts its own prefix in front of it
    // and its tests compare the whole string.
    EXPECT_EQ(r.error().text(), "x25519: low-order or invalid public key") << p;
  }
  // An empty key and the lengths just below and above the required 32. These must fail as invalid
  // arguments, not be padded or cut to fit.
  for (size_t n : {0, 31, 33}) {
    auto r = X25519(kp->priv, Bytes(n, 9));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().code(), ErrCode::kInvalidArgument);
  }
}

TEST(X25519, FreshKeyPairsAgree) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Catches a generator that hands out the same pair every time, which the agreement check below
  // would not notice.
  EXPECT_NE(a->pub, b->pub);
  auto s1 = X25519(a->priv, b->pub);
  auto s2 = X25519(b->priv, a->pub);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(*s1, *s2);
}

// The published AES-GCM test cases 13 to 15 (256-bit keys, 96-bit nonces, no associated data).
struct GcmCase {
  const char* name;
  // All fields are hex. The sealed value is the ciphertext followed directly by the 16-byte tag,
  // so case 13, with no plaintext, holds only a tag of 32 digits.
  std::string key, nonce, plain, sealed;
};
const GcmCase kGcmCases[] = {
    {"13", std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'),
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
     "abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

// The nonce must decode to no more than its 12 bytes, 24 hex digits, because the copy is not
// bounded.
AesGcm::Nonce nonceOf(const std::string& hex) {
  Bytes b = Hex(hex);
  AesGcm::Nonce n{};
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

TEST(AesGcm, MatchesNistVectors) {
  for (const auto& c : kGcmCases) {
    auto g = AesGcm::Create(Hex(c.key));
    ASSERT_TRUE(g.has_value());
    Bytes plain = Hex(c.plain);
    // Sealed in two parts, split unevenly, to cover the kind-byte-plus-payload form Secure uses.
    size_t cut = plain.size() / 3;
    // Seal writes ciphertext and tag in one run, so the buffer needs room for both. The 64-byte
    // plaintext of case 15 is split into 21 and 43 bytes, the 16 bytes of case 14 into 5 and 11,
    // and in case 13 both parts are empty.
    Bytes out(plain.size() + AesGcm::kTagSize);
    ASSERT_TRUE(g->Seal(nonceOf(c.nonce), ByteView(plain).first(cut), ByteView(plain).subspan(cut), out.data())
                    .has_value());
    EXPECT_EQ(HexEncode(out), c.sealed) << "test case " << c.name;

    // Not const, because the second Open below overwrites it with the plaintext.
    Bytes sealed = Hex(c.sealed);
    Bytes opened(sealed.size() - AesGcm::kTagSize);
    ASSERT_TRUE(g->Open(nonceOf(c.nonce), sealed, opened.data()).has_value()) << "test case " << c.name;
    EXPECT_EQ(HexEncode(opened), c.plain);
    // In place, as Secure opens.
    ASSERT_TRUE(g->Open(nonceOf(c.nonce), sealed, sealed.data()).has_value());
    // Opening in place leaves the plaintext at the front; the last 16 bytes are where the tag was
    // and are left out of the comparison.
    EXPECT_EQ(HexEncode(Bytes(sealed.begin(), sealed.end() - AesGcm::kTagSize)), c.plain);
  }
}

TEST(AesGcm, RefusesAnyChangeAndLeavesNoPlaintext) {
  // The longest case, 64 bytes of ciphertext and a 16-byte tag: positions 0 and 30 hit the
  // ciphertext and the last one, 79, hits the tag.
  const auto& c = kGcmCases[2];
  auto g = AesGcm::Create(Hex(c.key));
  ASSERT_TRUE(g.has_value());
  const Bytes sealed = Hex(c.sealed);
  auto n = nonceOf(c.nonce);
  for (size_t pos : {size_t(0), size_t(30), sealed.size() - 1}) {  // ciphertext and tag
    Bytes bad = sealed;
    bad[pos] ^= 0x01;
    // Filled with 0xee so that the zero check below proves Open cleared the buffer. Had it started
    // as zeros, an Open that never touched it would pass as well.
    Bytes out(bad.size() - AesGcm::kTagSize, 0xee);
    auto st = g->Open(n, bad, out.data());
    ASSERT_FALSE(st.has_value()) << "flipped byte " << pos;
    EXPECT_EQ(st.error().code(), ErrCode::kDataLoss);
    EXPECT_EQ(out, Bytes(out.size(), 0)) << "unauthenticated plaintext left behind";
  }
  AesGcm::Nonce other = n;
  // Changes the last of the 12 nonce bytes by one bit; key and sealed data stay right, so only the
  // nonce can cause the refusal.
  other[11] ^= 1;
  Bytes out(sealed.size() - AesGcm::kTagSize);
  EXPECT_FALSE(g->Open(other, sealed, out.data()).has_value()) << "opened under another nonce";
  // Taking the 16-byte tag size from 15 would wrap around in unsigned arithmetic, so such input
  // needs a refusal of its own.
  EXPECT_FALSE(g->Open(n, ByteView(sealed).first(15), out.data()).has_value()) << "shorter than a tag";
  auto otherKey = AesGcm::Create(Bytes(32, 7));
  ASSERT_TRUE(otherKey.has_value());
  EXPECT_FALSE(otherKey->Open(n, sealed, out.data()).has_value()) << "opened under another key";
}

TEST(Argon2id, MatchesRfc9106) {
  Bytes secret(8, 0x03), ad(12, 0x04);
  // This vector also sets the optional secret and associated data. Argon2 needs at least 8 KiB per
  // lane, so 32 KiB is the smallest memory that four lanes allow.
  Argon2Params p{.passes = 3, .memoryKiB = 32, .lanes = 4, .outLen = 32, .secret = secret, .ad = ad};
  auto tag = Argon2id(Bytes(32, 0x01), Bytes(16, 0x02), p);
  ASSERT_TRUE(tag.has_value()) << tag.error().text();
  EXPECT_EQ(HexEncode(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, ReportsBadParameters) {
  // A salt under 8 bytes is outside what Argon2 allows; the library's complaint comes back as text.
  auto r = Argon2id(ToBytes("123456789"), Bytes(4, 1), Argon2Params{});
  ASSERT_FALSE(r.has_value());
  // The part after the prefix is the library's wording, so a library that words it differently
  // would break this check without any change in behaviour.
  EXPECT_EQ(r.error().text(), "argon2id: Salt is too short");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  Bytes a = ToBytes("proof-bytes"), b = a;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  // One flipped bit in the middle, with the length unchanged, must be enough to make the two
  // unequal.
  b[3] ^= 0x10;
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  // The shorter value is a true prefix of the longer, so only a length check can tell them apart.
  EXPECT_FALSE(ConstantTimeEqual(a, ByteView(a).first(a.size() - 1)));
  EXPECT_FALSE(ConstantTimeEqual({}, a));
  // Two empty values count as equal, so a caller that must have a value has to check for an empty
  // one itself.
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace corvane::crypto
