/*
 * Feeds literal replies to the functions that turn model output into checked values.
 * ParseCompletion opens the backend's envelope, the parsers for single features read the text
 * found inside, and ActionFromToolCall turns a tool call into an input for the computer. Some
 * parsers refuse a wrong shape, while those for copilot and selfhelp fall back to plain text. The
 * tests share no state apart from the helper that builds the envelope.
 */
#include "server/ai/answers.h"

#include <gtest/gtest.h>

namespace corvane::rendezvous::ai {
namespace {

using nlohmann::json;

// Wraps a message in a reply with a single choice, so that a test spells out only the part it is
// about. The finish reason matters too: "content_filter" marks a refusal even when there is text.
std::string completion(const json& message, const char* finish = "stop") {
  return json{{"choices", json::array({json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})}}.dump();
}

TEST(ParseCompletionTest, TakesTextPartsAndToolCalls) {
  auto text = ParseCompletion(completion({{"role", "assistant"}, {"content", "hello"}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->content, "hello");
  EXPECT_FALSE(text->refused);

  // Content may also be a list of text parts, which are joined without a separator: "a" and "b"
  // give "ab".
  auto parts = ParseCompletion(completion({{"content", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})}}));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->content, "ab");

  // Null content is fine as long as there are tool calls. The second call has no type and gives
  // its arguments as an object instead of a string; both forms must come out as JSON text.
  auto calls = ParseCompletion(completion(
      {{"content", nullptr},
       {"tool_calls", json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "computer"}, {"arguments", "{\"action\":\"wait\"}"}}}},
                                   {{"id", "c2"}, {"function", {{"name", "screenshot"}, {"arguments", {{"x", 1}}}}}}})}}));
  ASSERT_TRUE(calls.has_value());
  ASSERT_EQ(calls->toolCalls.size(), 2u);
  EXPECT_EQ(calls->toolCalls[0].id, "c1");
  EXPECT_EQ(calls->toolCalls[0].arguments, "{\"action\":\"wait\"}");
  EXPECT_EQ(calls->toolCalls[1].name, "screenshot");
  // Compared as parsed JSON, so the spacing of the text made from the object doesn't matter.
  EXPECT_EQ(json::parse(calls->toolCalls[1].arguments), (json{{"x", 1}}));
}

TEST(ParseCompletionTest, RefusalsAreMarked) {
  // A refusal is a successful parse with a flag, not an error, so callers have to look at refused
  // before they use the content.
  auto refusal = ParseCompletion(completion({{"content", nullptr}, {"refusal", "no"}}));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(refusal->refused);
  auto filtered = ParseCompletion(completion({{"content", "partial"}}, "content_filter"));
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->refused);
}

TEST(ParseCompletionTest, WrongShapesAreErrors) {
  // Null or empty content is an error here because no tool call or refusal comes with it. The rows
  // with content "x" have usable text, so what fails them is the tool_calls value: not a list, an
  // entry without a function, or arguments that are a number. The last row is well-formed JSON,
  // but it is an array nested 200 deep.
  const std::vector<std::string> bad = {
      "",
      "<html>",
      "[]",
      "{}",
      R"({"choices": []})",
      R"({"choices": "x"})",
      R"({"choices": [{"message": "x"}]})",
      completion({{"content", 5}}),
      completion({{"content", nullptr}}),
      completion({{"content", ""}}),
      completion({{"content", "x"}, {"tool_calls", "y"}}),
      completion({{"content", "x"}, {"tool_calls", json::array({{{"id", "c"}}})}}),
      completion({{"content", "x"}, {"tool_calls", json::array({{{"function", {{"name", "f"}, {"arguments", 3}}}}})}}),
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseCompletion(b).has_value()) << b.substr(0, 80);
}

TEST(FailureForBackendStatusTest, MapsStatusesToCatalogueCodes) {
  struct Case {
    int status;
    std::string body;
    int want;
    std::string code;
  };
  // A 400 becomes 422 only when the error's code or type points to a content rule; another code,
  // or a body that isn't JSON, leaves it a 502. The backend's 401 also turns into 502, so it isn't
  // passed on as if the caller's own login had failed. 429 and 504 keep their number.
  const std::vector<Case> cases = {
      {429, "", 429, kBusy},
      {400, R"({"error":{"code":"content_policy_violation"}})", 422, kRefused},
      {400, R"({"error":{"type":"safety"}})", 422, kRefused},
      {400, R"({"error":{"code":"context_length_exceeded"}})", 502, kFailed},
      {400, "not json", 502, kFailed},
      {401, "", 502, kFailed},
      {500, "", 502, kFailed},
      {503, "", 502, kFailed},
      {504, "", 504, kFailed},
  };
  for (const auto& c : cases) {
    auto f = FailureForBackendStatus(c.status, c.body);
    EXPECT_EQ(f.status, c.want) << c.status << " " << c.body;
    EXPECT_EQ(f.code, c.code) << c.status << " " << c.body;
  }
}

TEST(JsonInModelTextTest, FindsTheValueInFencesAndProse) {
  // The value may be the whole text, stand in a code fence or have prose on both sides, and an
  // array counts as well as an object.
  EXPECT_EQ(*JsonInModelText(R"({"a":1})"), (json{{"a", 1}}));
  EXPECT_EQ(*JsonInModelText("```json\n{\"a\": 2}\n```"), (json{{"a", 2}}));
  EXPECT_EQ(*JsonInModelText("Here it is:\n{\"a\": 3}\nHope that helps."), (json{{"a", 3}}));
  EXPECT_EQ(*JsonInModelText("  [1, 2]  "), json::array({1, 2}));
  EXPECT_FALSE(JsonInModelText("no json here").has_value());
  // An opening brace alone isn't enough: what follows has to parse.
  EXPECT_FALSE(JsonInModelText("{broken").has_value());
}

TEST(ParseTranslationTest, KeepsOrderAndCount) {
  auto ok = ParseTranslation(R"({"texts": ["eins", "zwei"]})", 2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"eins", "zwei"}));
  // A bare array is taken like the object with "texts".
  auto bare = ParseTranslation(R"(["a"])", 1);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, std::vector<std::string>{"a"});
  // Each row is asked for two texts. One or three strings fail, since a translation is matched to
  // its source by position, and so does a number among the strings. Two plain lines are not split
  // into two texts.
  for (const char* bad : {R"({"texts": ["eins"]})", R"({"texts": ["eins", "zwei", "drei"]})", R"({"texts": ["eins", 2]})",
                          R"({"other": ["a", "b"]})", "eins\nzwei", R"({"texts": "eins zwei"})"}) {
    EXPECT_FALSE(ParseTranslation(bad, 2).has_value()) << bad;
  }
}

TEST(ParseScamTest, OnlyAllowedRisks) {
  struct Case {
    const char* text;
    bool ok;
    const char* risk;
    const char* reason;
  };
  // The risk is trimmed and lowercased before it is compared as a whole word, so " HIGH " passes
  // as "high" while "highish" does not. A missing reason becomes an empty string, but a missing
  // risk is an error, and the bare word high without JSON is not accepted.
  const Case cases[] = {
      {R"({"risk":"high","reason":"Asks for a TAN."})", true, "high", "Asks for a TAN."},
      {R"({"risk":" HIGH ","reason":"x"})", true, "high", "x"},
      {R"({"risk":"Medium"})", true, "medium", ""},
      {"```\n{\"risk\":\"low\",\"reason\":\"fine\"}\n```", true, "low", "fine"},
      {R"({"risk":"critical","reason":"x"})", false, "", ""},
      {R"({"risk":"highish"})", false, "", ""},
      {R"({"risk":3})", false, "", ""},
      {R"({"reason":"x"})", false, "", ""},
      {"high", false, "", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseScam(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    // A refused row has no value to look into, so the checks below must not be reached.
    if (!c.ok) continue;
    EXPECT_EQ(v->risk, c.risk) << c.text;
    EXPECT_EQ(v->reason, c.reason) << c.text;
  }
  // An overlong reason is cut, not refused: 1000 characters come back as 300.
  auto long_reason = ParseScam(json{{"risk", "high"}, {"reason", std::string(1000, 'x')}}.dump());
  ASSERT_TRUE(long_reason.has_value());
  EXPECT_EQ(long_reason->reason.size(), 300u);
}

TEST(ParseCopilotTest, JsonOrPlainText) {
  // The number among the sources is dropped and its neighbours keep their order; one bad entry
  // doesn't cost the answer.
  auto j = ParseCopilot(R"({"answer":"Do this.","sources":["A", 5, "B"]})");
  EXPECT_EQ(j.answer, "Do this.");
  EXPECT_EQ(j.sources, (std::vector<std::string>{"A", "B"}));
  // Text that isn't JSON becomes the answer itself, with the white space around it removed.
  auto plain = ParseCopilot("  Just restart it.\n");
  EXPECT_EQ(plain.answer, "Just restart it.");
  EXPECT_TRUE(plain.sources.empty());
}

TEST(ParseSelfhelpTest, FromHistoryOnlyWithCases) {
  // The second argument says whether there were cases to draw on. The model's claim counts only
  // together with it, and only as a JSON true: the string "yes" is not taken for one.
  EXPECT_TRUE(ParseSelfhelp(R"({"answer":"a","from_history":true})", true).fromHistory);
  EXPECT_FALSE(ParseSelfhelp(R"({"answer":"a","from_history":true})", false).fromHistory);
  EXPECT_FALSE(ParseSelfhelp(R"({"answer":"a","from_history":"yes"})", true).fromHistory);
  EXPECT_EQ(ParseSelfhelp("plain", true).answer, "plain");
}

TEST(ActionFromToolCallTest, ChecksActionsAndInputs) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* input;  // expected input as JSON text, when ok
  };
  // Coordinates are rounded, 10.4 to 10 and 20.6 to 21, and may lie on the far edge: 800 passes
  // and 801 fails. The tool can be named after the action itself, as in the left_click row. Fields
  // the action doesn't use are left out of the input, so the screenshot row ends with an empty
  // object. The region [50,50,10,10] is refused because it is read as two corners and the second
  // lies before the first.
  const Case cases[] = {
      {"computer", R"({"action":"left_click","coordinate":[10.4, 20.6]})", true, R"({"coordinate":[10,21]})"},
      {"computer", R"({"action":"left_click","coordinate":[0, 0],"text":"ctrl"})", true, R"({"coordinate":[0,0],"text":"ctrl"})"},
      {"left_click", R"({"coordinate":[800, 600]})", true, R"({"coordinate":[800,600]})"},
      {"computer", R"({"action":"screenshot","unused":1})", true, "{}"},
      {"computer", R"({"action":"key","text":"ctrl+shift+esc","repeat":3})", true, R"({"text":"ctrl+shift+esc","repeat":3})"},
      {"computer", R"({"action":"scroll","coordinate":[5,5],"scroll_direction":"down","scroll_amount":30})", true,
       R"({"coordinate":[5,5],"scroll_direction":"down","scroll_amount":30})"},
      {"computer", R"({"action":"zoom","region":[0,0,100,100]})", true, R"({"region":[0,0,100,100]})"},
      {"computer", R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[3,4]})", true,
       R"({"coordinate":[3,4],"start_coordinate":[1,2]})"},
      {"computer", R"({"action":"wait","duration":2.5})", true, R"({"duration":2.5})"},
      {"computer", R"({"action":"format_disk"})", false, ""},
      {"computer", R"({})", false, ""},
      {"shell", R"({"command":"rm -rf /"})", false, ""},
      {"computer", R"({"action":"left_click","coordinate":[801, 10]})", false, ""},
      {"computer", R"({"action":"left_click","coordinate":[-1, 10]})", false, ""},
      {"computer", R"({"action":"left_click","coordinate":[1]})", false, ""},
      {"computer", R"({"action":"left_click","coordinate":"10,10"})", false, ""},
      {"computer", R"({"action":"mouse_move"})", false, ""},
      {"computer", R"({"action":"type"})", false, ""},
      {"computer", R"({"action":"type","text":""})", false, ""},
      {"computer", R"({"action":"type","text":5})", false, ""},
      {"computer", R"({"action":"key","text":"a","repeat":101})", false, ""},
      {"computer", R"({"action":"scroll","scroll_direction":"sideways"})", false, ""},
      {"computer", R"({"action":"scroll"})", false, ""},
      {"computer", R"({"action":"zoom","region":[50,50,10,10]})", false, ""},
      {"computer", R"({"action":"wait","duration":31})", false, ""},
      {"computer", R"({"action":"left_click_drag","coordinate":[3,4]})", false, ""},
      {"computer", "not json", false, ""},
      {"computer", "[1]", false, ""},
  };
  for (const auto& c : cases) {
    // 800 and 600 are the screen's width and height, against which the rows' coordinates are
    // checked.
    auto a = ActionFromToolCall(ToolCall{"id1", c.name, c.args}, 800, 600);
    // The error text is asked for only when there is no value, so a row that fails against
    // expectation also shows its cause.
    ASSERT_EQ(a.has_value(), c.ok) << c.name << " " << c.args << (a.has_value() ? "" : " -> " + a.error().text());
    if (!c.ok) continue;
    EXPECT_EQ(a->id, "id1");
    EXPECT_EQ(a->input, json::parse(c.input)) << c.args;
  }
  // The action carries the id of its call, so a call with an empty id gives no action.
  EXPECT_FALSE(ActionFromToolCall(ToolCall{"", "computer", R"({"action":"wait"})"}, 800, 600).has_value());
}

TEST(CleanTextTest, DropsControlsRepairsUtf8AndCutsOnCharacters) {
  // The literal is split because b is a hex digit and would otherwise become part of the \x01
  // escape. Tab and newline stay; the other two control bytes go.
  EXPECT_EQ(CleanText("a\x01" "b\tc\nd\x7f", 100), "ab\tc\nd");
  // 0xFF can't occur in UTF-8, so it is replaced by U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(CleanText("a\xff" "b", 100), "a\xEF\xBF\xBD" "b");
  // The limit counts bytes. Each character here takes two, so the second would end at byte 4 and
  // the cut falls back to 2.
  EXPECT_EQ(CleanText("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");  // never half a character
  // C0 AF would be a slash in two bytes, which UTF-8 forbids. Each byte is replaced separately,
  // giving six bytes, still under the limit of 10.
  EXPECT_EQ(CleanText("\xC0\xAF", 10), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
}

}  // namespace
}  // namespace corvane::rendezvous::ai
