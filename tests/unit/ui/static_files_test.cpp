/*
 * Tests the web assets compiled into the program and the function that serves them. The embedded
 * data is compared with the directory named by CORVANE_WEB_DIR, so that directory must be present,
 * and an asset edited without being embedded again makes the test fail. The serving tests call the
 * handler directly with hand-made requests, open no socket, and take the embedded data as the
 * expected body.
 */
#include "ui/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

std::string readFile(const std::filesystem::path& p) {
  // Binary mode leaves line endings untranslated, which the byte-for-byte comparison depends on.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HttpRequest get(std::string path, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  // target has to be copied before path is moved into the request, since the move may leave the
  // parameter empty.
  r.target = path;
  r.path = std::move(path);
  return r;
}

TEST(EmbeddedWeb, HoldsThePagesAndEveryCatalogueByteForByte) {
  const std::filesystem::path web = CORVANE_WEB_DIR;
  // The loop over embedded files further down cannot notice a file that is absent from the
  // embedding, so the needed names are listed here.
  std::vector<std::string> required = {"index.html", "main.js", "i18n.js", "style.css", "session.html"};
  for (const char* code :
       {"th", "en", "zh", "ja", "ko", "vi", "lo", "km", "my", "hi", "id", "ms", "es", "fr", "de", "pt", "ru"}) {
    required.push_back(std::string("i18n/") + code + ".json");
  }
  for (const auto& name : required) {
    const EmbeddedFile* f = FindWebFile(name);
    ASSERT_NE(f, nullptr) << name << " is not embedded";
  }
  // Every embedded file is the current file from web/ (a stale embedding would differ).
  for (const auto& f : EmbeddedWebFiles()) {
    auto path = web / std::string(f.path);
    ASSERT_TRUE(std::filesystem::exists(path)) << f.path << " is embedded but not in web/";
    EXPECT_TRUE(readFile(path) == f.data) << f.path << " differs from web/";
  }
}

TEST(EmbeddedWeb, LookupIsExact) {
  EXPECT_EQ(FindWebFile(""), nullptr);
  EXPECT_EQ(FindWebFile("i18n"), nullptr);
  EXPECT_EQ(FindWebFile("i18n/"), nullptr);
  EXPECT_EQ(FindWebFile("/index.html"), nullptr);
  EXPECT_EQ(FindWebFile("index.htm"), nullptr);
  EXPECT_EQ(FindWebFile("../web/index.html"), nullptr);
  ASSERT_NE(FindWebFile("i18n/ru.json"), nullptr);
  EXPECT_EQ(FindWebFile("i18n/ru.json")->path, "i18n/ru.json");
}

// The extension is taken from the last path component and its case is ignored: icon.PNG is an
// image, while i18n.js/readme has its dot in the directory part and falls back to octet-stream.
TEST(ContentType, FollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"main.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"i18n/th.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"icon.PNG", "image/png"},
      {"notes", "application/octet-stream"},
      {"i18n.js/readme", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
}

TEST(ServeWebFile, RootIsTheHomePageWithTheTwoHeaders) {
  for (const char* path : {"/", "/index.html"}) {
    HttpResponse r = ServeWebFile(get(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, FindWebFile("index.html")->data) << path;
    auto header = [&](const std::string& name) {
      for (const auto& [k, v] : r.headers)
        if (k == name) return v;
      // A marker instead of an empty string keeps a missing header apart from one sent with no
      // value.
      return std::string("<absent>");
    };
    EXPECT_EQ(header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header("Cache-Control"), "no-store");
    EXPECT_EQ(header("X-Frame-Options"), "DENY");
  }
}

TEST(ServeWebFile, MissingFilesAndOtherMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/nope.html", 404}, {"GET", "/i18n/", 404},       {"GET", "/i18n/xx.json", 404},
      {"GET", "/..", 404},        {"POST", "/index.html", 405}, {"DELETE", "/", 405},
  };
  for (const auto& c : cases) {
    HttpResponse r = ServeWebFile(get(c.path, c.method));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    bool noStore = false;
    // Searches the whole header list, so refusals with 404 and 405 must forbid caching just as a
    // found page does.
    for (const auto& [k, v] : r.headers) noStore |= (k == "Cache-Control" && v == "no-store");
    EXPECT_TRUE(noStore) << c.method << " " << c.path;
  }
  // HEAD keeps the status that GET would give but carries no body.
  HttpResponse head = ServeWebFile(get("/main.js", "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace corvane
