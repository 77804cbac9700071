// The session's control messages: the JSON objects with a "t" member that host and viewer exchange as
// kind-1 sealed messages, one struct per message type. Each struct names its "t" (kType) and lists its
// members once, in wire order (Fields(m, f) calls f(key, member) for each); FromJson reads a message
// by that list and ToJson writes it in that order, the order the other side has always received.
//
// Reading follows one rule for every member: a member of the wrong JSON type makes the message
// unreadable; null or absence leaves the member at its default. Integers must be JSON integers (a
// float is the wrong type), within int64 (seq within uint32).
//
// Not here: the file-transfer records ("fx", files/fx.h), listings ("ls_r", files/listing.h) and the
// link set-up exchange (app/setup.h), which their own modules read and write.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "files/fx.h"
#include "platform/displays.h"

namespace corvane::sess {

// Viewer to host, every few seconds; the host answers Pong.
struct Ping {
  static constexpr const char* kType = "ping";
  template <typename M, typename F>
  static void Fields(M&, F&&) {}
};
struct Pong {
  static constexpr const char* kType = "pong";
  template <typename M, typename F>
  static void Fields(M&, F&&) {}
};
// Host to viewer: the host ended the session; the viewer does not reconnect.
struct Bye {
  static constexpr const char* kType = "bye";
  template <typename M, typename F>
  static void Fields(M&, F&&) {}
};
// Viewer to host: frame seq was drawn.
struct Ack {
  static constexpr const char* kType = "ack";
  uint32_t seq = 0;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("seq", m.seq);
  }
};
// Viewer to host: whether the page can decode H.264.
struct Caps {
  static constexpr const char* kType = "caps";
  bool h264 = false;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("h264", m.h264);
  }
};
// Viewer to host ("display"): stream display index.
struct SelectDisplay {
  static constexpr const char* kType = "display";
  int64_t index = 0;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("index", m.index);
  }
};
// Viewer to host: JPEG quality and frame-rate ceiling.
struct Quality {
  static constexpr const char* kType = "quality";
  int64_t quality = 0, fps = 0;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("quality", m.quality);
    f("fps", m.fps);
  }
};
// Viewer to host: "refresh" or "keyframe", both asking for a complete picture.
struct Refresh {
  static constexpr const char* kType = "refresh";
  static constexpr const char* kKeyframeType = "keyframe";
  bool keyframe = false;
  template <typename M, typename F>
  static void Fields(M&, F&&) {}
};
// Viewer to host ("m"): a pointer event; a is "move", "down", "up" or "wheel".
struct Mouse {
  static constexpr const char* kType = "m";
  std::string a;
  int64_t x = 0, y = 0, b = 0, dx = 0, dy = 0;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("a", m.a);
    f("x", m.x);
    f("y", m.y);
    f("b", m.b);
    f("dx", m.dx);
    f("dy", m.dy);
  }
};
// Viewer to host ("k"): a key by its browser code and key code.
struct Key {
  static constexpr const char* kType = "k";
  std::string code;
  int64_t kc = 0;
  bool down = false;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("code", m.code);
    f("kc", m.kc);
    f("down", m.down);
  }
};
// Viewer to host: a key combination by browser codes.
struct Combo {
  static constexpr const char* kType = "combo";
  std::vector<std::string> keys;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("keys", m.keys);
  }
};
// Viewer to host ("text"): text to type.
struct TypeText {
  static constexpr const char* kType = "text";
  std::string text;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("text", m.text);
  }
};
// Viewer to host: let go of every key and button.
struct Release {
  static constexpr const char* kType = "release";
  template <typename M, typename F>
  static void Fields(M&, F&&) {}
};
// Viewer to host ("chat"): a chat line and, when the viewer translated it, the translation.
struct ViewerChat {
  static constexpr const char* kType = "chat";
  std::string text, tr;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("text", m.text);
    f("tr", m.tr);
  }
};
// Host to viewer ("chat"): a chat line from the host's user and the host's language.
struct HostChat {
  static constexpr const char* kType = "chat";
  std::string text, lang;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("text", m.text);
    f("lang", m.lang);
  }
};
// Both ways: the sender's clipboard text.
struct Clip {
  static constexpr const char* kType = "clip";
  std::string text;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("text", m.text);
  }
};
// Viewer to host: clipboard sync switched on or off.
struct Clipboard {
  static constexpr const char* kType = "clipboard";
  bool on = false;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("on", m.on);
  }
};
// Host to viewer ("clipstate"): whether the host's clipboard can be used. Sent when it cannot at the
// start of the session, and on every change. The viewer bridge tells its page the same of its own
// clipboard, with "side":"viewer" added.
struct ClipState {
  static constexpr const char* kType = "clipstate";
  bool ok = true;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("ok", m.ok);
  }
};
// Viewer to host ("ls"): list a folder of the host; answered by "ls_r" with the same req.
struct ListFolder {
  static constexpr const char* kType = "ls";
  int64_t req = 0;
  std::string path;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("path", m.path);
    f("req", m.req);
  }
};
// Viewer to host: an upload job is about to send files into dest.
struct Upload {
  static constexpr const char* kType = "upload";
  std::string job, dest;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("job", m.job);
    f("dest", m.dest);
  }
};
// Viewer to host: send these paths of the host as job.
struct Download {
  static constexpr const char* kType = "download";
  std::string job;
  std::vector<std::string> paths;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("job", m.job);
    f("paths", m.paths);
  }
};
// Host to viewer, first message of a session.
struct Info {
  static constexpr const char* kType = "info";
  std::string hostname, os;
  std::vector<Display> displays;
  std::string version, mode, lang;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("hostname", m.hostname);
    f("os", m.os);
    f("displays", m.displays);
    f("version", m.version);
    f("mode", m.mode);
    f("lang", m.lang);
  }
};
// Host to viewer: the screen guard hid (or showed again) the screen.
struct Guard {
  static constexpr const char* kType = "guard";
  bool hidden = false;
  std::string reason;
  template <typename M, typename F>
  static void Fields(M& m, F&& f) {
    f("hidden", m.hidden);
    f("reason", m.reason);
  }
};

namespace detail {
using OJ = nlohmann::ordered_json;
// Readers of one member: false on a wrong JSON type; out is left alone on null or absence.
bool Read(const nlohmann::json& j, const char* k, std::string& out);
bool Read(const nlohmann::json& j, const char* k, bool& out);
bool Read(const nlohmann::json& j, const char* k, int64_t& out);
bool Read(const nlohmann::json& j, const char* k, uint32_t& out);
bool Read(const nlohmann::json& j, const char* k, std::vector<std::string>& out);
bool Read(const nlohmann::json& j, const char* k, std::vector<Display>& out);
// Writers of one member.
template <typename V>
void Write(OJ& j, const char* k, const V& v) {
  j[k] = v;
}
void Write(OJ& j, const char* k, const std::vector<Display>& v);
OJ Typed(const char* t);
}  // namespace detail

// The message as a JSON object: "t" first, then the members in the order Fields lists them.
template <typename T>
nlohmann::ordered_json ToJson(const T& m) {
  nlohmann::ordered_json j = detail::Typed(T::kType);
  T::Fields(m, [&j](const char* k, const auto& v) { detail::Write(j, k, v); });
  return j;
}
// These two depend on more than their members: a mouse event's keys depend on its action, and the
// refresh request's type is "keyframe" when it asks for one.
nlohmann::ordered_json ToJson(const Mouse& m);
nlohmann::ordered_json ToJson(const Refresh& m);

// Reads a message of type T from a parsed object whose "t" is T's (the "t" itself is not checked,
// except that Refresh takes keyframe from it); nullopt when a member has the wrong type.
template <typename T>
std::optional<T> FromJson(const nlohmann::json& j) {
  T m;
  bool ok = true;
  T::Fields(m, [&](const char* k, auto& v) { ok = ok && detail::Read(j, k, v); });
  if (!ok) return std::nullopt;
  return m;
}
template <>
std::optional<Refresh> FromJson<Refresh>(const nlohmann::json& j);

// A message the host acts on, as the viewer sends it.
using FromViewer = std::variant<Ping, Ack, Caps, SelectDisplay, Quality, Refresh, Mouse, Key, Combo, TypeText, Release,
                                ViewerChat, Clip, Clipboard, ListFolder, Upload, Download, files::FX>;

// Reads one kind-1 body from the viewer (within the session's JSON limits). nullopt when the body is
// not a JSON object, its "t" is missing or not one of the types above, or a member has the wrong type.
std::optional<FromViewer> DecodeFromViewer(std::span<const uint8_t> body);

}  // namespace corvane::sess
