// The text of a JSON value that is about to be sent. nlohmann's dump() throws on a string that is not
// valid UTF-8; here that is an error the sender returns, so nothing is sent rather than an exception
// escaping a coroutine or a message going out with part of its text.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/result.h"

namespace corvane {

// Compact text of v (dump() with no indent), keys in v's own order. Fails with kInvalidArgument
// ("json: ...") when a string in v is not valid UTF-8.
Result<std::string> JsonText(const nlohmann::json& v);
Result<std::string> JsonText(const nlohmann::ordered_json& v);

}  // namespace corvane
