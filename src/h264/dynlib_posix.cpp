/*
 * Opens a shared library with dlopen and turns the loader's message into an error.
 */
#include <dlfcn.h>

#include "core/strings.h"
#include "h264/internal/dynlib.h"

namespace corvane::h264::internal {

Result<void*> OpenLibrary(const std::string& path) {
  // Clears an older message, so the one read below belongs to this dlopen.
  dlerror();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    return Unavailable(StrFormat("openh264: load %s: %s", path.c_str(), e ? e : "unknown error"));
  }
  return h;
}

void* LibrarySymbol(void* lib, const char* name) { return ::dlsym(lib, name); }

void CloseLibrary(void* lib) { ::dlclose(lib); }

}  // namespace corvane::h264::internal
