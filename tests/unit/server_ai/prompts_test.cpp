/*
 * Checks the prompt texts: loading the built-in set, replacing some of them from a folder, and
 * filling in placeholders. Load with an empty path uses the built-in texts alone; with a folder, a
 * file named after a kind replaces just that kind. Get hands out the raw text, and Fill puts the
 * values in as a separate step.
 */
#include "server/ai/prompts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::rendezvous::ai {
namespace {

TEST(PromptsTest, EveryKindHasABuiltInPromptWithItsPlaceholders) {
  auto p = Prompts::Load("");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Prompts::Kinds(), (std::vector<std::string>{"copilot", "agent", "summary", "translate", "selfhelp", "scam"}));
  for (const auto& k : Prompts::Kinds()) EXPECT_GT(p->Get(k).size(), 100u) << k;
  EXPECT_NE(p->Get("translate").find("{to}"), std::string::npos);
  EXPECT_NE(p->Get("agent").find("{w} x {h}"), std::string::npos);
  for (const char* k : {"copilot", "agent", "summary", "selfhelp", "scam"}) {
    EXPECT_NE(p->Get(k).find("{lang}"), std::string::npos) << k;
  }
  // An unknown kind gives an empty text, not an error.
  EXPECT_EQ(p->Get("status"), "");
}

TEST(PromptsTest, FilesInTheFolderReplaceTheBuiltInOnes) {
  auto dir = std::filesystem::temp_directory_path() / ("prompts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "scam.txt") << "Rate it. Language {lang}.";
  std::ofstream(dir / "unrelated.txt") << "ignored";
  auto p = Prompts::Load(dir.string());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Get("scam"), "Rate it. Language {lang}.");
  EXPECT_EQ(p->overridden(), std::vector<std::string>{"scam"});
  EXPECT_NE(p->Get("copilot").find("support person"), std::string::npos);

  // A file with nothing but white space makes the whole load fail; it doesn't fall back to the
  // built-in prompt.
  std::ofstream(dir / "copilot.txt") << " \n\t";
  auto empty = Prompts::Load(dir.string());
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().text().find("copilot.txt is empty"), std::string::npos);
  EXPECT_FALSE(Prompts::Load((dir / "missing").string()).has_value());
  std::filesystem::remove_all(dir);
}

TEST(PromptsTest, FillReplacesOnlyKnownPlaceholders) {
  // Braces that don't enclose a known name are kept, so JSON examples in a prompt survive.
  EXPECT_EQ(Prompts::Fill("to {to}, in {lang}: {\"x\": {to}} {", {{"to", "de"}, {"lang", "en"}}),
            "to de, in en: {\"x\": de} {");
  // Inserted values aren't scanned again, so a value that looks like a placeholder stays as it is.
  EXPECT_EQ(Prompts::Fill("{lang}{lang}", {{"lang", "{lang}"}}), "{lang}{lang}");
  EXPECT_EQ(Prompts::Fill("", {{"a", "b"}}), "");
}

}  // namespace
}  // namespace corvane::rendezvous::ai
