// How a window process reaches the agent that serves its user's interface: the address in the
// agent's ui.url counts only when it answers over HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/result.h"

namespace corvane {

// The agent's address from its ui.url in dir when it answers an HTTP request within 2 s, else "".
std::string LiveAgentURL(const std::string& dir);

// Whether an HTTP GET of url (http://127.0.0.1:PORT/...) gets any answer, whatever its status, within
// timeout (app_window.cpp on POSIX, agent_windows.cpp on Windows).
bool AddressAnswers(const std::string& url, std::chrono::milliseconds timeout);

// Window process of the service case: waits up to `wait` (20 s) for the user's agent to answer,
// asking the service once (after `askAfter`, 2 s) to start it; returns its tokenised address or the
// error "the Corvane service did not respond". A ui.url whose address does not answer is not trusted.
Result<std::string> ConnectToAgent(const std::string& agentDir, const std::function<void()>& signalStart,
                                   std::chrono::milliseconds wait = std::chrono::seconds(20),
                                   std::chrono::milliseconds askAfter = std::chrono::seconds(2));

}  // namespace corvane
