/*
 * Checks how machine identifiers become a fingerprint: each one is normalised and hashed with its
 * kind, network adapters are filtered, sorted by hash and capped at eight, and the result is
 * written as JSON or as a header value. FakeSystem stands in for the operating system, so a test
 * sets the raw values, calls GetFingerprint and compares with hashes it makes itself through
 * FingerprintHash. One known digest pins the hash, since the other tests would still pass if it
 * changed.
 */
#include "machine/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

class FakeSystem : public SystemInfo {
 public:
  // guid and vol start empty, which stands for an identifier the system could not supply.
  std::string host = "desk-1", guid, vol;
  std::vector<NetAdapter> adapters;
  std::string Hostname() override { return host; }
  std::string MachineGuid() override { return guid; }
  std::string VolumeSerial() override { return vol; }
  std::vector<NetAdapter> Adapters() override { return adapters; }
};

// Takes any number of bytes, so that addresses of the wrong length can be built too.
NetAdapter mac(std::initializer_list<uint8_t> b, bool loop = false) {
  NetAdapter a;
  a.hwAddr = Bytes(b);
  a.loopback = loop;
  return a;
}

TEST(FingerprintHash, FormAndNormalisation) {
  // 32 lower-case hex digits; white space and case of the value do not matter.
  std::string h = FingerprintHash("guid", "abc");
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FingerprintHash("guid", "  ABC \n"), h);  // trimmed, lower-cased
  EXPECT_NE(FingerprintHash("vol", "abc"), h);        // the kind is part of the text
  // An empty value gives an empty string rather than a digest, so a missing identifier cannot look
  // like a real one.
  EXPECT_EQ(FingerprintHash("guid", ""), "");
}

TEST(FingerprintHash, KnownDigest) {
  // printf 'halvern-fp-v1|mac|00:11:22:33:44:55' | sha256sum | cut -c1-32
  EXPECT_EQ(FingerprintHash("mac", "00:11:22:33:44:55"), "a318a32a7bccb0ce77f09eb4a8681020");
}

TEST(Fingerprint, AdapterFilters) {
  FakeSystem sys;
  // The locally administered flag is bit 0x02 of the first byte: 0x02 has it set and is dropped,
  // while 0xa4 (binary 10100100) has it clear and is kept.
  sys.adapters = {
      mac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),        // kept
      mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}),        // locally administered
      mac({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true),  // loopback
      mac({0x00, 0x11, 0x22, 0x33, 0x44}),              // 5 bytes
      mac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}),
      mac({0xa4, 0xbb, 0x6d, 0x01, 0x02, 0x03}),  // kept
      mac({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}),  // duplicates are kept
  };
  auto fp = GetFingerprint(sys, "");
  std::vector<std::string> want = {FingerprintHash("mac", "00:11:22:33:44:55"),
                                   FingerprintHash("mac", "a4:bb:6d:01:02:03"),
                                   FingerprintHash("mac", "00:11:22:33:44:55")};
  // The result is ordered by hash, not by adapter, so the expected list has to be sorted the same
  // way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fp.macs, want);
}

TEST(Fingerprint, NineAdaptersKeepEightSmallest) {
  FakeSystem sys;
  for (uint8_t i = 0; i < 9; i++) sys.adapters.push_back(mac({0x00, 0x10, 0x20, 0x30, 0x40, i}));
  auto fp = GetFingerprint(sys, "");
  ASSERT_EQ(fp.macs.size(), 8u);
  EXPECT_TRUE(std::is_sorted(fp.macs.begin(), fp.macs.end()));
  // Removing the adapter whose hash sorts last changes nothing.
  std::vector<std::string> all;
  for (const auto& a : sys.adapters) {
    char buf[32];
    // Must match the text form that is hashed: lower-case pairs of hex digits joined by colons.
    snprintf(buf, sizeof buf, "00:10:20:30:40:%02x", a.hwAddr[5]);
    all.push_back(FingerprintHash("mac", buf));
  }
  // all has the same order as sys.adapters, so the position of the largest hash is also the index
  // of the adapter to erase.
  auto last = std::max_element(all.begin(), all.end()) - all.begin();
  sys.adapters.erase(sys.adapters.begin() + last);
  EXPECT_EQ(GetFingerprint(sys, "").macs, fp.macs);
}

TEST(Fingerprint, JsonAndHeaderForms) {
  FakeSystem sys;
  sys.guid = "G";
  auto fp = GetFingerprint(sys, "");
  // Compared as text, so the order of the keys counts as well. "G" is lower-cased before hashing,
  // a missing volume gives an empty string, and having no adapters gives null rather than an empty
  // array.
  EXPECT_EQ(fp.ToJson().dump(), "{\"g\":\"" + FingerprintHash("guid", "g") + "\",\"v\":\"\",\"m\":null,\"h\":\"desk-1\"}");
  std::string hdr = fp.HeaderValue();
  // The header uses the URL alphabet without padding, so none of these three characters may occur.
  EXPECT_EQ(hdr.find_first_of("=+/"), std::string::npos);
  auto decoded = Base64UrlDecode(hdr);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(AsText(*decoded)), fp.ToJson().dump());
}

TEST(Fingerprint, OverrideReplacesIdentifiers) {
  FakeSystem sys;
  sys.guid = "real";
  sys.adapters = {mac({0x00, 1, 2, 3, 4, 5})};
  auto fp = GetFingerprint(sys, "test-machine");
  // The same override is hashed once per kind, so the three values still differ; the adapter list
  // shrinks to one entry and the hostname stays real.
  EXPECT_EQ(fp.guid, FingerprintHash("guid", "test-machine"));
  EXPECT_EQ(fp.volume, FingerprintHash("vol", "test-machine"));
  EXPECT_EQ(fp.macs, std::vector<std::string>{FingerprintHash("mac", "test-machine")});
  EXPECT_EQ(fp.hostname, "desk-1");
  // Without an override the real identifiers are used.
  EXPECT_EQ(GetFingerprint(sys, "").guid, FingerprintHash("guid", "real"));
}

}  // namespace
}  // namespace corvane
