// Loading the codec library and checking it before anything calls into it.
#include <wels/codec_api.h>
#include <wels/codec_ver.h>

#include <mutex>

#include "core/log.h"
#include "core/strings.h"
#include "h264/h264.h"
#include "h264/internal/dynlib.h"
#include "h264/internal/library.h"

namespace corvane::h264 {
namespace {

// The records the encoder hands to the library, as the headers of the version we build against lay them
// out. A header of another version would change them, and then the version check below would have to
// move with it.
static_assert(OPENH264_MAJOR == 2 && OPENH264_MINOR == 3, "the encoder is written for the OpenH264 2.3 records");
static_assert(sizeof(SFrameBSInfo) == 5144, "SFrameBSInfo of OpenH264 2.3");
static_assert(sizeof(SSourcePicture) == 72, "SSourcePicture of OpenH264 2.3");
static_assert(sizeof(SLayerBSInfo) == 40, "SLayerBSInfo of OpenH264 2.3");
static_assert(sizeof(SEncParamExt) == 920, "SEncParamExt of OpenH264 2.3");

using VersionFn = void (*)(OpenH264Version*);

struct State {
  std::mutex mu;
  void* handle = nullptr;  // never closed once the library is loaded
  internal::EntryPoints entries;
  std::string version;
};

State& state() {
  static State* s = new State;  // outlives every encoder, also at process exit
  return *s;
}

// Loads and checks one library without touching the process-wide state.
Result<std::pair<void*, internal::EntryPoints>> open(const std::string& path, std::string* version) {
  Result<void*> lib = internal::OpenLibrary(path);
  if (!lib.has_value()) return lib.error();
  void* h = *lib;
  auto refuse = [&](Error e) {
    internal::CloseLibrary(h);
    return e;
  };
  auto verFn = reinterpret_cast<VersionFn>(internal::LibrarySymbol(h, "WelsGetCodecVersionEx"));
  if (!verFn) return refuse(Unavailable(StrFormat("openh264: %s has no WelsGetCodecVersionEx", path.c_str())));
  OpenH264Version v{};
  verFn(&v);
  if (auto st = CheckVersion(v.uMajor, v.uMinor, v.uRevision); !st.has_value()) {
    return refuse(Error(st.error().code(), StrFormat("openh264: %s: %s", path.c_str(), st.error().text().c_str())));
  }
  internal::EntryPoints ep;
  ep.create = reinterpret_cast<internal::CreateFn>(internal::LibrarySymbol(h, "WelsCreateSVCEncoder"));
  ep.destroy = reinterpret_cast<internal::DestroyFn>(internal::LibrarySymbol(h, "WelsDestroySVCEncoder"));
  if (!ep.create || !ep.destroy) {
    return refuse(Unavailable(StrFormat("openh264: %s lacks WelsCreateSVCEncoder or WelsDestroySVCEncoder", path.c_str())));
  }
  *version = StrFormat("%u.%u.%u", v.uMajor, v.uMinor, v.uRevision);
  return std::make_pair(h, ep);
}

}  // namespace

Status CheckVersion(unsigned major, unsigned minor, unsigned revision) {
  if (major != OPENH264_MAJOR || minor != OPENH264_MINOR) {
    return InvalidArgument(StrFormat("library version %u.%u.%u does not match the expected %d.%d.x", major, minor,
                                     revision, OPENH264_MAJOR, OPENH264_MINOR));
  }
  return Ok();
}

Status Load(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.handle) return Ok();
  std::string version;
  auto r = open(path, &version);
  if (!r.has_value()) {
    Logf("%s", r.error().text().c_str());
    return r.error();
  }
  s.handle = r->first;
  s.entries = r->second;
  s.version = version;
  return Ok();
}

bool Available() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.handle != nullptr;
}

std::string LoadedVersion() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.version;
}

namespace internal {
EntryPoints Entries() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.entries;
}
}  // namespace internal

}  // namespace corvane::h264
