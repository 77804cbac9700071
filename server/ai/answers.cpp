/*
 * Turns backend JSON and model text into checked records in two layers: ParseCompletion reads the
 * API's envelope, and the parsers for each kind then read the model's text through
 * JsonInModelText. ParseTranslation and ParseScam give nullopt on a wrong shape, while
 * ParseCopilot and ParseSelfhelp fall back to showing the text itself. ActionFromToolCall takes
 * the envelope's tool calls and copies over the inputs it knows, after checking them. Text meant
 * for display passes through CleanText with a byte limit.
 */
#include "server/ai/answers.h"

#include <algorithm>
#include <cmath>

#include "core/json_limits.h"
#include "core/strings.h"

namespace corvane::rendezvous::ai {

using nlohmann::json;

namespace {

// PeekJson vets the text before a tree is built from it. A text it turns down gives the same
// discarded value as a syntax error, because parse runs with exceptions off, so callers need no
// try block and treat both alike.
json parseLimited(std::string_view text) {
  auto peek = PeekJson(JsonBytes(text));
  if (!peek.ok) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

// A member of the wrong type counts as missing, so callers cannot tell the two apart.
std::string stringOr(const json& o, const char* name, std::string fallback = "") {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid there.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the length: 0xE2 >> 4 is 14, so three bytes. A stray
  // continuation byte such as 0x80 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  return n;
}

}  // namespace

// Appends whole sequences only, so the cut cannot split a character. The limit counts output
// bytes, and an invalid input byte costs three of them. With maxBytes 4, "abc" followed by a
// two-byte character gives "abc", since 3 + 2 is over 4.
std::string CleanText(std::string_view s, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(s.size(), maxBytes));
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    std::string_view piece;
    if (n == 0) {
      piece = "\xEF\xBF\xBD";
      // Moves on by one byte only, so decoding resumes at the very next byte and a broken sequence
      // can yield several replacement marks.
      n = 1;
    } else {
      piece = s.substr(i, n);
      auto c = static_cast<unsigned char>(s[i]);
      if (n == 1 && ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)) piece = {};
    }
    if (out.size() + piece.size() > maxBytes) break;
    out.append(piece);
    i += n;
  }
  return out;
}

// Reads the first choice and ignores further ones. Wrong shapes are kDataLoss errors, but a
// refusal is a successful result with refused set, which the caller has to test before using the
// reply.
Result<ModelReply> ParseCompletion(std::string_view body) {
  json doc = parseLimited(body);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrCode::kDataLoss, "backend answer is not a JSON object");
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return Error(ErrCode::kDataLoss, "backend answer without choices");
  }
  const json& choice = (*choices)[0];
  auto msg = choice.find("message");
  if (msg == choice.end() || !msg->is_object()) return Error(ErrCode::kDataLoss, "backend answer without a message");
  ModelReply r;
  if (auto c = msg->find("content"); c != msg->end() && !c->is_null()) {
    if (c->is_string()) {
      r.content = c->get<std::string>();
    } else if (c->is_array()) {
      // Some servers answer with content parts.
      for (const auto& p : *c) {
        if (p.is_object() && p.value("type", "") == "text" && p.contains("text") && p["text"].is_string()) {
          r.content += p["text"].get<std::string>();
        }
      }
    } else {
      return Error(ErrCode::kDataLoss, "backend message content is neither text nor parts");
    }
  }
  // A refusal member that is null or "" is an ordinary answer; only a non-empty text counts.
  if (auto ref = msg->find("refusal"); ref != msg->end() && ref->is_string() && !ref->get<std::string>().empty()) {
    r.refused = true;
  }
  // The null default makes a missing finish_reason fail is_string(), so the [] that follows is not
  // reached for an absent key, which a const object does not allow.
  if (choice.value("finish_reason", json()).is_string() && choice["finish_reason"] == "content_filter") r.refused = true;
  if (auto tc = msg->find("tool_calls"); tc != msg->end() && !tc->is_null()) {
    if (!tc->is_array()) return Error(ErrCode::kDataLoss, "backend tool_calls is not a list");
    for (const auto& call : *tc) {
      if (!call.is_object()) return Error(ErrCode::kDataLoss, "backend tool call is not an object");
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object() || !fn->contains("name") || !(*fn)["name"].is_string()) {
        return Error(ErrCode::kDataLoss, "backend tool call without a function name");
      }
      ToolCall t;
      // A missing id is let through as "" here; ActionFromToolCall rejects it later.
      t.id = stringOr(call, "id");
      t.name = (*fn)["name"].get<std::string>();
      auto args = fn->find("arguments");
      if (args == fn->end() || args->is_null()) {
        t.arguments = "{}";
      } else if (args->is_string()) {
        t.arguments = args->get<std::string>();
      } else if (args->is_object()) {
        // Turned back into text so that ToolCall::arguments has one form, which ActionFromToolCall
        // parses again.
        t.arguments = args->dump();
      } else {
        return Error(ErrCode::kDataLoss, "backend tool call arguments are neither text nor an object");
      }
      r.toolCalls.push_back(std::move(t));
    }
  }
  if (r.content.empty() && r.toolCalls.empty() && !r.refused) return Error(ErrCode::kDataLoss, "backend answer is empty");
  return r;
}

// Passes 429 on as busy, turns 408 and 504 into 504 and leaves the rest at 502, apart from policy
// refusals, which become 422. detail holds the status alone, so none of the backend's own text
// ends up in it.
AiFailure FailureForBackendStatus(int status, std::string_view body) {
  AiFailure f;
  f.detail = "backend status " + std::to_string(status);
  if (status == 429) {
    f.status = 429;
    f.code = kBusy;
    return f;
  }
  if (status == 400 || status == 403) {
    // Content policies refuse with 400 (or 403) and an error code naming the policy.
    json doc = parseLimited(body);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
      // Code and type are joined so that one search covers both. A 400 with the code
      // "content_filter" becomes 422; one that names none of the three words falls through to 502.
      std::string what = ToLower(stringOr(doc["error"], "code") + " " + stringOr(doc["error"], "type"));
      if (what.find("content") != std::string::npos || what.find("policy") != std::string::npos ||
          what.find("safety") != std::string::npos) {
        f.status = 422;
        f.code = kRefused;
        return f;
      }
    }
  }
  f.status = status == 408 || status == 504 ? 504 : 502;
  f.code = kFailed;
  return f;
}

// Tries the readings from strictest to loosest and returns the first that parses. The value can be
// an array where an object is wanted, so callers check its kind themselves.
std::optional<json> JsonInModelText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  auto tryParse = [](std::string_view s) -> std::optional<json> {
    json j = parseLimited(s);
    if (j.is_discarded()) return std::nullopt;
    return j;
  };
  if (auto j = tryParse(t)) return j;
  if (auto fence = t.find("```"); fence != std::string_view::npos) {
    // Skips the rest of the fence's own line, which may hold a language tag such as "json".
    auto start = t.find('\n', fence);
    auto end = start == std::string_view::npos ? std::string_view::npos : t.find("```", start);
    if (end != std::string_view::npos) {
      if (auto j = tryParse(t.substr(start + 1, end - start - 1))) return j;
    }
  }
  // For the text 'Sure: {"a":1} ok' first is 6 and last is 12, so the seven characters between and
  // including the braces are parsed. A further closing brace in the prose behind it makes the cut
  // too long, and the parse fails.
  auto first = t.find_first_of("{[");
  if (first == std::string_view::npos) return std::nullopt;
  char close = t[first] == '{' ? '}' : ']';
  auto last = t.rfind(close);
  if (last == std::string_view::npos || last < first) return std::nullopt;
  return tryParse(t.substr(first, last - first + 1));
}

std::optional<std::vector<std::string>> ParseTranslation(std::string_view text, size_t count) {
  auto j = JsonInModelText(text);
  if (!j) return std::nullopt;
  // Points at j or at a member inside it, so j has to stay alive and unchanged while list is used.
  const json* list = &*j;
  if (j->is_object()) {
    auto it = j->find("texts");
    if (it == j->end()) return std::nullopt;
    list = &*it;
  }
  // With a text too few or too many, translations would land on the wrong originals, so the whole
  // answer is dropped rather than used in part.
  if (!list->is_array() || list->size() != count) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *list) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(CleanText(v.get<std::string>(), 16 * 1024));
  }
  return out;
}

std::optional<ScamVerdict> ParseScam(std::string_view text) {
  auto j = JsonInModelText(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto risk = j->find("risk");
  if (risk == j->end() || !risk->is_string()) return std::nullopt;
  std::string r = ToLower(TrimSpace(risk->get<std::string>()));
  if (r != "low" && r != "medium" && r != "high") return std::nullopt;
  ScamVerdict v;
  v.risk = r;
  v.reason = CleanText(TrimSpace(stringOr(*j, "reason")), 300);
  return v;
}

CopilotAnswer ParseCopilot(std::string_view text) {
  CopilotAnswer a;
  auto j = JsonInModelText(text);
  if (j && j->is_object() && j->contains("answer") && (*j)["answer"].is_string()) {
    a.answer = CleanText((*j)["answer"].get<std::string>(), 64 * 1024);
    if (auto s = j->find("sources"); s != j->end() && s->is_array()) {
      for (const auto& v : *s) {
        // Entries that are not texts are skipped without using up one of the ten places.
        if (v.is_string() && a.sources.size() < 10) a.sources.push_back(CleanText(v.get<std::string>(), 500));
      }
    }
    return a;
  }
  // Also reached when the model sent JSON without a text "answer"; the JSON is then shown as it
  // stands.
  a.answer = CleanText(TrimSpace(text), 64 * 1024);
  return a;
}

SelfhelpAnswer ParseSelfhelp(std::string_view text, bool hadCases) {
  SelfhelpAnswer a;
  auto j = JsonInModelText(text);
  if (j && j->is_object() && j->contains("answer") && (*j)["answer"].is_string()) {
    a.answer = CleanText((*j)["answer"].get<std::string>(), 64 * 1024);
    auto fh = j->find("from_history");
    // The end() test has to come before fh is read. A from_history that is not a boolean counts as
    // false.
    a.fromHistory = hadCases && fh != j->end() && fh->is_boolean() && fh->get<bool>();
    return a;
  }
  a.answer = CleanText(TrimSpace(text), 64 * 1024);
  return a;
}

// knownAction accepts exactly these names. A new action is added here, and if it has inputs it
// cannot do without, also to the checks at the end of ActionFromToolCall.
const std::vector<std::string>& AgentActionNames() {
  static const std::vector<std::string> names = {
      "left_click",  "right_click",     "middle_click", "double_click",     "triple_click",
      "mouse_move",  "left_mouse_down", "left_mouse_up", "left_click_drag", "scroll",
      "type",        "key",             "hold_key",     "wait",             "cursor_position",
      "screenshot",  "zoom"};
  return names;
}

namespace {

bool knownAction(const std::string& n) {
  const auto& all = AgentActionNames();
  return std::find(all.begin(), all.end(), n) != all.end();
}

// A point [x, y] inside the picture, rounded to whole pixels.
Result<json> point(const json& v, const char* what, int w, int h) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) {
    return InvalidArgument(std::string(what) + " is not [x, y]");
  }
  double x = v[0].get<double>(), y = v[1].get<double>();
  // Tested before rounding, with both edges counted as inside. For a width of 800, 799.6 passes
  // and becomes 800, while 800.2 and -0.2 are refused.
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x > w || y > h) {
    return InvalidArgument(std::string(what) + " lies outside the picture");
  }
  return json::array({static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))});
}

Result<double> numberIn(const json& v, const char* what, double lo, double hi) {
  if (!v.is_number()) return InvalidArgument(std::string(what) + " is not a number");
  double d = v.get<double>();
  if (!std::isfinite(d) || d < lo || d > hi) return InvalidArgument(std::string(what) + " is out of range");
  return d;
}

}  // namespace

// Builds the input from nothing instead of editing the model's object. A known member with a bad
// value fails the whole call even if the chosen action has no use for it, such as a "repeat" of 0
// on a screenshot.
Result<AgentAction> ActionFromToolCall(const ToolCall& call, int w, int h) {
  // Empty arguments count as {}, so a call named after an action without inputs still works.
  json args = parseLimited(call.arguments.empty() ? std::string_view("{}") : std::string_view(call.arguments));
  if (args.is_discarded() || !args.is_object()) return InvalidArgument("tool arguments are not a JSON object");
  AgentAction a;
  a.id = call.id;
  if (call.name == "computer") {
    a.name = stringOr(args, "action");
  } else {
    a.name = call.name;
  }
  // The name is the model's own text, so it is cleaned and cut before it goes into the message.
  if (!knownAction(a.name)) return InvalidArgument("unknown action \"" + CleanText(a.name, 64) + "\"");
  if (a.id.empty() || a.id.size() > 128) return InvalidArgument("tool call without a usable id");

  json& in = a.input;
  for (auto& [key, v] : args.items()) {
    if (key == "action") continue;
    if (key == "coordinate" || key == "start_coordinate") {
      ASSIGN_OR_RETURN(in[key], point(v, key.c_str(), w, h));
    } else if (key == "text") {
      if (!v.is_string()) return InvalidArgument("text is not a text");
      if (v.get<std::string>().size() > 10000) return InvalidArgument("text is too long");
      in[key] = CleanText(v.get<std::string>(), 10000);
    } else if (key == "repeat") {
      ASSIGN_OR_RETURN(double n, numberIn(v, "repeat", 1, 100));
      // Cuts off the fraction, so 2.9 becomes 2. The range check before it keeps the cast within
      // an int.
      in[key] = static_cast<int>(n);
    } else if (key == "duration") {
      ASSIGN_OR_RETURN(double n, numberIn(v, "duration", 0, 30));
      in[key] = n;
    } else if (key == "scroll_direction") {
      std::string d = v.is_string() ? v.get<std::string>() : "";
      if (d != "up" && d != "down" && d != "left" && d != "right") return InvalidArgument("bad scroll_direction");
      in[key] = d;
    } else if (key == "scroll_amount") {
      ASSIGN_OR_RETURN(double n, numberIn(v, "scroll_amount", 0, 30));
      in[key] = static_cast<int>(n);
    } else if (key == "region") {
      if (!v.is_array() || v.size() != 4) return InvalidArgument("region is not [left, top, right, bottom]");
      json r = json::array();
      for (int i = 0; i < 4; i++) {
        // Even indexes are left and right, bounded by w; odd ones are top and bottom, bounded by
        // h.
        ASSIGN_OR_RETURN(double n, numberIn(v[i], "region", 0, i % 2 == 0 ? w : h));
        r.push_back(static_cast<int>(std::lround(n)));
      }
      // Compared after rounding: a region from x 10.1 to 10.4 has both sides at 10 and counts as
      // empty.
      if (r[2].get<int>() <= r[0].get<int>() || r[3].get<int>() <= r[1].get<int>()) return InvalidArgument("empty region");
      in[key] = r;
    }
    // Members no action uses are left out.
  }
  // Inputs an action cannot do without.
  const std::string& n = a.name;
  if ((n == "mouse_move" || n == "left_click_drag") && !in.contains("coordinate")) {
    return InvalidArgument(n + " without coordinate");
  }
  if (n == "left_click_drag" && !in.contains("start_coordinate")) return InvalidArgument("left_click_drag without start_coordinate");
  // Looks at the cleaned text, so one made up only of removed control characters is refused as
  // well.
  if ((n == "type" || n == "key" || n == "hold_key") && (!in.contains("text") || in["text"].get<std::string>().empty())) {
    return InvalidArgument(n + " without text");
  }
  if (n == "scroll" && !in.contains("scroll_direction")) return InvalidArgument("scroll without scroll_direction");
  return a;
}

}  // namespace corvane::rendezvous::ai
