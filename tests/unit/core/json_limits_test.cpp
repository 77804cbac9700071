// Bounded JSON reading: the type is found without a document, and size and depth are refused first.
#include "core/json_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

// Puts all openers before all closers, so depth 2 gives "[[]]". Openers such as {"a": leave the
// innermost object without a value, which makes that text malformed as well as deep.
std::string nested(int depth, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (int i = 0; i < depth; i++) s += open;
  for (int i = 0; i < depth; i++) s += close;
  return s;
}

// An object whose "x" member is nested arrays, total depth `depth` counting the object itself.
std::string objectOfDepth(int depth) { return R"({"t":"m","x":)" + nested(depth - 1) + "}"; }

TEST(PeekJson, FindsTheTopLevelTypeAndDepth) {
  struct Case {
    const char* name;
    std::string text;
    bool ok, object;
    std::string type;
  };
  // Only a "t" directly in the top-level object counts. The last one decides, so a later "t" that
  // is not a string clears an earlier type. Depth 32 passes and 33 fails.
  const std::vector<Case> cases = {
      {"plain", R"({"t":"ping"})", true, true, "ping"},
      {"type late", R"({"a":[1,{"t":"inner"}],"t":"ack","seq":3})", true, true, "ack"},
      {"nested t only", R"({"a":{"t":"inner"}})", true, true, ""},
      {"last t wins", R"({"t":"chat","t":"clip"})", true, true, "clip"},
      {"t not a string", R"({"t":5})", true, true, ""},
      {"later t not a string", R"({"t":"clip","t":[1]})", true, true, ""},
      {"key t in an array's object", R"([{"t":"x"}])", true, false, ""},
      {"array", "[1,2]", true, false, ""},
      {"scalar", "7", true, false, ""},
      {"malformed", R"({"t":"ping")", false, false, ""},
      {"trailing garbage", R"({"t":"ping"} x)", false, false, ""},
      {"empty", "", false, false, ""},
      {"depth 32", objectOfDepth(32), true, true, "m"},
      {"depth 33", objectOfDepth(33), false, false, ""},
      {"deep objects", nested(10000, R"({"a":)", "}"), false, false, ""},
  };
  for (const auto& c : cases) {
    JsonPeek p = PeekJson(JsonBytes(c.text));
    EXPECT_EQ(p.ok, c.ok) << c.name;
    // The object flag is compared only for readable text.
    if (c.ok) EXPECT_EQ(p.object, c.object) << c.name;
    // Compared on failure too: a refused text must report no type, even when "ping" was read
    // before the error.
    EXPECT_EQ(p.type, c.type) << c.name;
    // The expected flag comes from the case name: a failing case whose name starts with "de" must
    // be refused for depth. Keep to this when adding or renaming cases.
    EXPECT_EQ(p.tooDeep, std::string(c.name).starts_with("de") && !c.ok) << c.name;
  }
}

TEST(ParseBoundedJson, SizeLimitFollowsTheMessageType) {
  auto padded = [](const std::string& type, size_t total) {
    std::string head = R"({"t":")" + type + R"(","text":")";
    // The 2 stands for the closing quote and brace. For "chat" the head is 20 characters, so a
    // total of 100 gets 78 fill characters. A total below head plus 2 would wrap around, since the
    // sizes are unsigned.
    std::string s = head + std::string(total - head.size() - 2, 'a') + "\"}";
    EXPECT_EQ(s.size(), total);
    return s;
  };
  struct Case {
    const char* name;
    std::string type;
    size_t size;
    bool accepted;
  };
  // Sizes are inclusive: the limit itself passes and one byte more fails. A type without a limit
  // of its own, such as "zz", gets the control limit.
  const std::vector<Case> cases = {
      {"control at the limit", "chat", kControlJsonLimit, true},
      {"control one over", "chat", kControlJsonLimit + 1, false},
      {"unknown type one over", "zz", kControlJsonLimit + 1, false},
      {"clip well over the control limit", "clip", 4 * 1024 * 1024, true},
      {"clip one over its own limit", "clip", kClipJsonLimit + 1, false},
      {"listing over the control limit", "ls_r", 1024 * 1024, true},
      {"file record one over its limit", "fx", kFileJsonLimit + 1, false},
  };
  for (const auto& c : cases) {
    std::string text = padded(c.type, c.size);
    std::string why;
    // The limit is passed as a function of the message type, so the type must be known before the
    // size can be judged.
    auto j = ParseBoundedJson(JsonBytes(text), SessionJsonLimit, &why);
    EXPECT_EQ(!j.is_discarded(), c.accepted) << c.name << ": " << why;
    if (c.accepted) EXPECT_EQ(j["t"], c.type) << c.name;
    // The reason separates a size refusal from a parse failure, which is also returned as a
    // discarded value.
    if (!c.accepted) EXPECT_EQ(why, "message too large") << c.name;
  }
  // The control-only reader gives no type more room.
  std::string clip = padded("clip", kControlJsonLimit + 1);
  // The same "clip" text that the session limits would admit is refused here, one byte over the
  // control limit.
  EXPECT_TRUE(ParseBoundedJson(JsonBytes(clip), ControlJsonLimit).is_discarded());
}

TEST(ParseBoundedJson, RefusesNonObjectsDeepNestingAndMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    std::string why;
  };
  // A well-formed array is still refused because messages must be objects. The 8 MiB case is
  // 4,194,304 openers and as many closers, and it is reported as nesting, not as size.
  const std::vector<Case> cases = {
      {"array", "[1]", "not a JSON object"},
      {"too deep", objectOfDepth(33), "malformed or too deeply nested JSON"},
      {"8 MiB of nesting", nested(4 * 1024 * 1024), "malformed or too deeply nested JSON"},
      {"malformed", "{", "malformed or too deeply nested JSON"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_TRUE(ParseBoundedJson(JsonBytes(c.text), SessionJsonLimit, &why).is_discarded()) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  // One object holding 31 nested arrays, the deepest text accepted; one more level is refused
  // above.
  auto ok = ParseBoundedOrderedJson(JsonBytes(objectOfDepth(32)), SessionJsonLimit);
  ASSERT_FALSE(ok.is_discarded());
  EXPECT_EQ(ok.begin().key(), "t") << "member order kept";
}

}  // namespace
}  // namespace corvane
