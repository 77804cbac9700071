/*
 * Checks how ParseUiCommand turns one JSON text into a command record: which members it fills,
 * what stays at its default, and which input yields an error instead of a record.
 */
#include "ui/commands.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(UiCommand, ReadsEveryMemberOfTheRecord) {
  // The unknown nested member "extra" must not make the parse fail.
  auto c = ParseUiCommand(R"({"t":"options","sid":"s1","rid":"r1","allow":true,"lang":"th","id":"a1","action":"allow",)"
                          R"("text":"hi","requireAccept":true,"disableP2P":true,"extra":{"x":1}})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->t, "options");
  EXPECT_EQ(c->sid, "s1");
  EXPECT_EQ(c->rid, "r1");
  EXPECT_TRUE(c->allow);
  EXPECT_EQ(c->lang, "th");
  EXPECT_EQ(c->id, "a1");
  EXPECT_EQ(c->action, "allow");
  EXPECT_EQ(c->text, "hi");
  EXPECT_TRUE(c->requireAccept);
  EXPECT_TRUE(c->disableP2P);
}

TEST(UiCommand, AbsentAndNullMembersAreEmpty) {
  // Null counts as absent, and even an empty object parses, so a missing "t" is no parse error.
  for (const char* msg : {R"({"t":"answer"})", R"({"t":"answer","rid":null,"allow":null})", R"({})"}) {
    auto c = ParseUiCommand(msg);
    ASSERT_TRUE(c.has_value()) << msg;
    EXPECT_EQ(c->rid, "") << msg;
    EXPECT_FALSE(c->allow) << msg;
    EXPECT_FALSE(c->requireAccept) << msg;
  }
}

TEST(UiCommand, MalformedMessagesAreErrors) {
  // Wrongly typed members are refused, not converted: 1 is no boolean. The last case has a second
  // object after a complete one.
  const char* cases[] = {
      "",
      "quit",
      R"({"t":"quit")",
      R"(["quit"])",
      R"("quit")",
      "42",
      "null",
      R"({"t":7})",
      R"({"t":"answer","allow":"yes"})",
      R"({"t":"options","requireAccept":1})",
      R"({"t":"chat","text":["a"]})",
      R"({"t":"quit"} {"t":"quit"})",
  };
  for (const char* msg : cases) {
    EXPECT_FALSE(ParseUiCommand(msg).has_value()) << msg;
  }
}

}  // namespace
}  // namespace corvane
