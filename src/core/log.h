// The process-wide logger. Each line: local "YYYY/MM/DD HH:MM:SS " followed by the message. No levels.
// Thread-safe; usable from any thread or task. Never log a secret.
#pragma once

#include <cstdio>
#include <string>

#include "core/printf_format.h"
#include "core/result.h"

namespace corvane {

// printf-style; pass error texts with "%s" and err.text().c_str().
void Logf(const char* fmt, ...) __attribute__((format(CORVANE_PRINTF_FORMAT, 1, 2)));
void LogLine(const std::string& msg);

// Redirects the logger to an open file (taking ownership) or back to standard error (nullptr).
void SetLogFile(FILE* f);

// Opens path for appending with mode 0600, emptying it first when it is larger than maxBytes. On
// success the logger writes there and the function returns Ok; on failure lines keep going to standard
// error and the error is returned.
Status OpenLogFile(const std::string& path, long long maxBytes);

// For tests: capture log lines in memory (in addition to the sink). Pass nullptr to stop.
void SetLogCapture(std::string* sink);

}  // namespace corvane
