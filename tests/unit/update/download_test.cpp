// Download against a local HTTP server: checksum, size limit, progress, and taking the installer out
// of the archive.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "update/update.h"
#include "download_test_util.h"
#include "update_test_util.h"

namespace corvane::update {
namespace {

using namespace corvane::updtest;
namespace fs = std::filesystem;

TEST_F(DownloadTest, GoodArchiveYieldsTheInstallerAndReportsProgress) {
  std::string payload(300 * 1024, 'p');  // several blocks
  Body zip = ZipBody({{"README.txt", "read me"}, {kDeb, payload}});
  Info info = serve(zip);
  // The checksum is compared ignoring case.
  for (auto& c : info.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string dir = tmp_ / "data/update";  // created with its parents

  auto out = download(info, dir);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_EQ(*out.result, dir + "/" + kDeb);
  EXPECT_EQ(ReadFile(*out.result), payload);
  EXPECT_EQ(ReadFile(dir + "/update.zip"), zip.text()) << "the archive stays";
  ASSERT_FALSE(out.progress.empty());
  EXPECT_GE(out.progress.size(), 5u) << "one call per block of at most 64 KiB";
  int64_t prev = 0;
  for (auto [done, total] : out.progress) {
    EXPECT_GT(done, prev);
    EXPECT_LE(done - prev, 64 * 1024);
    EXPECT_EQ(total, zip.size());
    prev = done;
  }
  EXPECT_EQ(prev, zip.size());
}

TEST_F(DownloadTest, ChecksumMismatchDeletesTheArchive) {
  Body zip = ZipBody({{kDeb, "installer"}});
  Info info = serve(zip);
  // The digest of another archive is still 64 hex digits, and the served file is a readable ZIP
  // with an installer in it, so only the comparison can fail here.
  info.sha256 = ZipBody({{kDeb, "another installer"}}).sha256Hex();
  auto out = download(info, tmp_.path());
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().text(), "download: checksum mismatch");
  EXPECT_FALSE(Exists(tmp_ / "update.zip"));
  EXPECT_FALSE(Exists(tmp_ / kDeb));
}

TEST_F(DownloadTest, HttpStatusAndArchivesWithoutAnInstaller) {
  Info info = serve(ZipBody({{kDeb, "x"}}));
  info.url = srv_.URL("/missing.zip");
  auto notFound = download(info, tmp_.path());
  ASSERT_FALSE(notFound.result.has_value());
  EXPECT_EQ(notFound.result.error().text(), "download: HTTP 404");

  // Names that must not count as the installer: wrong prefix case, another ending, a folder.
  const std::string suffix = InstallerSuffix();
  auto none = download(serve(ZipBody({{"corvane-setup-4.7.0" + suffix, "a"},
                                      {"Corvane-Setup-4.7.0" + suffix + ".txt", "b"},
                                      {"Corvane-Setup-4.7.0" + suffix + "/", ""},
                                      {"Setup-Corvane-4.7.0" + suffix, "c"}})),
                       tmp_.path());
  ASSERT_FALSE(none.result.has_value());
  EXPECT_EQ(none.result.error().text(), "download: no installer in the zip");
  EXPECT_FALSE(Exists(tmp_ / "update.zip")) << "removed after every failure";

  auto notZip = download(serve(TextBody("this is not a zip archive")), tmp_.path());
  ASSERT_FALSE(notZip.result.has_value());
  EXPECT_NE(notZip.result.error().text(), "download: no installer in the zip");
  EXPECT_FALSE(Exists(tmp_ / "update.zip"));
}

// A server that sends more than the manifest signed: the download stops at the signed size, with or
// without a Content-Length saying so, and leaves no file.
TEST_F(DownloadTest, AStreamLongerThanTheSignedSizeStopsThereAndLeavesNothing) {
  Body zip = ZipBody({{kDeb, std::string(400 * 1024, 'q')}});
  for (bool contentLength : {true, false}) {
    Info info = serve(zip, contentLength);
    info.size = 100 * 1024;  // what the manifest signed
    auto out = download(info, tmp_.path());
    ASSERT_FALSE(out.result.has_value()) << "content length " << contentLength;
    EXPECT_EQ(out.result.error().text(), "download: larger than the signed size");
    for (auto [done, total] : out.progress) EXPECT_LE(done, info.size) << "content length " << contentLength;
    EXPECT_FALSE(Exists(tmp_ / "update.zip")) << "content length " << contentLength;
    EXPECT_FALSE(Exists(tmp_ / kDeb));
  }
  // A transport failure midway leaves no partial archive either.
  Info cut = serve(zip);
  cut.url = srv_.URL("/missing.zip");
  EXPECT_FALSE(download(cut, tmp_.path()).result.has_value());
  EXPECT_FALSE(Exists(tmp_ / "update.zip"));
}

TEST_F(DownloadTest, TheFirstInstallerInArchiveOrderWinsAndFoldersAreDropped) {
  // The ending is matched in any case.
  std::string upperName = "Corvane-Setup-4.7.0";
  for (const char* c = InstallerSuffix(); *c; ++c) upperName += char(std::toupper(static_cast<unsigned char>(*c)));
  auto two = download(serve(ZipBody({{"notes.txt", "n"},
                                     {"pkg/" + upperName, "first"},
                                     {kDeb, "second"}})),
                      tmp_.path());
  ASSERT_TRUE(two.result.has_value()) << two.result.error().text();
  EXPECT_EQ(*two.result, tmp_ / upperName);
  EXPECT_EQ(ReadFile(*two.result), "first");
  // The second installer was not written: on a case-blind file system (Windows) its name is the first
  // one's file, which must still hold the first.
  EXPECT_TRUE(!Exists(tmp_ / kDeb) || ReadFile(tmp_ / kDeb) == "first");
  EXPECT_FALSE(Exists(tmp_ / "pkg"));

  auto sub = download(serve(ZipBody({{"a/b\\c/" + kDeb, "deep"}})), tmp_.path());
  ASSERT_TRUE(sub.result.has_value()) << sub.result.error().text();
  EXPECT_EQ(*sub.result, tmp_ / kDeb);
  EXPECT_EQ(ReadFile(*sub.result), "deep");
}

TEST_F(DownloadTest, EntriesThatClimbOutOfTheFolderLandUnderTheirBareName) {
  std::string dir = tmp_ / "one/two/dest";
  auto out = download(serve(ZipBody({{"../../x", "not an installer"},
                                     {"../../" + kDeb, "climber"},
                                     {std::string("..\\..\\Corvane-Setup-4.7.1") + InstallerSuffix(), "later"}})),
                      dir);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_EQ(*out.result, dir + "/" + kDeb);
  EXPECT_EQ(ReadFile(*out.result), "climber");
  // Nothing was written anywhere but the destination folder.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), tmp_.path()).generic_string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"one/two/dest/" + kDeb, "one/two/dest/update.zip"}));
}

TEST_F(DownloadTest, WithoutContentLengthProgressUsesTheManifestSize) {
  Body zip = ZipBody({{kDeb, std::string(100000, 'z')}});
  Info info = serve(zip, /*contentLength=*/false);
  // Far from the real size of a little over 100000 bytes, so this total can come only from the
  // manifest. The download still succeeds: the manifest size feeds the progress total and is not
  // enforced.
  info.size = 777777;
  auto out = download(info, tmp_.path());
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  ASSERT_FALSE(out.progress.empty());
  for (auto [done, total] : out.progress) EXPECT_EQ(total, 777777);
  EXPECT_EQ(out.progress.back().first, zip.size());

  // With neither a Content-Length nor a manifest size the total stays 0, while the calls still
  // arrive.
  info.size = 0;
  auto zero = download(info, tmp_.path());
  ASSERT_TRUE(zero.result.has_value()) << zero.result.error().text();
  ASSERT_FALSE(zero.progress.empty());
  for (auto [done, total] : zero.progress) EXPECT_EQ(total, 0);
}

// The data is generated while it is sent: a stored ZIP whose installer comes first and whose padding
// entry of zero bytes fills it to the wanted size.
TEST_F(DownloadTest, ExactlyTheSizeLimitDownloadsAndOneByteMoreDoesNot) {
  Body exact = ZipBody({{kDeb, "big release"}}, kMaxDownload);
  ASSERT_EQ(exact.size(), kMaxDownload);
  auto ok = download(serve(exact), tmp_.path(), 600s);
  ASSERT_TRUE(ok.result.has_value()) << ok.result.error().text();
  EXPECT_EQ(ReadFile(*ok.result), "big release");
  EXPECT_EQ(fs::file_size(tmp_ / "update.zip"), static_cast<uintmax_t>(kMaxDownload));
  EXPECT_EQ(ok.progress.back(), std::make_pair(kMaxDownload, kMaxDownload));
  fs::remove(tmp_ / "update.zip");

  Body over = ZipBody({{kDeb, "big release"}}, kMaxDownload + 1);
  auto tooBig = download(serve(over), tmp_.path(), 600s);
  ASSERT_FALSE(tooBig.result.has_value());
  EXPECT_EQ(tooBig.result.error().text(), "download too large");
  // The answer's length says it is too long: refused before its first byte, and nothing stays.
  EXPECT_TRUE(tooBig.progress.empty());
  EXPECT_FALSE(Exists(tmp_ / "update.zip"));
}

TEST_F(DownloadTest, CancelledContextStopsAStalledDownload) {
  // A server that promises 1000 bytes, sends 10 and then holds the connection.
  asio::ip::tcp::acceptor acc(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Lives until the test returns, which keeps the connection open; closing it would end the body
  // early instead of leaving it stalled.
  asio::ip::tcp::socket held(io_);
  std::string request;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
  acc.async_accept(held, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_read_until(held, asio::dynamic_buffer(request), "\r\n\r\n", [&](boost::system::error_code e, size_t) {
      if (!e) asio::async_write(held, asio::buffer(answer), [](boost::system::error_code, size_t) {});
    });
  });
  Info info;
  info.url = "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/a.zip";
  info.sha256 = std::string(64, '0');
  // 300 ms is far below the 30 s given to run, so the context is what ends the wait.
  auto ctx = Context::Root(ex())->WithTimeout(std::chrono::milliseconds(300));
  auto calls = std::make_shared<int>(0);
  auto r = run(Download(ctx, info, tmp_.path(), [calls](int64_t, int64_t) { ++*calls; }), 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrCode::kDeadlineExceeded) << r.error().text();
  EXPECT_EQ(*calls, 1) << "the first 10 bytes were reported";
}

}  // namespace
}  // namespace corvane::update
