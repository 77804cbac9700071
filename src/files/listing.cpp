#include "files/listing.h"

#include <algorithm>
#include <set>

#include "core/sys.h"

namespace corvane::files {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or -1 (i advanced by one)
// for an invalid byte.
long decodeUTF8(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    i++;
    return c;
  }
  // The lead byte's top bits give the number of continuation bytes: 0xC3 gives 1, 0xE2 gives 2,
  // 0xF0 gives 3. A stray continuation byte gives -1.
  int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n < 0 || i + n >= s.size()) {
    i++;
    return -1;
  }
  // The mask keeps the lead byte's payload bits, 5, 4 or 3 of them for n = 1, 2 or 3. C3 89 gives
  // 3, then (3 << 6) | 9 = 201.
  long cp = c & (0x3f >> n);
  for (int k = 1; k <= n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xc0) != 0x80) {
      i++;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += n + 1;
  return cp;
}

void encodeUTF8(long cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

// Mount tables write blanks and other special characters as a backslash and three octal digits:
// \040 becomes (0 << 6) | (4 << 3) | 0 = 32, a space. A backslash without three digits after it is
// copied as it is.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1]) &&
        std::isdigit((unsigned char)s[i + 2]) && std::isdigit((unsigned char)s[i + 3])) {
      out += char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJson(const Entry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["path"] = e.path;
  j["dir"] = e.dir;
  j["size"] = e.size;
  j["mtime"] = e.mtime;
  return j;
}

nlohmann::ordered_json ToJson(const Listing& l) {
  nlohmann::ordered_json j;
  j["path"] = l.path;
  j["parent"] = l.parent;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : l.entries) j["entries"].push_back(ToJson(e));
  if (!l.err.empty()) j["err"] = l.err;
  return j;
}

namespace {

// File names may hold bytes that are not UTF-8. The replace handler turns them into U+FFFD, where
// the default handler would throw.
void appendString(std::string& out, std::string_view s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the same members in the same order as ToJson(const Entry&); a change to one needs the
// same change in the other.
void appendEntry(std::string& out, const Entry& e) {
  out += "{\"name\":";
  appendString(out, e.name);
  out += ",\"path\":";
  appendString(out, e.path);
  out += e.dir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
  out += std::to_string(e.size);
  out += ",\"mtime\":";
  out += std::to_string(e.mtime);
  out += '}';
}

}  // namespace

std::string ListingReply(std::string_view t, int64_t req, const Listing& l, size_t limit) {
  std::string head = "{\"t\":";
  appendString(head, t);
  head += ",\"req\":" + std::to_string(req) + ",\"listing\":{\"path\":";
  appendString(head, l.path);
  head += ",\"parent\":";
  appendString(head, l.parent);
  head += ",\"entries\":[";
  // Closes the entries array, the listing and the outer object, so head must have left exactly
  // these three open.
  auto finish = [](std::string& out, const std::string& err) {
    out += ']';
    if (!err.empty()) {
      out += ",\"err\":";
      appendString(out, err);
    }
    out += "}}";
  };
  std::string out = head;
  for (size_t i = 0; i < l.entries.size(); i++) {
    if (i) out += ',';
    appendEntry(out, l.entries[i]);
    // One row past the limit is enough to know the outcome: finish only adds text, so the size
    // check below still fails and the partial rows are dropped.
    if (out.size() > limit) break;
  }
  finish(out, l.err);
  if (out.size() <= limit) return out;
  // Too long for one message: the folder's rows give way to an error the page shows in their place.
  std::string err = "too many entries to list (" + std::to_string(l.entries.size()) + ")";
  // Swapping with an empty string frees the large buffer, which clear() would normally keep.
  std::string().swap(out);
  out = head;
  finish(out, err);
  return out;
}

std::string LowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    long cp = decodeUTF8(s, i);
    if (cp < 0) {
      out += s[start];
      continue;
    }
    long lc = cp < 0x80 ? (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp) : long(LowerCodePoint(uint32_t(cp)));
    encodeUTF8(lc, out);
  }
  return out;
}

void SortEntries(std::vector<Entry>& entries) {
  // Each lower-case key is computed once and paired with its entry's index, instead of being
  // rebuilt at every comparison. The entries must stay in place until the sort ends, because the
  // comparison reads dir through that index.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) keys.emplace_back(LowerUTF8(entries[i].name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool da = entries[a.second].dir, db = entries[b.second].dir;
    // Folders come before files; within each group the lower-case names are compared byte by byte.
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& k : keys) out.push_back(std::move(entries[k.second]));
  entries = std::move(out);
}

std::vector<Mount> ParseMounts(std::string_view text) {
  std::vector<Mount> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::vector<std::string_view> f;
    size_t i = 0;
    // Only source, mount point and type are needed, so the rest of the line is not split.
    // Splitting comes before unescaping, otherwise a mount point containing a space would break
    // into two fields.
    while (i < line.size() && f.size() < 3) {
      while (i < line.size() && line[i] == ' ') i++;
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 3) continue;
    out.push_back({unescapeMount(f[0]), unescapeMount(f[1]), std::string(f[2])});
  }
  return out;
}

std::vector<std::string> VolumePoints(const std::vector<Mount>& mounts) {
  static const std::set<std::string> network = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "ceph"};
  std::vector<std::string> out;
  // Seeded with "/" because Roots adds that entry itself.
  std::set<std::string> seen{"/"};
  for (const auto& m : mounts) {
    // Local volumes are recognised by a device path, with loop devices left out; other sources
    // pass only by a network type from the list above. This keeps out entries such as proc and
    // tmpfs.
    bool block = m.source.rfind("/dev/", 0) == 0 && m.source.rfind("/dev/loop", 0) != 0;
    if (!block && !network.count(m.type)) continue;
    if (m.point.empty() || m.point[0] != '/') continue;
    if (!seen.insert(m.point).second) continue;
    out.push_back(m.point);
  }
  return out;
}

}  // namespace corvane::files
