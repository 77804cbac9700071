// Loading a shared library at run time: dlopen on POSIX (dynlib_posix.cpp), LoadLibraryExW on Windows
// (dynlib_windows.cpp).
#pragma once

#include <string>

#include "core/result.h"

namespace corvane::h264::internal {

// Loads the library at path. A path with a folder is loaded from exactly there; a bare name is looked
// up by the system: the loader's search path on POSIX, on Windows only the program's own folder and
// the system folder (never the current folder or PATH). The library's own dependencies are resolved
// from its folder and the system folder on Windows. The error names the path and the reason.
Result<void*> OpenLibrary(const std::string& path);

// The address of the exported symbol name, or nullptr.
void* LibrarySymbol(void* lib, const char* name);

void CloseLibrary(void* lib);

}  // namespace corvane::h264::internal
