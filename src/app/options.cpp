#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/sys.h"

namespace corvane {
namespace {

struct Flag {
  const char* name;
  bool isInt;
  const char* usage;
};

constexpr Flag kFlags[] = {
    {"agent", false, "run as the service's agent in the user's session (started by the service)"},
    {"background", false, "start minimized (used for auto-start)"},
    {"no-window", false, "do not open a window; print the UI address"},
    {"port", true, "local UI port (0 = random)"},
    {"service", false, nullptr},  // serviceUsage()
};

// The service is the system's own kind: a Windows service or a systemd unit.
const char* serviceUsage() {
  return std::string_view(SystemName()) == "windows"
             ? "run as the Windows service (installed by the setup program)"
             : "run as the system service (the systemd unit corvane.service installed by the package)";
}

bool parseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

bool parseInt(const std::string& v, int* out) {
  // strtol would accept empty text as 0, because end then already points at the terminator.
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x50" gives 80 and "010" gives 8.
  long n = std::strtol(v.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || n < INT_MIN || n > INT_MAX) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome res;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") break;  // the rest are positional arguments, which the program ignores
    // A word without a dash ends the parsing, so in "foo -port 80" the port is not read.
    if (a.size() < 2 || a[0] != '-') break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      res.kind = ParseOutcome::kBad;
      res.error = "bad flag syntax: " + a;
      return res;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      res.kind = ParseOutcome::kHelp;
      return res;
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (!flag) {
      res.kind = ParseOutcome::kBad;
      res.error = "flag provided but not defined: -" + name;
      return res;
    }
    if (flag->isInt) {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          res.kind = ParseOutcome::kBad;
          res.error = "flag needs an argument: -" + name;
          return res;
        }
        // The next argument is taken whatever it looks like: "-port -service" fails with
        // "-service" as the invalid value.
        value = args[++i];
      }
      if (!parseInt(value, &res.opts.port)) {
        res.kind = ParseOutcome::kBad;
        res.error = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
        return res;
      }
      continue;
    }
    // A boolean does not take the next argument: "-service false" turns service on, and "false"
    // then ends the loop.
    bool v = true;
    if (hasValue && !parseBool(value, &v)) {
      res.kind = ParseOutcome::kBad;
      res.error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      return res;
    }
    if (name == "agent") res.opts.agent = v;
    else if (name == "background") res.opts.background = v;
    else if (name == "no-window") res.opts.noWindow = v;
    else if (name == "service") res.opts.service = v;
  }
  // Checked once after the loop, so the last port given counts: "-port 70000 -port 80" is
  // accepted.
  if (res.opts.port < 0 || res.opts.port > 65535) {
    res.kind = ParseOutcome::kBad;
    res.error = "invalid value \"" + std::to_string(res.opts.port) + "\" for flag -port: out of range";
  }
  return res;
}

std::string UsageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name) + (f.isInt ? " int" : "") + "\n        " + (f.usage ? f.usage : serviceUsage()) + "\n";
  }
  return out;
}

}  // namespace corvane
