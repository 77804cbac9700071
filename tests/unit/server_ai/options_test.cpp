#include "server/ai/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/options.h"

namespace corvane::rendezvous::ai {
namespace {

TEST(AiOptionsTest, FlagsParseThroughTheServerOptions) {
  // A value may follow its flag as the next argument or after an equals sign.
  auto o = ParseOptions({"--ai-url", "http://127.0.0.1:8080/v1/", "--ai-model=m1", "--ai-timeout-s", "5",
                         "--ai-quota-computer", "0", "--ai-agent-steps", "3"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  // The final slash is still there: this stage keeps the URL as typed, and ResolveAiOptions
  // removes slashes later.
  EXPECT_EQ(o->ai.baseUrl, "http://127.0.0.1:8080/v1/");
  EXPECT_EQ(o->ai.model, "m1");
  EXPECT_EQ(o->ai.timeout, std::chrono::seconds(5));
  // Zero is a valid quota, while a timeout of zero is refused below.
  EXPECT_EQ(o->ai.perComputerPerDay, 0);
  EXPECT_EQ(o->ai.agentSteps, 3);
  // Each row begins with the flag at fault, and the message has to name it. The last one lacks its
  // value.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--ai-colour", "x"}, {"--ai-timeout-s", "0"}, {"--ai-timeout-s", "ten"}, {"--ai-model", ""}, {"--ai-url"}}) {
    auto r = ParseOptions(bad);
    EXPECT_FALSE(r.has_value()) << bad[0];
    if (!r.has_value()) {
      EXPECT_NE(r.error().text().find(bad[0]), std::string::npos) << r.error().text();
    }
  }
  EXPECT_NE(HelpText().find("--ai-key-file"), std::string::npos);
}

class AiEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables set in the shell that runs the tests would otherwise change the results.
    for (const char* n : {"CORVANE_AI_URL", "CORVANE_AI_MODEL", "CORVANE_AI_KEY_FILE", "CORVANE_AI_KEY"}) unsetenv(n);
    // The process id keeps runs at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("ai-env-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (const char* n : {"CORVANE_AI_URL", "CORVANE_AI_MODEL", "CORVANE_AI_KEY_FILE", "CORVANE_AI_KEY"}) unsetenv(n);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(AiEnvTest, EnvironmentFillsWhatFlagsLeaveOpenAndTheKeyFileWins) {
  setenv("CORVANE_AI_URL", "https://ai.example.org/v1///", 1);
  setenv("CORVANE_AI_MODEL", "env-model", 1);
  setenv("CORVANE_AI_KEY", "env-key", 1);
  AiOptions o;
  ASSERT_TRUE(ResolveAiOptions(o).has_value());
  EXPECT_EQ(o.baseUrl, "https://ai.example.org/v1");
  EXPECT_EQ(o.model, "env-model");
  EXPECT_EQ(o.apiKey, "env-key");
  EXPECT_TRUE(o.Configured());

  // The stream is a temporary, so the file is closed and written out by the end of this statement.
  // CORVANE_AI_KEY is still set, which shows that the file wins; the spaces and the newline around
  // the key are trimmed.
  std::ofstream(dir_ / "key") << "  file-key\n";
  AiOptions f;
  f.baseUrl = "http://flag/v1";
  f.model = "flag-model";
  f.keyFile = (dir_ / "key").string();
  ASSERT_TRUE(ResolveAiOptions(f).has_value());
  EXPECT_EQ(f.baseUrl, "http://flag/v1");
  EXPECT_EQ(f.model, "flag-model");
  EXPECT_EQ(f.apiKey, "file-key");
}

TEST_F(AiEnvTest, BadSettingsAreErrorsThatNeverShowTheKey) {
  AiOptions url;
  url.baseUrl = "ftp://x";
  EXPECT_FALSE(ResolveAiOptions(url).has_value());

  AiOptions missing;
  missing.keyFile = (dir_ / "absent").string();
  auto r = ResolveAiOptions(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("absent"), std::string::npos);

  // Only a newline: after trimming no key is left, and that is an error, not a setting without a
  // key.
  std::ofstream(dir_ / "empty") << "\n";
  AiOptions empty;
  empty.keyFile = (dir_ / "empty").string();
  EXPECT_FALSE(ResolveAiOptions(empty).has_value());

  // A line break can't be part of a header value. The message must report the problem without
  // quoting any of the key.
  setenv("CORVANE_AI_KEY", "secret with\nnewline", 1);
  AiOptions spaced;
  auto s = ResolveAiOptions(spaced);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text().find("secret"), std::string::npos);
}

// The address is logged and appears in error texts: a key written into it is taken out.
TEST_F(AiEnvTest, AKeyInTheAddressLeavesTheAddress) {
  const struct {
    const char* what;
    std::string url;
    std::string envKey;
    std::string wantUrl, wantKey;
  } cases[] = {
      {"user and key", "http://user:s3cr%2Fet@127.0.0.1:8080/v1", "", "http://127.0.0.1:8080/v1", "s3cr/et"},
      {"key alone", "https://sk-abc@ai.example.org/v1/", "", "https://ai.example.org/v1", "sk-abc"},
      {"no path", "http://u:k@[::1]:9", "", "http://[::1]:9", "k"},
      {"a key given otherwise wins", "http://u:urlkey@host/v1", "env-key", "http://host/v1", "env-key"},
      {"an @ in the path is no user part", "http://host/v1/@x", "", "http://host/v1/@x", ""},
      {"no user part", "http://host:1/v1", "", "http://host:1/v1", ""},
  };
  for (const auto& c : cases) {
    if (c.envKey.empty()) {
      unsetenv("CORVANE_AI_KEY");
    } else {
      setenv("CORVANE_AI_KEY", c.envKey.c_str(), 1);
    }
    AiOptions o;
    o.baseUrl = c.url;
    ASSERT_TRUE(ResolveAiOptions(o).has_value()) << c.what;
    EXPECT_EQ(o.baseUrl, c.wantUrl) << c.what;
    EXPECT_EQ(o.apiKey, c.wantKey) << c.what;
  }
  // From the environment too.
  unsetenv("CORVANE_AI_KEY");
  setenv("CORVANE_AI_URL", "http://me:envurlkey@host/v1", 1);
  AiOptions e;
  ASSERT_TRUE(ResolveAiOptions(e).has_value());
  EXPECT_EQ(e.baseUrl, "http://host/v1");
  EXPECT_EQ(e.apiKey, "envurlkey");
}

TEST_F(AiEnvTest, NoUrlMeansOff) {
  AiOptions o;
  ASSERT_TRUE(ResolveAiOptions(o).has_value());
  EXPECT_FALSE(o.Configured());
}

}  // namespace
}  // namespace corvane::rendezvous::ai
