// The session's control messages: each type's wire text as host, viewer and page write it, read into
// its struct and written back byte for byte; what the host's reader accepts and refuses.
#include "app/session_msg.h"

#include <gtest/gtest.h>

#include "core/json_limits.h"

namespace corvane {
namespace {

// The span does not own its bytes. A temporary string made from a literal lives until the end of
// the full expression, long enough for a decode call, but a span kept in a variable would dangle.
std::span<const uint8_t> bytes(const std::string& s) {
  return JsonBytes(s);
}

// Reads text as a T and writes it again; "unreadable" when it does not read.
template <typename T>
std::string roundTrip(const std::string& text) {
  // With exceptions off, bad text gives a discarded value. "not json" then points at the test's
  // own text, "unreadable" at the struct's reader.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return "not json";
  auto m = sess::FromJson<T>(j);
  if (!m) return "unreadable";
  // Compared byte for byte, so member order and omitted members matter as much as values.
  return sess::ToJson(*m).dump();
}

struct WireCase {
  const char* text;
  // A function pointer lets cases for different struct types share one array, each with its own
  // roundTrip instance.
  std::string (*roundTrip)(const std::string&);
};

// Every message type in the exact form it travels today: the host's and the viewer program's own
// messages as they build them, the page's as session.js writes them.
TEST(SessionMsgTest, EveryTypeReadsAndWritesBackItsExactText) {
  // The first text needs the delimiter j because a display name in it ends in a closing bracket
  // followed by a quote, which would end a plain raw string. For a mouse message the action
  // decides what is written: move has no b, up writes b even when it is 0, and wheel has dy and dx
  // but no position. 4294967295 is the largest 32-bit seq.
  const WireCase cases[] = {
      // host to viewer
      {R"j({"t":"info","hostname":"desk-1","os":"linux","displays":[{"index":0,"name":"Display 1 (1920x1080)","x":0,"y":0,"w":1920,"h":1080,"primary":true},{"index":1,"name":"Display 2","x":-1280,"y":-200,"w":1280,"h":1024,"primary":false}],"version":"4.6.1","mode":"relay","lang":"th"})j",
       &roundTrip<sess::Info>},
      {R"({"t":"info","hostname":"","os":"linux","displays":[],"version":"4.6.1","mode":"p2p","lang":""})",
       &roundTrip<sess::Info>},
      {R"({"t":"bye"})", &roundTrip<sess::Bye>},
      {R"({"t":"pong"})", &roundTrip<sess::Pong>},
      {R"({"t":"guard","hidden":true,"reason":"@guard.sensitive"})", &roundTrip<sess::Guard>},
      {R"({"t":"guard","hidden":false,"reason":""})", &roundTrip<sess::Guard>},
      {R"({"t":"chat","text":"สวัสดี \"quoted\"\n","lang":"th"})", &roundTrip<sess::HostChat>},
      // both ways
      {R"({"t":"clip","text":"line 1\r\nline 2 ✓"})", &roundTrip<sess::Clip>},
      // the viewer program
      {R"({"t":"ping"})", &roundTrip<sess::Ping>},
      {R"({"t":"upload","job":"u1","dest":"/home/user/Desktop"})", &roundTrip<sess::Upload>},
      {R"({"t":"download","job":"d7","paths":["/tmp/a.txt","/tmp/b b"]})", &roundTrip<sess::Download>},
      {R"({"t":"download","job":"d8","paths":[]})", &roundTrip<sess::Download>},
      // the page
      {R"({"t":"ack","seq":4294967295})", &roundTrip<sess::Ack>},
      {R"({"t":"caps","h264":true})", &roundTrip<sess::Caps>},
      {R"({"t":"display","index":1})", &roundTrip<sess::SelectDisplay>},
      {R"({"t":"quality","quality":80,"fps":15})", &roundTrip<sess::Quality>},
      {R"({"t":"refresh"})", &roundTrip<sess::Refresh>},
      {R"({"t":"keyframe"})", &roundTrip<sess::Refresh>},
      {R"({"t":"m","a":"move","x":12,"y":-3})", &roundTrip<sess::Mouse>},
      {R"({"t":"m","a":"down","b":2,"x":5,"y":6})", &roundTrip<sess::Mouse>},
      {R"({"t":"m","a":"up","b":0,"x":5,"y":6})", &roundTrip<sess::Mouse>},
      {R"({"t":"m","a":"wheel","dy":-120,"dx":0})", &roundTrip<sess::Mouse>},
      {R"({"t":"k","code":"KeyA","kc":65,"down":true})", &roundTrip<sess::Key>},
      {R"({"t":"combo","keys":["ControlLeft","AltLeft","Delete"]})", &roundTrip<sess::Combo>},
      {R"({"t":"text","text":"héllo"})", &roundTrip<sess::TypeText>},
      {R"({"t":"release"})", &roundTrip<sess::Release>},
      {R"({"t":"chat","text":"hi","tr":"สวัสดี"})", &roundTrip<sess::ViewerChat>},
      {R"({"t":"clipboard","on":false})", &roundTrip<sess::Clipboard>},
      {R"({"t":"ls","path":"/home","req":3})", &roundTrip<sess::ListFolder>},
};
for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.text), c.text);
}

TEST(SessionMsgTest, BuildsTheMessagesTheProgramSends) {
  sess::Info info;
  info.hostname = "host";
  info.os = "linux";
  // Fields in order: index, name, x, y, width, height, primary.
  info.displays = {{0, "A", 0, 0, 800, 600, true}};
  info.version = "4.6.1";
  info.mode = "relay";
  // lang was left unset and is still written, as an empty text.
  EXPECT_EQ(
      sess::ToJson(info).dump(),
      R"({"t":"info","hostname":"host","os":"linux","displays":[{"index":0,"name":"A","x":0,"y":0,"w":800,"h":600,"primary":true}],"version":"4.6.1","mode":"relay","lang":""})");
  // One struct serves both types; the flag picks the name on the wire.
  EXPECT_EQ(sess::ToJson(sess::Refresh{true}).dump(), R"({"t":"keyframe"})");
  EXPECT_EQ(sess::ToJson(sess::Refresh{false}).dump(), R"({"t":"refresh"})");
  sess::Guard g;
  g.hidden = true;
  g.reason = "r";
  EXPECT_EQ(sess::ToJson(g).dump(), R"({"t":"guard","hidden":true,"reason":"r"})");
}

TEST(SessionMsgTest, HostReadsEachViewerTypeIntoItsStruct) {
  // Reading takes b, the position and both wheel deltas whatever the action is, unlike writing,
  // which depends on it.
  auto m = sess::DecodeFromViewer(bytes(R"({"t":"m","a":"down","b":2,"x":-5,"y":6,"dx":1,"dy":-1})"));
  ASSERT_TRUE(m.has_value());
  // get_if gives a null pointer when the variant holds another type, so the reads below need the
  // check first.
  auto* mouse = std::get_if<sess::Mouse>(&*m);
  ASSERT_NE(mouse, nullptr);
  EXPECT_EQ(mouse->a, "down");
  EXPECT_EQ(mouse->b, 2);
  EXPECT_EQ(mouse->x, -5);
  EXPECT_EQ(mouse->y, 6);
  EXPECT_EQ(mouse->dx, 1);
  EXPECT_EQ(mouse->dy, -1);

  auto k = sess::DecodeFromViewer(bytes(R"({"t":"keyframe"})"));
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(std::holds_alternative<sess::Refresh>(*k));
  EXPECT_TRUE(std::get<sess::Refresh>(*k).keyframe);

  auto fx = sess::DecodeFromViewer(bytes(R"({"t":"fx","op":"cancel","job":"j1"})"));
  ASSERT_TRUE(fx.has_value());
  ASSERT_TRUE(std::holds_alternative<files::FX>(*fx));
  EXPECT_EQ(std::get<files::FX>(*fx).op, "cancel");
  EXPECT_EQ(std::get<files::FX>(*fx).job, "j1");

  // null and absent members take their defaults
  auto q = sess::DecodeFromViewer(bytes(R"({"t":"quality","quality":null})"));
  // null for quality and no fps at all both give 0, and the message is still accepted.
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(std::get<sess::Quality>(*q).quality, 0);
  EXPECT_EQ(std::get<sess::Quality>(*q).fps, 0);

  struct Case {
    const char* text;
    // Reordering the variant's alternatives changes these numbers. 6 has no row; mouse and fx
    // messages are read above instead.
    size_t index;  // of the type in sess::FromViewer
  } cases[] = {
      {R"({"t":"ping"})", 0},
      {R"({"t":"ack","seq":1})", 1},
      {R"({"t":"caps"})", 2},
      {R"({"t":"display","index":0})", 3},
      {R"({"t":"quality"})", 4},
      {R"({"t":"refresh"})", 5},
      {R"({"t":"k","code":"KeyA"})", 7},
      {R"({"t":"combo","keys":[]})", 8},
      {R"({"t":"text","text":""})", 9},
      {R"({"t":"release"})", 10},
      {R"({"t":"chat","text":"x"})", 11},
      {R"({"t":"clip","text":"x"})", 12},
      {R"({"t":"clipboard","on":true})", 13},
      {R"({"t":"ls","req":1})", 14},
      {R"({"t":"upload","job":"u"})", 15},
      {R"({"t":"download","job":"d","paths":["a"]})", 16},
  };
  // Several rows leave members out, such as caps without h264, and must still decode.
  for (const auto& c : cases) {
    auto got = sess::DecodeFromViewer(bytes(c.text));
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->index(), c.index) << c.text;
  }
}

TEST(SessionMsgTest, HostRefusesWhatItCannotRead) {
  const char* refused[] = {
      R"({"t":"quality","quality":"80"})",                // a string for a number
      R"({"t":"quality","quality":50.5})",                // a float for an integer
      R"({"t":"display","index":18446744073709551615})",  // past int64
      R"({"t":"ack","seq":-1})",                          // seq is unsigned
      R"({"t":"ack","seq":4294967296})",                  // and 32 bits wide
      R"({"t":"k","code":65})",
      R"({"t":"k","down":1})",
      R"({"t":"combo","keys":"KeyA"})",
      R"({"t":"combo","keys":["KeyA",1]})",
      R"({"t":"download","job":"d","paths":[null]})",
      R"({"t":"Ping"})",  // types are case-sensitive
      R"({"t":"pong"})",  // a host-to-viewer type
      R"({"t":"info"})",
      R"({"t":7})",
      R"({"type":"ping"})",
      R"(["ping"])",
      R"({"t":"ping")",
      R"()",
      R"({"t":"fx","op":5})",
  };
  // A wrong type refuses the whole message instead of taking the default. 4294967296 is one past
  // the seq that round-trips in the wire test. null is fine for a member but not as an element of
  // paths, and type names must match in case and direction.
  for (const char* text : refused) EXPECT_FALSE(sess::DecodeFromViewer(bytes(text)).has_value()) << text;
}

TEST(SessionMsgTest, HostRefusesOversizedAndDeepBodies) {
  // The text alone fills the limit, so the JSON around it pushes the body over.
  std::string big = R"({"t":"text","text":")" + std::string(kControlJsonLimit, 'a') + R"("})";
  EXPECT_FALSE(sess::DecodeFromViewer(bytes(big)).has_value());
  // ping has no member x, yet its nesting counts; one level past the limit is enough even without
  // the enclosing object.
  std::string deep =
      R"({"t":"ping","x":)" + std::string(kJsonDepthLimit + 1, '[') + std::string(kJsonDepthLimit + 1, ']') + "}";
  EXPECT_FALSE(sess::DecodeFromViewer(bytes(deep)).has_value());
  // A clipboard text may be far longer than a control message.
  std::string clip = R"({"t":"clip","text":")" + std::string(kControlJsonLimit * 2, 'c') + R"("})";
  auto got = sess::DecodeFromViewer(bytes(clip));
  ASSERT_TRUE(got.has_value());
  // The full length shows the text was not cut to fit.
  EXPECT_EQ(std::get<sess::Clip>(*got).text.size(), kControlJsonLimit * 2);
}

TEST(SessionMsgTest, DisplayRecordsOfTheWrongShapeMakeInfoUnreadable) {
  // One bad record makes the whole message unreadable; it is not skipped. The cases are an object
  // for the list, a number for a record, 4294967296 for a 32-bit x, and a text for a boolean.
  EXPECT_EQ(roundTrip<sess::Info>(R"({"t":"info","displays":{}})"), "unreadable");
  EXPECT_EQ(roundTrip<sess::Info>(R"({"t":"info","displays":[5]})"), "unreadable");
  EXPECT_EQ(roundTrip<sess::Info>(R"({"t":"info","displays":[{"x":4294967296}]})"), "unreadable");
  EXPECT_EQ(roundTrip<sess::Info>(R"({"t":"info","displays":[{"primary":"yes"}]})"), "unreadable");
}

}  // namespace
}  // namespace corvane
