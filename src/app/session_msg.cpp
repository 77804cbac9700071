/*
 * Decodes the viewer's control messages and supplies the parts that write messages as JSON.
 * DecodeFromViewer parses the body, reads "t" and picks a struct; FromJson then visits that
 * struct's Fields, and the type of each member selects the Read overload. One failed Read rejects
 * the whole message. Writing starts with Typed, which puts "t" first. No state is kept between
 * calls.
 */
#include "app/session_msg.h"

#include "core/json_limits.h"

namespace corvane::sess {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace detail {

bool Read(const J& j, const char* k, std::string& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Read(const J& j, const char* k, bool& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool Read(const J& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;  // floats do not decode into an integer member
  // Without this test 9223372036854775808, one above INT64_MAX, would convert to a negative
  // number.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

bool Read(const J& j, const char* k, uint32_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  // The sign is tested before the conversion, since -1 read as uint64_t would become a huge
  // positive number.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) return false;
  uint64_t v = it->get<uint64_t>();
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool Read(const J& j, const char* k, std::vector<std::string>& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Collected apart and moved over only at the end, so a bad entry leaves out as it was.
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return true;
}

namespace {

// A display record's members: the program's int fields, read as 32-bit integers.
bool readInt(const J& j, const char* k, int& out) {
  // Starts from the current value because Read leaves v alone when the key is absent; the default
  // is then written back unchanged.
  int64_t v = out;
  if (!Read(j, k, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

bool Read(const J& j, const char* k, std::vector<Display>& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<Display> v;
  for (const auto& e : *it) {
    if (!e.is_object()) return false;
    Display d;
    // Absent members keep the defaults of Display, so even {} counts as a record; only a wrong
    // type or an int out of range rejects the list.
    bool ok = readInt(e, "index", d.index) && Read(e, "name", d.name) && readInt(e, "x", d.x) && readInt(e, "y", d.y) &&
              readInt(e, "w", d.w) && readInt(e, "h", d.h) && Read(e, "primary", d.primary);
    if (!ok) return false;
    v.push_back(std::move(d));
  }
  out = std::move(v);
  return true;
}

// Display records with their keys in the documented order.
void Write(OJ& j, const char* k, const std::vector<Display>& v) {
  OJ list = OJ::array();
  for (const Display& d : v) {
    OJ r;
    r["index"] = d.index;
    r["name"] = d.name;
    r["x"] = d.x;
    r["y"] = d.y;
    r["w"] = d.w;
    r["h"] = d.h;
    r["primary"] = d.primary;
    list.push_back(std::move(r));
  }
  j[k] = std::move(list);
}

OJ Typed(const char* t) {
  OJ j;
  j["t"] = t;
  return j;
}

}  // namespace detail

// In the page's order: a move has no button, a wheel turn only its deltas.
OJ ToJson(const Mouse& m) {
  // The generic writer would emit all the members in Fields order. Here "down" gives t, a, b, x, y
  // and "wheel" gives t, a, dy, dx.
  OJ j = detail::Typed(Mouse::kType);
  j["a"] = m.a;
  if (m.a == "wheel") {
    j["dy"] = m.dy;
    j["dx"] = m.dx;
    return j;
  }
  if (m.a != "move") j["b"] = m.b;
  j["x"] = m.x;
  j["y"] = m.y;
  return j;
}

OJ ToJson(const Refresh& m) {
  return detail::Typed(m.keyframe ? Refresh::kKeyframeType : Refresh::kType);
}

// Refresh lists no members, so the generic reader would lose which of its two types was sent. A
// "t" other than "keyframe" gives a plain refresh.
template <>
std::optional<Refresh> FromJson<Refresh>(const J& j) {
  std::string t;
  if (!detail::Read(j, "t", t)) return std::nullopt;
  return Refresh{t == Refresh::kKeyframeType};
}

namespace {

// Wraps a decoded T in the variant, passing a failed read on as nullopt.
template <typename T>
std::optional<FromViewer> as(const J& j) {
  auto m = FromJson<T>(j);
  if (!m) return std::nullopt;
  return FromViewer(std::move(*m));
}

}  // namespace

std::optional<FromViewer> DecodeFromViewer(std::span<const uint8_t> body) {
  J j = ParseBoundedJson(body, SessionJsonLimit);
  if (j.is_discarded()) return std::nullopt;
  std::string t;
  if (!detail::Read(j, "t", t)) return std::nullopt;
  // A missing or null "t" leaves t empty, matches nothing and ends at the last return. "chat" is
  // shared by two structs; coming from the viewer it is read as ViewerChat.
  if (t == Ping::kType) return as<Ping>(j);
  if (t == Ack::kType) return as<Ack>(j);
  if (t == Caps::kType) return as<Caps>(j);
  if (t == SelectDisplay::kType) return as<SelectDisplay>(j);
  if (t == Quality::kType) return as<Quality>(j);
  if (t == Refresh::kType || t == Refresh::kKeyframeType) return as<Refresh>(j);
  if (t == Mouse::kType) return as<Mouse>(j);
  if (t == Key::kType) return as<Key>(j);
  if (t == Combo::kType) return as<Combo>(j);
  if (t == TypeText::kType) return as<TypeText>(j);
  if (t == Release::kType) return as<Release>(j);
  if (t == ViewerChat::kType) return as<ViewerChat>(j);
  if (t == Clip::kType) return as<Clip>(j);
  if (t == Clipboard::kType) return as<Clipboard>(j);
  if (t == ListFolder::kType) return as<ListFolder>(j);
  if (t == Upload::kType) return as<Upload>(j);
  if (t == Download::kType) return as<Download>(j);
  if (t == "fx") {
    // Decode takes the raw bytes and not j, but the body has already passed the bounded parse
    // above, so the session's JSON limits hold here too.
    auto fx = files::FX::Decode(body);
    if (!fx) return std::nullopt;
    return FromViewer(std::move(*fx));
  }
  return std::nullopt;
}

}  // namespace corvane::sess
