#include "app/options.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/sys.h"

namespace corvane {
namespace {

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool noWindow, background;
  } cases[] = {
      {{}, 0, false, false},
      {{"-port", "8080"}, 8080, false, false},
      {{"--port=9"}, 9, false, false},
      {{"-no-window", "--background"}, 0, true, true},
      {{"-no-window=false", "-port=0"}, 0, false, false},
      {{"-no-window", "--", "-bogus"}, 0, true, false},
  };
  // One dash or two mean the same, a value follows = or comes as the next argument, and a flag
  // takes =false. After "--" nothing is read as an option, so "-bogus" passes there.
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args);
    ASSERT_EQ(r.kind, ParseOutcome::kRun) << r.error;
    EXPECT_EQ(r.opts.port, c.port);
    EXPECT_EQ(r.opts.noWindow, c.noWindow);
    EXPECT_EQ(r.opts.background, c.background);
  }
}

TEST(Options, Rejected) {
  std::vector<std::vector<std::string>> bad = {
      {"-bogus"}, {"-port"}, {"-port", "abc"}, {"-port=70000"}, {"-no-window=maybe"}, {"---port=1"}, {"-=x"},
  };
  // Covers an unknown name, a missing value, a value that is no number, a port past 65535, a flag
  // value that is not a boolean, three dashes and an empty name.
  for (const auto& args : bad) {
    auto r = ParseOptions(args);
    EXPECT_EQ(r.kind, ParseOutcome::kBad) << args[0];
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(Options, HelpAndUsage) {
  EXPECT_EQ(ParseOptions({"-h"}).kind, ParseOutcome::kHelp);
  EXPECT_EQ(ParseOptions({"--help"}).kind, ParseOutcome::kHelp);
  std::string u = UsageText("corvane");
  const bool windows = std::string_view(SystemName()) == "windows";
  for (const char* text : {"local UI port (0 = random)", "start minimized (used for auto-start)",
                           "do not open a window; print the UI address",
                           windows ? "run as the Windows service (installed by the setup program)"
                                   : "run as the system service (the systemd unit corvane.service installed by the package)",
                           "run as the service's agent in the user's session (started by the service)"}) {
    EXPECT_NE(u.find(text), std::string::npos) << text;
  }
  // Each system names only its own kind of service.
  EXPECT_EQ(u.find(windows ? "systemd" : "Windows"), std::string::npos) << u;
}

}  // namespace
}  // namespace corvane
