// UTF-8 and UTF-16 conversions and system error texts, for the Windows implementation files only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// A UTF-8 path in the form the wide-character calls take at any length (see WindowsLongPath).
std::wstring WidePath(std::string_view utf8);

// An Error for a system error code (GetLastError's), with the system's message.
Error WinError(DWORD code, const std::string& what);

}  // namespace corvane
