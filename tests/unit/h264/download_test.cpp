// Finding and downloading the codec library, against a local HTTP server serving bzip2 files made here.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "core/sys.h"
#include "h264/h264.h"
#include "update_test_util.h"

namespace corvane::h264 {
namespace {

using namespace corvane::updtest;
namespace fs = std::filesystem;

std::string bz2(const std::string& data) {
  // Room for data that does not compress: the input, one percent more and 600 bytes. For 102400
  // bytes that is 102400 + 1024 + 600 = 104024.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  // Goes in as the capacity of out and comes back as the packed length, which the resize below
  // relies on.
  unsigned int n = unsigned(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()), unsigned(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(n);
  return out;
}

std::string sha(const std::string& s) { return TextBody(s).sha256Hex(); }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(Utf8Path(path), std::ios::binary) << data;
}

// Some content that is not all alike, so that bzip2 does not shrink it to nothing.
std::string content(size_t n) {
  std::string s(n, '\0');
  // A fixed seed gives the same bytes on each call, so a digest can be computed from a separate
  // copy. The unsigned arithmetic wraps, and the top byte is used because the low bits of such a
  // generator repeat quickly.
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 24);
  }
  return s;
}

class DownloadTest : public IoFixture {
 protected:
  TestHttpServer srv_{ex()};
  TempDir tmp_;
  // The final name. The download works under this name plus ".tmp" and takes the final name only
  // once the digest fits, which is why the tests look at both.
  std::string path() { return tmp_ / "lib.so"; }

  // The size cap has a default so that only the oversized case needs to give one.
  Status download(const std::string& url, const std::string& digest, uint64_t max = kMaxLibrarySize) {
    return run(Download(url, path(), digest, max, std::chrono::seconds(20)));
  }
  bool tmpLeft() { return fs::exists(path() + ".tmp"); }
};

TEST_F(DownloadTest, GoodFileIsUnpackedCheckedAndRenamed) {
  std::string data = content(300 * 1024);  // several body reads and decompressor rounds
  srv_.Set("/lib.so.bz2", Route{200, TextBody(bz2(data))});
  Status st = download(srv_.URL("/lib.so.bz2"), sha(data));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ReadFile(path()), data);
  EXPECT_FALSE(tmpLeft());
  EXPECT_TRUE(Verify(path(), sha(data)).has_value());

  // Bytes after the end of the compressed stream are not read into the file.
  fs::remove(path());
  srv_.Set("/trailing.bz2", Route{200, TextBody(bz2(data) + std::string(200 * 1024, 'x'))});
  // The digest covers the original data alone, so a single trailing byte written to the file would
  // make this fail.
  st = download(srv_.URL("/trailing.bz2"), sha(data));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(ReadFile(path()), data);
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  std::string data = content(100 * 1024);
  std::string packed = bz2(data);
  srv_.Set("/good.bz2", Route{200, TextBody(packed)});
  // Half of the packed stream, so the input stops before the compressed data reaches its end mark.
  srv_.Set("/short.bz2", Route{200, TextBody(packed.substr(0, packed.size() / 2)), false});
  srv_.Set("/junk.bz2", Route{200, TextBody("this is not bzip2 data at all")});
  srv_.Set("/gone.bz2", Route{404, TextBody("not here")});
  struct Case {
    const char* name;
    std::string url, digest;
    // The oversized case sets 50 KiB against content of 100 KiB. Going over the cap is reported as
    // a checksum mismatch, with no error text of its own.
    uint64_t max;
    std::string want;  // part of the error text
  };
  const Case cases[] = {
      {"wrong digest", srv_.URL("/good.bz2"), sha("something else"), kMaxLibrarySize, path() + ".tmp: checksum mismatch"},
      {"truncated", srv_.URL("/short.bz2"), sha(data), kMaxLibrarySize, "truncated bzip2 data"},
      {"not bzip2", srv_.URL("/junk.bz2"), sha(data), kMaxLibrarySize, "bzip2: corrupt data"},
      {"oversized", srv_.URL("/good.bz2"), sha(data), 50 * 1024, ".tmp: checksum mismatch"},
      {"status", srv_.URL("/gone.bz2"), sha(data), kMaxLibrarySize, "HTTP 404"},
  };
  // The cases share one target path, so both names are checked after each of them; a leftover
  // would otherwise be blamed on a later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = download(c.url, c.digest, c.max);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(tmpLeft());
  }
}

TEST_F(DownloadTest, ServerDownIsAnError) {
  uint16_t port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // the number is one where nothing listens any more and the connection is refused.
    asio::ip::tcp::acceptor a(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  Status st = download("http://127.0.0.1:" + std::to_string(port) + "/lib.so.bz2", sha("x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_FALSE(tmpLeft());
}

TEST(Verify, ComparesTheWholeFile) {
  TempDir tmp;
  writeFile(tmp / "f", "abc");
  EXPECT_TRUE(Verify(tmp / "f", sha("abc")).has_value());
  // The digest is compared without regard to case: the same hex digits in capitals must pass.
  std::string upper = sha("abc");
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_TRUE(Verify(tmp / "f", upper).has_value());
  Status bad = Verify(tmp / "f", sha("abd"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), tmp / "f: checksum mismatch");
  EXPECT_FALSE(Verify(tmp / "f", "").has_value()) << "no digest: nothing verifies";
  EXPECT_FALSE(Verify(tmp / "missing", sha("abc")).has_value());
}

// Ensure with the real codec library standing in for the vendor's file.
class EnsureTest : public IoFixture {
 protected:
  TestHttpServer srv_{ex()};
  TempDir exe_, data_;
  // Read while the fixture is being constructed, before SetUp, which turns a missing system
  // library into a plain failure.
  std::string lib_ = ReadFile(systemLibraryPath());

  static std::string systemLibraryPath() {
    // Beside the test program (where the Windows build puts the library), else the system's folders.
    fs::path beside = Utf8Path(SelfExePath()).parent_path() / kSystemLibrary;
    if (fs::exists(beside)) return Utf8String(fs::canonical(beside));
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
      std::string p = std::string(dir) + "/" + kSystemLibrary;
      if (fs::exists(p)) return fs::canonical(p).string();
    }
    return "";
  }
  EnsureOptions opts() {
    EnsureOptions o;
    o.dataDir = data_.path();
    o.exeDir = exe_.path();
    o.fileName = "codec.so";
    o.systemNames = {};
    o.url = srv_.URL("/codec.so.bz2");
    o.sha256 = sha(lib_);
    o.timeout = std::chrono::seconds(20);
    return o;
  }
  void SetUp() override {
    ASSERT_FALSE(lib_.empty());
    srv_.Set("/codec.so.bz2", Route{200, TextBody(bz2(lib_))});
  }
};

TEST_F(EnsureTest, DownloadsIntoTheDataDirectoryAndLoads) {
  // The loaded codec belongs to the whole process, so the later Available check means something
  // only if nothing was loaded before.
  ASSERT_FALSE(Available());
  Status st = run(Ensure(opts()));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(Available());
  EXPECT_EQ(srv_.Hits("/codec.so.bz2"), 1);
  EXPECT_EQ(ReadFile(data_ / "codec.so"), lib_);
  EXPECT_FALSE(fs::exists(data_ / "codec.so.tmp"));
}

TEST_F(EnsureTest, AGoodCopyNextToTheExecutableWinsWithoutDownload) {
  writeFile(exe_ / "codec.so", lib_);
  // This text cannot match the digest. That it is left as it is, with no request made, shows that
  // the copy beside the executable settled the matter.
  writeFile(data_ / "codec.so", "another copy");
  Status st = run(Ensure(opts()));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(Available());
  EXPECT_EQ(srv_.Hits("/codec.so.bz2"), 0);
  EXPECT_EQ(ReadFile(data_ / "codec.so"), "another copy");
}

// A program folder whose name is not ASCII: the copy beside the program is found there, checked and
// loaded (with nothing to download, nothing else could serve).
TEST_F(EnsureTest, AGoodCopyInAFolderWithANonAsciiNameIsLoaded) {
  const std::string dir = exe_ / "\xc3\x9c" "berweisung \xe2\x82\xac";  // "Überweisung €"
  fs::create_directories(Utf8Path(dir));
  writeFile(dir + "/codec.so", lib_);
  EnsureOptions o = opts();
  o.exeDir = dir;
  o.url = "";
  Status st = run(Ensure(o));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(Available());
  EXPECT_EQ(srv_.Hits("/codec.so.bz2"), 0);
}

TEST_F(EnsureTest, ACopyWithOneChangedByteIsReplacedByADownload) {
  std::string changed = lib_;
  // Flipping one bit in the middle keeps the size the same, so only the digest can tell this copy
  // from the good one.
  changed[changed.size() / 2] ^= 1;
  writeFile(data_ / "codec.so", changed);
  Status st = run(Ensure(opts()));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(srv_.Hits("/codec.so.bz2"), 1);
  EXPECT_EQ(ReadFile(data_ / "codec.so"), lib_);
}

TEST_F(EnsureTest, NothingToLoadAndNoDownloadIsAnError) {
  EnsureOptions o = opts();
  o.url = "";
  Status st = run(Ensure(o));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(Available());
  EXPECT_EQ(srv_.Hits("/codec.so.bz2"), 0);

  // A failed download leaves the library unloaded.
  o = opts();
  // The download itself works, but its content cannot match this digest, so the file must be
  // neither kept nor loaded.
  o.sha256 = sha("not the library");
  st = run(Ensure(o));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("checksum mismatch"), std::string::npos) << st.error().text();
  EXPECT_FALSE(Available());
  EXPECT_FALSE(fs::exists(data_ / "codec.so"));
}

TEST_F(EnsureTest, TheSystemLibraryIsUsedBeforeAnyDownload) {
  EnsureOptions o = opts();
  // The first name cannot be loaded, so the search has to go on to the second. The URL still
  // works, and the zero hits show that it was not needed.
  o.systemNames = {"libdoesnotexist-h264.so.1", kSystemLibrary};
  Status st = run(Ensure(o));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(Available());
  EXPECT_EQ(srv_.Hits("/codec.so.bz2"), 0);
}

}  // namespace
}  // namespace corvane::h264
