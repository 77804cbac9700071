// Command-line options of the program.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct CmdOptions {
  int port = 0;
  bool background = false;
  bool noWindow = false;
  bool service = false;
  bool agent = false;
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kBad } kind = kRun;
  CmdOptions opts;
  std::string error;  // for kBad: what was wrong
};

// Accepts "-name", "--name", "-name=value", "--name value" (integers), "-flag=true|false" (bools).
// "-h", "-help" and "--help" ask for the usage.
ParseOutcome ParseOptions(const std::vector<std::string>& args);

// Every option with its usage text.
std::string UsageText(const std::string& program);

}  // namespace corvane
