// Folders of the service role on Linux.
//
// The service keeps its log in its own state folder (/var/lib/corvane, root's). Each user's agent gets
// a private data folder below it, /var/lib/corvane/agent/<uid> (owned by that user, mode 0700): the
// agent's configuration, log and ui.url live there, and that user's window processes find ui.url
// there. A folder per user keeps one user's interface token away from the others.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/result.h"

namespace corvane {

inline constexpr const char* kServiceStateDir = "/var/lib/corvane";

// base + "/agent/" + uid.
std::string AgentDataDir(uid_t uid, const std::string& base = kServiceStateDir);

// Creates the agent data folder for uid (parents root-owned 0755; the folder owned by uid:gid, 0700),
// fixing owner and mode of an existing one. Refuses a folder that is a symbolic link.
Status PrepareAgentDataDir(uid_t uid, gid_t gid, const std::string& base = kServiceStateDir);

}  // namespace corvane
