// Small helpers of the Windows backend: text between UTF-8 and UTF-16, system error texts, the
// process's DPI awareness and the thread's input desktop (internal to the platform layer).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view s);

// "what: <system message> (error N)" for a GetLastError or HRESULT code.
std::string SystemErrorText(const char* what, DWORD code);
std::string HresultText(const char* what, HRESULT hr);
// An error of `code` with the text of GetLastError().
Error LastError(ErrCode code, const char* what);

// Makes the process per-monitor DPI aware, once, so that every coordinate is in physical pixels:
// per-monitor v2 where the system has it, else per-monitor (shcore), else system aware. Every entry
// point of the backend calls it before it asks for coordinates.
void EnsureDpiAware();

// Switches the calling thread to the desktop that currently receives input (after a desktop switch,
// the secure desktop, a locked workstation). Returns whether it did.
bool AttachInputDesktop();

// The lower-cased file name (no folder) of a path with either slash.
std::string LowerBaseName(std::wstring_view path);

}  // namespace corvane::win
