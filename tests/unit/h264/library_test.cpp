// Loading the codec library: version and entry-point checks, and the encoder on the system's library.
// The loaded library is process-wide and never unloaded: ctest runs each test in a process of its own,
// and tests that expect nothing loaded rely on that.
#include <gtest/gtest.h>

#include <cstring>

#include "h264/encoder.h"
#include "h264/h264.h"

namespace corvane::h264 {
namespace {

TEST(CheckVersion, OnlyTheHeadersMajorAndMinorPass) {
  EXPECT_TRUE(CheckVersion(2, 3, 1).has_value());
  EXPECT_TRUE(CheckVersion(2, 3, 7).has_value()) << "revisions keep the records";
  // Minor too high, minor too low, then a wrong major with the right minor on either side. The
  // first pair spells out its type so that the list can be deduced.
  for (auto [ma, mi] : {std::pair{2u, 6u}, {2u, 2u}, {1u, 3u}, {3u, 3u}}) {
    Status st = CheckVersion(ma, mi, 0);
    ASSERT_FALSE(st.has_value()) << ma << "." << mi;
    EXPECT_NE(st.error().text().find(std::to_string(ma) + "." + std::to_string(mi) + ".0"), std::string::npos)
        << st.error().text();
  }
}

TEST(Load, RefusesALibraryOfAnotherVersion) {
  Status st = Load(FAKE_CODEC_WRONG_VERSION);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("library version 2.6.0 does not match the expected 2.3.x"), std::string::npos)
      << st.error().text();
  // A refused library must leave no trace: nothing available, no version, and NewEncoder answers
  // with an error instead of calling into a library that is not there.
  EXPECT_FALSE(Available());
  EXPECT_EQ(LoadedVersion(), "");
  auto enc = NewEncoder({64, 64, 500000, 30, 1});
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().text(), "openh264 not loaded");
}

TEST(Load, RefusesALibraryWithoutEntryPointsThenTakesAGoodOne) {
  Status st = Load(FAKE_CODEC_NO_ENTRIES);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("lacks WelsCreateSVCEncoder"), std::string::npos) << st.error().text();
  EXPECT_FALSE(Available());

  // A path that cannot be opened is the second failure in a row; neither may prevent the good load
  // that follows.
  EXPECT_FALSE(Load("/nonexistent/libopenh264.so").has_value());
  ASSERT_TRUE(Load(kSystemLibrary).has_value());
  EXPECT_TRUE(Available());
  EXPECT_EQ(LoadedVersion().substr(0, 4), "2.3.");
  // Loading again is a no-op, whatever the path.
  EXPECT_TRUE(Load(FAKE_CODEC_WRONG_VERSION).has_value());
  EXPECT_EQ(LoadedVersion().substr(0, 4), "2.3.");
}

// NAL unit types of an Annex B stream.
std::vector<int> nalTypes(std::span<const uint8_t> d) {
  std::vector<int> t;
  // The bound keeps the header byte d[i + 3] in range. Adding on the left, not subtracting from
  // size(), keeps inputs shorter than four bytes from wrapping around.
  for (size_t i = 0; i + 3 < d.size(); i++) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      // The low five bits of the header are the type, so 0x67 gives 7. A four-byte start code 0,
      // 0, 0, 1 is matched from its second byte and counted once.
      t.push_back(d[i + 3] & 0x1f);
      // Together with the loop's own step this moves on to the header byte, past the start code
      // just matched.
      i += 2;
    }
  }
  return t;
}

bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

class EncoderTest : public ::testing::Test {
 protected:
  // Loading again does nothing, so each test can ask for the library whether or not it is already
  // there.
  void SetUp() override { ASSERT_TRUE(Load(kSystemLibrary).has_value()); }
};

TEST_F(EncoderTest, RejectsOddAndEmptySizes) {
  struct Case {
    int w, h;
    const char* text;
  };
  // One odd side at a time, then zero and a negative width. Both 0 and -2 are even, so these two
  // are refused for not being positive.
  for (const Case& c : {Case{1365, 768, "invalid size 1365x768"}, Case{1366, 767, "invalid size 1366x767"},
                        Case{0, 768, "invalid size 0x768"}, Case{-2, 4, "invalid size -2x4"}}) {
    auto e = NewEncoder({c.w, c.h, 1000000, 30, 1});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), c.text);
  }
}

TEST_F(EncoderTest, FirstPictureIsAKeyFrameThenDeltasUntilForced) {
  // The same sequence must hold with one encoder thread and with two.
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    auto e = NewEncoder({320, 240, 1000000, 30, threads});
    ASSERT_TRUE(e.has_value()) << e.error().text();
    Image img = Image::Filled(321, 241, {20, 40, 60}, PixelFormat::kBGRX);  // odd: one column and row lost
    for (int y = 0; y < 240; y++)
      for (int x = 0; x < 320; x++) img.Set(x, y, Rgb{uint8_t(x), uint8_t(y), uint8_t(x ^ y)});

    auto f1 = (*e)->Encode(img.view());
    ASSERT_TRUE(f1.has_value()) << f1.error().text();
    EXPECT_TRUE(f1->keyFrame);
    // At 30 pictures a second one step is 1000 / 30 = 33 whole milliseconds; the second picture
    // brings it to 66.
    EXPECT_EQ((*e)->timestamp(), 33);
    auto t1 = nalTypes(f1->data);
    // Must be fatal: the next line reads four bytes from the start of the data.
    ASSERT_GE(f1->data.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(f1->data.begin(), f1->data.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_TRUE(has(t1, 7) && has(t1, 8) && has(t1, 5)) << "parameter sets in-band, then an IDR slice";

    img.Set(5, 5, {255, 255, 255});
    auto f2 = (*e)->Encode(img.view());
    ASSERT_TRUE(f2.has_value()) << f2.error().text();
    EXPECT_FALSE(f2->keyFrame);
    EXPECT_EQ((*e)->timestamp(), 66);
    // The encoder may return no data for a picture, and then there are no units to look at.
    if (!f2->data.empty()) {
      EXPECT_FALSE(has(nalTypes(f2->data), 5));
    }

    (*e)->ForceKeyframe();
    auto f3 = (*e)->Encode(img.view());
    ASSERT_TRUE(f3.has_value()) << f3.error().text();
    EXPECT_TRUE(f3->keyFrame);
    EXPECT_TRUE(has(nalTypes(f3->data), 5));

    (*e)->Close();
    (*e)->Close();
    // Closing twice is allowed, and encoding afterwards gives an error.
    EXPECT_FALSE((*e)->Encode(img.view()).has_value());
  }
}

TEST_F(EncoderTest, RefusesAPictureSmallerThanItsSize) {
  auto e = NewEncoder({64, 64, 500000, 30, 1});
  ASSERT_TRUE(e.has_value());
  // Two columns short of the encoder's 64. A larger picture is cropped, as in the test above, but
  // a smaller one has no pixels for the missing part.
  Image small = Image::Filled(62, 64, {1, 2, 3});
  EXPECT_FALSE((*e)->Encode(small.view()).has_value());
}

}  // namespace
}  // namespace corvane::h264
