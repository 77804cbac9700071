// The process entry: option parsing, role decision, data directory, log, single instance, configuration,
// host service, UI server, ui.url, and waiting until the interface ends.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Returns the process exit status.
int RunMain(const std::vector<std::string>& args);

}  // namespace corvane
