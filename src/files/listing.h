// Folder listings for the file panel: the top-level places (Roots), one folder's rows (List) and the
// order of those rows. Blocking file-system calls: run them on a worker thread, never on the I/O thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::files {

// One row of a listing.
struct Entry {
  std::string name;  // display name; "★ " + folder name for a shortcut, the mount point for a volume
  std::string path;  // full path, usable with List or SendPaths
  bool dir = false;  // a symbolic link counts as a folder when its target is one
  int64_t size = 0;  // 0 for folders
  int64_t mtime = 0; // Unix seconds; 0 for shortcuts and volumes
};

struct Listing {
  std::string path;    // absolute, cleaned; "" for the top level
  std::string parent;  // "" at "/" and at the top level
  std::vector<Entry> entries;
  std::string err;     // operating-system error text; left out of the JSON when empty
};

nlohmann::ordered_json ToJson(const Entry& e);
nlohmann::ordered_json ToJson(const Listing& l);

// The answer to a listing request, {"t":t,"req":req,"listing":{...}}, written as text entry by entry
// (no document is built: a folder of hundreds of thousands of entries costs its text and no more). When
// the text would be longer than limit, the listing goes without entries and with err "too many entries
// to list (N)" instead, so the answer always fits. Names that are not UTF-8 get replacement characters.
std::string ListingReply(std::string_view t, int64_t req, const Listing& l, size_t limit);

// One line of /proc/self/mounts, as far as Roots needs it.
struct Mount {
  std::string source, point, type;
};
// Parses the text of /proc/self/mounts (octal escapes such as "\040" decoded).
std::vector<Mount> ParseMounts(std::string_view text);
// The mount points worth offering as places: real file systems (a block device other than a loop
// device, or a network file system), without "/" itself and without duplicates, in file order.
std::vector<std::string> VolumePoints(const std::vector<Mount>& mounts);

// The user's home folder ($HOME, else the password database); "" when unknown.
std::string HomeDir();
// The folder shortcuts: Desktop, Documents and Downloads, each the XDG user folder named in
// $XDG_CONFIG_HOME/user-dirs.dirs when set there, else home + name; only those that exist as folders.
std::vector<Entry> Shortcuts(const std::string& home);

// The top-level places: the shortcuts, then "/", then the mounted volumes.
std::vector<Entry> Roots();
// Lists a folder ("" lists the top level). Never fails: errors are in Listing::err.
Listing List(const std::string& path);

// The listing order: folders first, then by Unicode lower-cased name compared byte-wise.
void SortEntries(std::vector<Entry>& entries);
// Lower-cases UTF-8 text code point by code point (invalid bytes are kept as they are).
std::string LowerUTF8(std::string_view s);
// Makes path absolute against the working directory and cleans it lexically ("." and ".." parts,
// repeated and trailing separators).
std::string AbsClean(const std::string& path);

}  // namespace corvane::files
