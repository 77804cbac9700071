// Small text helpers.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

#include "core/printf_format.h"

namespace corvane {

// printf-style formatting into a std::string.
std::string StrFormat(const char* fmt, ...) __attribute__((format(CORVANE_PRINTF_FORMAT, 1, 2)));
std::string StrFormatV(const char* fmt, va_list ap);

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// Escapes s for use as a URL query component (space as '+', reserved bytes as %XX).
std::string QueryEscape(std::string_view s);
// "%41" -> "A"; with plusIsSpace '+' becomes ' '. nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

// Constant-time comparison of two texts of possibly different length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvane
