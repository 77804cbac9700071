/*
 * Reads outside JSON in two passes: a SAX scan that finds the depth, the top-level kind and the
 * "t" type, then a DOM parse only if the text passes the limits. The type must come from the scan
 * because the size limit depends on it. Failures are reported through return values, with parser
 * exceptions turned off.
 */
#include "core/json_limits.h"

#include <algorithm>

namespace corvane {
namespace {

// Follows the structure only: nothing is stored but the current depth and the top-level "t".
class PeekSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PeekSax(int maxDepth) : maxDepth_(maxDepth) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    // Copy before scalar() clears the flag. A "t" holding a number or a nested value leaves the
    // type empty.
    if (expectType_) peek.type = s;
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) peek.object = true;
    return open();
  }
  bool key(string_t& k) override {
    // Depth 1 means directly inside the top-level object: in {"a":{"t":"x"},"t":"clip"} the inner
    // key is at depth 2, so the type is clip.
    expectType_ = depth_ == 1 && peek.object && k == "t";
    if (expectType_) peek.type.clear();  // a later "t" replaces an earlier one, as in the document
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool tooDeep = false;
  JsonPeek peek;

 private:
  bool scalar() {
    expectType_ = false;
    return true;
  }
  bool open() {
    expectType_ = false;
    // Returning false stops the parser at once: with a limit of 2, the third bracket of [[[ ends
    // the scan.
    if (++depth_ > maxDepth_) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    expectType_ = false;
    return true;
  }

  int maxDepth_;
  int depth_ = 0;
  bool expectType_ = false;
};

template <class J>
J parseBounded(std::span<const uint8_t> text, size_t (*limitFor)(std::string_view), std::string* why) {
  auto refuse = [&](const char* reason) {
    if (why) *why = reason;
    return J(nlohmann::detail::value_t::discarded);
  };
  // Caps the cost of the scan itself, before the type is known. A limitFor that returns more than
  // this cannot raise the cap.
  constexpr size_t kLargest = std::max({kControlJsonLimit, kClipJsonLimit, kFileJsonLimit});
  if (text.size() > kLargest) return refuse("message too large");
  JsonPeek p = PeekJson(text);
  if (!p.ok) return refuse("malformed or too deeply nested JSON");
  if (!p.object) return refuse("not a JSON object");
  // A missing or non-string "t" reaches limitFor as an empty string.
  if (text.size() > limitFor(p.type)) return refuse("message too large");
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return refuse("malformed JSON");
  return j;
}

}  // namespace

JsonPeek PeekJson(std::span<const uint8_t> text, int maxDepth) {
  PeekSax sax(maxDepth);
  // The final true is strict mode, so anything but whitespace after the value makes the scan fail.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  JsonPeek out = std::move(sax.peek);
  out.ok = ok && !sax.tooDeep;
  out.tooDeep = sax.tooDeep;
  // A failed scan may have seen a type already, and object may still be true, so callers check ok
  // first.
  if (!out.ok) out.type.clear();
  return out;
}

size_t SessionJsonLimit(std::string_view type) {
  if (type == "clip") return kClipJsonLimit;
  if (type == "ls_r" || type == "fx" || type == "upload" || type == "download") return kFileJsonLimit;
  // Unlisted types get the smallest limit; a new message type that can exceed 65,536 bytes needs
  // an entry above.
  return kControlJsonLimit;
}

size_t ForwardJsonLimit(std::string_view type) {
  return type == "ls_r" ? kListingJsonLimit : SessionJsonLimit(type);
}

size_t ControlJsonLimit(std::string_view) { return kControlJsonLimit; }

nlohmann::json ParseBoundedJson(std::span<const uint8_t> text, size_t (*limitFor)(std::string_view), std::string* why) {
  return parseBounded<nlohmann::json>(text, limitFor, why);
}

nlohmann::ordered_json ParseBoundedOrderedJson(std::span<const uint8_t> text, size_t (*limitFor)(std::string_view),
                                               std::string* why) {
  return parseBounded<nlohmann::ordered_json>(text, limitFor, why);
}

}  // namespace corvane
