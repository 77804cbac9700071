/*
 * Runs HostTokens against real files in a throwaway folder, then in memory with a fixed key. The
 * file tests follow one secret through its life: it is created on first load, read back by a later
 * load, and refused or tightened when the file is not as expected. Whether two objects hold the
 * same secret is judged from outside, by making a token with one and checking it with the other.
 * The shared secret has stricter rules: it is only read, never created or repaired.
 */
#include "server/host_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane::rendezvous {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root_. The data folder dir_ is only named, not created, so LoadOrCreate
// has to cope with a missing folder unless the test makes it first.
class HostTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rdv-token-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, dir_;
};

TEST_F(HostTokenTest, CreatesAPrivateSecretAndReusesItAfterARestart) {
  auto first = HostTokens::LoadOrCreate(dir_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // Only the group and other bits are masked here, so the owner's bits may be anything; the secret
  // itself must be exactly 0600.
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::string token = first->Make("123456789", "fp-a");
  auto second = HostTokens::LoadOrCreate(dir_);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_TRUE(second->Valid("123456789", "fp-a", token));
}

TEST_F(HostTokenTest, AnotherSecretRejectsTheToken) {
  auto a = HostTokens::LoadOrCreate(dir_);
  ASSERT_TRUE(a.has_value());
  // With the folder gone the next load has no secret to find and must make a new one, while a
  // keeps the old one in memory.
  fs::remove_all(dir_);
  auto b = HostTokens::LoadOrCreate(dir_);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->Valid("123456789", "fp-a", a->Make("123456789", "fp-a")));
}

TEST_F(HostTokenTest, RefusesACorruptSecretInsteadOfReplacingIt) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/secret") << "not hex at all\n";
  auto t = HostTokens::LoadOrCreate(dir_);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().text().find("secret"), std::string::npos);
  // Reading the file back shows that the failed load left it untouched; overwriting it would
  // invalidate tokens made under the earlier secret.
  std::ifstream in(dir_ + "/secret");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not hex at all");
}

TEST_F(HostTokenTest, TightensAReadableSecret) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/secret") << std::string(64, 'a') << "\n";
  // Sets the mode explicitly because the mode of a newly created file depends on the umask.
  chmod((dir_ + "/secret").c_str(), 0644);
  auto t = HostTokens::LoadOrCreate(dir_);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostTokensTest, TokenBindsCodeAndFingerprint) {
  HostTokens t(Bytes(32, 7));
  std::string tok = t.Make("123456789", "machine-a");
  EXPECT_TRUE(t.Valid("123456789", "machine-a", tok));
  EXPECT_FALSE(t.Valid("123456780", "machine-a", tok));
  EXPECT_FALSE(t.Valid("123456789", "machine-b", tok));
  EXPECT_FALSE(t.Valid("123456789", "machine-a", ""));
  std::string flipped = tok;
  // Picks a character that surely differs from the last one: 'A' becomes 'B', anything else
  // becomes 'A'.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(t.Valid("123456789", "machine-a", flipped));
  // Moving characters between code and fingerprint must not keep the token valid.
  EXPECT_FALSE(t.Valid("12345678", "9machine-a", tok));
}

TEST_F(HostTokenTest, ASharedSecretSignsAlikeOnEveryNodeAndMustBePrivate) {
  const std::string path = root_ + "/cluster-secret";
  auto write = [&](const std::string& text, mode_t mode) {
    // Removing the file first means each case starts from a new one, with no mode left over from
    // the previous case.
    fs::remove(path);
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  write(std::string(64, 'a') + "\n", 0600);
  auto nodeA = HostTokens::LoadShared(path);
  auto nodeB = HostTokens::LoadShared(path);
  ASSERT_TRUE(nodeA.has_value()) << nodeA.error().text();
  ASSERT_TRUE(nodeB.has_value());
  EXPECT_TRUE(nodeB->Valid("123456789", "fp-a", nodeA->Make("123456789", "fp-a")));

  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* error;
  };
  // Each row breaks one rule only. The first has valid text but mode 0644, which LoadOrCreate
  // would tighten and LoadShared refuses; 62 digits are two short of 64, and 'z' has the right
  // length but is not hex.
  const Case cases[] = {
      {"readable by others", std::string(64, 'a'), 0644, "readable by group or others"},
      {"too short", std::string(62, 'a'), 0600, "64 hex digits"},
      {"not hex", std::string(64, 'z'), 0600, "64 hex digits"},
  };
  for (const auto& c : cases) {
    write(c.text, c.mode);
    auto t = HostTokens::LoadShared(path);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_NE(t.error().text().find(c.error), std::string::npos) << c.name << ": " << t.error().text();
  }
  // A missing file is never made up: every node must be given the same one.
  fs::remove(path);
  EXPECT_FALSE(HostTokens::LoadShared(path).has_value());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace corvane::rendezvous
