/*
 * Checks how a folder listing is built and sent: the order of its rows, the mount points offered
 * as volumes, and the reply that carries it as JSON. Sorting and mount parsing run on small tables
 * with hand-written results. The reply tests build a Listing, pass it through ListingReply with a
 * byte limit, then parse the text again, so they compare documents and not formatting. The limits
 * tie the parts together: a listing may be far larger than other messages, and one that exceeds
 * its own limit must still come back as a valid reply.
 */
#include "files/listing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json_limits.h"
#include "files_test_util.h"

namespace corvane::files {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Flattens entries to "d:name" or "f:name", so one vector comparison checks both the order and the
// folder flag.
std::vector<std::string> names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back((e.dir ? "d:" : "f:") + e.name);
  return out;
}

TEST(SortEntries, FoldersFirstThenLowerCasedName) {
  struct Case {
    const char* what;
    std::vector<Entry> in;
    std::vector<std::string> want;
  };
  auto f = [](const char* n) { return Entry{n, n, false, 1, 0}; };
  auto d = [](const char* n) { return Entry{n, n, true, 0, 0}; };
  // The non-ASCII row works on UTF-8 bytes: "ecole2" comes first because 'e' is 0x65 while é
  // starts with 0xC3, and "éa" precedes "École" because both start with é once lowered and 'a' <
  // 'c'. In the next row '_' (0x5F) sorts before "Z" only because Z is compared as 'z' (0x7A); as
  // 'Z' (0x5A) it would come first.
  const std::vector<Case> cases = {
      {"folder b before file A.txt", {f("A.txt"), d("b")}, {"d:b", "f:A.txt"}},
      {"a.txt before B.txt", {f("B.txt"), f("a.txt")}, {"f:a.txt", "f:B.txt"}},
      {"folders sorted among themselves", {d("zeta"), d("Alpha"), f("0"), d("beta")},
       {"d:Alpha", "d:beta", "d:zeta", "f:0"}},
      {"non-ASCII lower-casing", {f("\u00c9cole"), f("ecole2"), f("\u00e9a")},
       {"f:ecole2", "f:\u00e9a", "f:\u00c9cole"}},
      {"byte order after lower-casing (digits, upper, underscore)", {f("_x"), f("Z"), f("9")},
       {"f:9", "f:_x", "f:Z"}},
      {"empty", {}, {}},
  };
  // Each case is copied because SortEntries sorts in place and the table is const.
  for (auto c : cases) {
    SortEntries(c.in);
    EXPECT_EQ(names(c.in), c.want) << c.what;
  }
}

TEST(LowerUTF8, LowersCodePointsAndKeepsInvalidBytes) {
  EXPECT_EQ(LowerUTF8("ABC\u00c9\u0416\u03a3"), "abc\u00e9\u0436\u03c3");
  // The literals are split because a hex escape takes every hex digit that follows, so "\xffB"
  // would be read as one escape. The length 4 counts A, 0xFF, B and 0xC3; the last is a lead byte
  // with no continuation, which must survive as it is.
  EXPECT_EQ(LowerUTF8(std::string("A\xff" "B\xc3", 4)), std::string("a\xff" "b\xc3", 4));
}

TEST(Mounts, RealFileSystemsOnlyInFileOrder) {
  const char* text =
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/usb\\040stick vfat rw 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "/dev/sda2 /home ext4 rw 0 0\n"
      "/dev/sda2 /home ext4 rw 0 0\n"
      "overlay /var/lib/x overlay rw 0 0\n"
      "garbage\n";
  // Ten lines give nine mounts: only the line without fields is dropped, and the repeated /home is
  // still there twice. Filtering and removal of duplicates belong to VolumePoints.
  auto m = ParseMounts(text);
  ASSERT_EQ(m.size(), 9u);
  // Spaces in a mount point are written as the octal escape \040 in the mount table and have to be
  // decoded.
  EXPECT_EQ(m[3].point, "/media/usb stick");
  // The root, proc, tmpfs, squashfs and overlay entries are left out, and /home appears once, in
  // the order of the text.
  EXPECT_EQ(VolumePoints(m), (std::vector<std::string>{"/media/usb stick", "/mnt/nfs", "/home"}));
}

}  // namespace
}  // namespace corvane::files

namespace corvane::files {
namespace {

Listing bigListing(size_t n, const std::string& folder) {
  Listing l;
  l.path = folder;
  // Cuts at the last slash: "/a/b" gives "/a", while "/d" gives an empty parent.
  l.parent = folder.substr(0, folder.find_last_of('/'));
  l.entries.reserve(n);
  for (size_t i = 0; i < n; i++) {
    Entry e;
    e.name = "IMG_" + std::to_string(20240000 + i) + ".jpg";
    e.path = folder + "/" + e.name;
    e.size = int64_t(i) * 4096;
    e.mtime = 1700000000 + int64_t(i);
    e.dir = i % 50 == 0;
    l.entries.push_back(std::move(e));
  }
  return l;
}

TEST(ListingReply, SameDocumentAsTheJsonFormIncludingAwkwardNames) {
  Listing l;
  l.path = "/home/u/odd \"dir\"";
  l.parent = "/home/u";
  l.entries = {{"quote\"back\\slash", l.path + "/quote\"back\\slash", false, 3, 7},
               {"ctl\n\t\x01", l.path + "/ctl\n\t\x01", true, 0, 8},
               {"bad\xff\xfeutf8", l.path + "/bad\xff\xfeutf8", false, 1, 9},
               {"★ star", "/s", true, 0, 0}};
  for (std::string err : {"", "Permission denied"}) {
    l.err = err;
    std::string text = ListingReply("ls_r", 42, l, kListingJsonLimit);
    auto got = nlohmann::json::parse(text);
    // The replace handler is needed because dump throws on invalid UTF-8 by default, and the "bad"
    // entry holds the bytes 0xFF 0xFE. The comparison therefore also requires ListingReply to
    // substitute such bytes in the same way.
    auto want = nlohmann::json::parse(ToJson(l).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(got["t"], "ls_r");
    EXPECT_EQ(got["req"], 42);
    EXPECT_EQ(got["listing"], want) << err;
    EXPECT_EQ(got["listing"].contains("err"), !err.empty());
  }
}

TEST(ListingReply, AFolderOf200000EntriesFitsOneRelayMessage) {
  Listing l = bigListing(200000, "/home/someone/Pictures/Camera Roll 2024/exported");
  std::string text = ListingReply("ls_r", 1, l, kListingJsonLimit);
  EXPECT_GT(text.size(), kFileJsonLimit) << "the old limit would have refused it";
  ASSERT_LE(text.size(), kListingJsonLimit);
  auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j["listing"]["entries"].size(), 200000u);
  EXPECT_FALSE(j["listing"].contains("err"));
  EXPECT_EQ(j["listing"]["entries"][199999]["path"], l.entries[199999].path);
  // The viewer passes such a message on to its page.
  EXPECT_EQ(ForwardJsonLimit(PeekJson(JsonBytes(text)).type), kListingJsonLimit);
}

TEST(ListingReply, TooLongForTheLimitGivesAnErrorInPlaceOfTheRows) {
  Listing l = bigListing(30, "/d");
  const std::string full = ListingReply("ls_r", 5, l, kListingJsonLimit);
  struct Case {
    size_t limit;
    bool rows;
  };
  // The limit is inclusive: a reply of exactly full.size() bytes keeps its rows, and one byte less
  // drops them all. At 300 the error form itself still has to fit.
  for (auto c : std::vector<Case>{{full.size(), true}, {full.size() - 1, false}, {300, false}}) {
    std::string text = ListingReply("ls_r", 5, l, c.limit);
    EXPECT_LE(text.size(), c.limit);
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["listing"]["path"], "/d");
    if (c.rows) {
      EXPECT_EQ(text, full);
    } else {
      EXPECT_TRUE(j["listing"]["entries"].empty()) << c.limit;
      // The number is the count of entries that were left out, here all 30.
      EXPECT_EQ(j["listing"]["err"], "too many entries to list (30)") << c.limit;
    }
  }
}

TEST(ForwardJsonLimit, OnlyListingsGetTheLinkSizedLimit) {
  EXPECT_EQ(ForwardJsonLimit("ls_r"), kListingJsonLimit);
  for (const char* t : {"fx", "clip", "chat", "lls_r", ""}) EXPECT_EQ(ForwardJsonLimit(t), SessionJsonLimit(t)) << t;
  // Parsing into a document keeps the old bounds, whatever the type claims.
  std::string text = std::string(R"({"t":"ls_r","x":")") + std::string(kFileJsonLimit, 'a') + "\"}";
  // The run of 'a' alone is kFileJsonLimit bytes long, so with the JSON around it the text is over
  // that bound although its type is "ls_r".
  EXPECT_TRUE(ParseBoundedJson(JsonBytes(text), SessionJsonLimit).is_discarded());
}

}  // namespace
}  // namespace corvane::files
