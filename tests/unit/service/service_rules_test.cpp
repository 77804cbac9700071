// The plain rules of the Windows service and its agent, on every system: what each service control
// does, command lines, the agent data folder, the console session, the pick of the program's window,
// the spacing of window launches and the watch over the agent.
#include "service/service_rules.h"

#include <gtest/gtest.h>

#include <deque>

#include "service/session_source.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(ServiceControl, EachControlHasItsAction) {
  struct Case {
    const char* name;
    std::uint32_t control;
    ServiceControlAction want;
  } cases[] = {
      {"stop", 1, ServiceControlAction::kStop},
      {"shutdown", 5, ServiceControlAction::kStop},
      {"interrogate", 4, ServiceControlAction::kInterrogate},
      {"session change", 14, ServiceControlAction::kSessionChange},
      {"pause", 2, ServiceControlAction::kIgnore},
      {"continue", 3, ServiceControlAction::kIgnore},
      {"parameter change", 6, ServiceControlAction::kIgnore},
      {"power event", 13, ServiceControlAction::kIgnore},
      {"preshutdown", 15, ServiceControlAction::kIgnore},
      {"user-defined", 200, ServiceControlAction::kIgnore},
  };
  for (const Case& c : cases) EXPECT_EQ(ActionForControl(c.control), c.want) << c.name;
}

TEST(WindowsCommandLine, ArgumentsAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string arg;
    std::string want;
  } cases[] = {
      {"plain", "corvane.exe", "corvane.exe"},
      {"empty", "", "\"\""},
      {"space", "C:\\Program Files\\Corvane\\corvane.exe", "\"C:\\Program Files\\Corvane\\corvane.exe\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"backslashes without quoting stay", "C:\\dir\\", "C:\\dir\\"},
      {"trailing backslash doubled inside quotes", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"quote escaped", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash before quote", "a\\\"b", "\"a\\\\\\\"b\""},
      {"url with query", "http://127.0.0.1:5/launch?code=a b", "\"http://127.0.0.1:5/launch?code=a b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.name;
}

TEST(WindowsCommandLine, ProgramPathQuotedThenArgumentsAsGiven) {
  EXPECT_EQ(ProgramCommandLine("C:\\Program Files\\Corvane\\corvane.exe", "--agent"),
            "\"C:\\Program Files\\Corvane\\corvane.exe\" --agent");
  EXPECT_EQ(ProgramCommandLine("C:\\Corvane\\corvane.exe", ""), "C:\\Corvane\\corvane.exe");
  // The argument text is not quoted again: the caller composed it.
  EXPECT_EQ(ProgramCommandLine("C:\\w\\rundll32.exe", "url.dll,FileProtocolHandler \"http://x/ y\""),
            "C:\\w\\rundll32.exe url.dll,FileProtocolHandler \"http://x/ y\"");
}

TEST(AgentDataFolder, BesideTheProgramElseUnderProgramFiles) {
  EXPECT_EQ(AgentDataDirFor("C:\\Program Files\\Corvane\\corvane.exe", "C:\\Program Files"),
            "C:\\Program Files\\Corvane\\data");
  EXPECT_EQ(AgentDataDirFor("Z:/build/bin/corvane.exe", "C:\\Program Files"), "Z:/build/bin\\data");
  EXPECT_EQ(AgentDataDirFor("", "C:\\Program Files"), "C:\\Program Files\\Corvane\\data");
  EXPECT_EQ(AgentDataDirFor("corvane.exe", "D:\\Apps"), "D:\\Apps\\Corvane\\data");
}

TEST(ConsoleSessions, NoConsoleMeansNoSessionAndANumberIsItsId) {
  EXPECT_FALSE(ConsoleSession(kNoConsoleSession).has_value());
  auto one = ConsoleSession(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->id, "1");
  auto zero = ConsoleSession(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->id, "0");
  // Two console numbers are two sessions for the supervisor; the same number is one.
  EXPECT_FALSE(ConsoleSession(1)->SameAs(*ConsoleSession(2)));
  EXPECT_TRUE(ConsoleSession(7)->SameAs(*ConsoleSession(7)));

  std::uint32_t current = 3;
  auto source = NewConsoleSessionSource([&current] { return current; });
  EXPECT_EQ(source->Active()->id, "3");
  current = kNoConsoleSession;
  EXPECT_FALSE(source->Active().has_value());
}

TEST(MainWindowPick, ExactTitleLastVisibleElseFirst) {
  const std::string t = "Corvane";
  struct Case {
    const char* name;
    std::vector<WindowEntry> windows;
    std::uintptr_t want;
  } cases[] = {
      {"none", {}, 0},
      {"only other titles", {{1, "Notepad", true}, {2, "Corvane - Chat", true}, {3, "corvane", true}}, 0},
      {"title with a trailing space", {{1, "Corvane ", true}}, 0},
      {"one hidden", {{4, "Corvane", false}}, 4},
      {"hidden then visible", {{4, "Corvane", false}, {5, "Corvane", true}}, 5},
      {"visible then hidden", {{5, "Corvane", true}, {4, "Corvane", false}}, 5},
      {"two hidden: the first", {{4, "Corvane", false}, {6, "Corvane", false}}, 4},
      {"two visible: the last", {{5, "Corvane", true}, {7, "Corvane", true}}, 7},
      {"empty titles skipped", {{8, "", true}, {9, "Corvane", false}}, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(PickMainWindow(c.windows, t), c.want) << c.name;
}

TEST(WindowLaunches, AtMostOnePer10Seconds) {
  LaunchSpacer spacer(10s);
  const auto t0 = LaunchSpacer::Clock::time_point{} + 1h;
  EXPECT_TRUE(spacer.TryLaunch(t0));
  EXPECT_FALSE(spacer.TryLaunch(t0 + 1s));      // two alerts close together: one window process
  EXPECT_FALSE(spacer.TryLaunch(t0 + 9999ms));
  EXPECT_TRUE(spacer.TryLaunch(t0 + 10s));
  EXPECT_FALSE(spacer.TryLaunch(t0 + 15s));     // spaced from the last allowed launch
  EXPECT_TRUE(spacer.TryLaunch(t0 + 20s));
}

TEST(WindowLaunches, TheFirstLaunchIsAllowedAtAnyTime) {
  // A clock near its epoch (a machine just started) must not hold back the first launch.
  LaunchSpacer spacer(10s);
  EXPECT_TRUE(spacer.TryLaunch(LaunchSpacer::Clock::time_point{}));
}

// The watch with scripted answers: each pause is one check period.
struct WatchScript {
  std::deque<bool> answers;  // alive() results in order
  int closeAfter = -1;       // pause() reports the window closed at this pause (0-based); -1 never
  int pauses = 0;
  int asked = 0;
};

bool runWatch(WatchScript& s) {
  return WatchAgent(
      [&s] {
        ++s.asked;
        if (s.answers.empty()) return false;
        bool a = s.answers.front();
        s.answers.pop_front();
        return a;
      },
      [&s](std::chrono::milliseconds d) {
        EXPECT_EQ(d, 2000ms);
        return s.pauses++ == s.closeAfter;
      });
}

TEST(AgentWatch, ThreeFailuresInARowEndTheWindow) {
  WatchScript s{{true, true, false, false, false, true}};
  EXPECT_TRUE(runWatch(s));
  EXPECT_EQ(s.asked, 5);
}

TEST(AgentWatch, ASuccessResetsTheCount) {
  WatchScript s{{false, false, true, false, false, true, false, false, false}};
  EXPECT_TRUE(runWatch(s));
  EXPECT_EQ(s.asked, 9);
}

TEST(AgentWatch, AClosedWindowEndsTheWatchWithoutTheAgentGone) {
  WatchScript s{{true, false, false}, /*closeAfter=*/3};
  EXPECT_FALSE(runWatch(s));
  EXPECT_EQ(s.asked, 3);
}

}  // namespace
}  // namespace corvane
