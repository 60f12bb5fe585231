// slice2png: the grey mapping (range of the finite values, or a window), non-finite values black,
// the labelled bar, and compressed PNGs that libpng reads back.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <limits>

#include "sif_f_fast.h"
#include "test_util.h"

using namespace testutil;

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> grey;
};

// Reads a PNG with libpng's simplified reader, as 8-bit grey.
Picture ReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Picture p;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return p;
  }
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY));
  image.format = PNG_FORMAT_GRAY;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.grey.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.grey.data(), 0, nullptr))
    ADD_FAILURE() << path << ": " << image.message;
  return p;
}

class Slice2Png : public testing::Test {
 protected:
  // A 4 x 3 slice: -1 .. 10 in steps of 1, with a NaN in place of 4.
  void SetUp() override {
    FloatImage image;
    ASSERT_TRUE(image.Allocate(4, 3));
    for (int i = 0; i < 12; ++i) image.data()[i] = static_cast<float>(i - 1);
    image.data()[5] = std::numeric_limits<float>::quiet_NaN();
    StoreImageFile_Float(slice.c_str(), image, nullptr);
  }
  TempDir dir;
  std::string slice = dir / "s.tif", png = dir / "s.png";
};

TEST_F(Slice2Png, GreyLevelsSpanTheFiniteValuesOrTheWindow) {
  struct Case {
    std::vector<std::string> window;
    std::vector<int> grey;
  } cases[] = {
      // floor((v + 1) * 255 / 11 + 0.5); NaN black
      {{}, {0, 23, 46, 70, 93, 0, 139, 162, 185, 209, 232, 255}},
      // window 0 .. 4: below black, above white
      {{"0", "4"}, {0, 0, 64, 128, 191, 0, 255, 255, 255, 255, 255, 255}},
      // an empty window makes every pixel black
      {{"3", "3"}, std::vector<int>(12, 0)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {slice, png};
    args.insert(args.end(), c.window.begin(), c.window.end());
    const RunResult r = testutil::Run(Bin("slice2png"), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const Picture p = ReadPng(png);
    EXPECT_EQ(p.width, 4);
    EXPECT_EQ(p.height, 3);
    EXPECT_EQ(std::vector<int>(p.grey.begin(), p.grey.end()), c.grey);
  }
}

TEST_F(Slice2Png, BarLeavesTheSliceAndRampsFromWhiteToBlack) {
  const RunResult r = testutil::Run(Bin("slice2png"), {"--bar", slice, png, "-2", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Picture p = ReadPng(png);
  ASSERT_EQ(p.height, 24);  // at least the height of the two labels
  ASSERT_GT(p.width, 4 + 6 + 12);
  const int ramp = 4 + 6 + 3;
  EXPECT_EQ(p.grey[static_cast<std::size_t>(ramp)], 255);
  EXPECT_EQ(p.grey[static_cast<std::size_t>(23 * p.width + ramp)], 0);
  EXPECT_EQ(p.grey[1], 23);  // value 0 in the window -2 .. 20: floor(2 * 255 / 22 + 0.5)
}

TEST_F(Slice2Png, Failures) {
  const std::string usage = "usage : slice2png [--bar] SLICE.tif OUT.png [low high]\n";
  EXPECT_EQ(testutil::Run(Bin("slice2png"), {slice}).err, usage);
  EXPECT_EQ(testutil::Run(Bin("slice2png"), {slice, png, "1"}).err, usage);
  const RunResult missing = testutil::Run(Bin("slice2png"), {dir / "none.tif", png});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, dir / "none.tif" + " : file not found.\n");
  const RunResult unwritable = testutil::Run(Bin("slice2png"), {slice, dir / "no/such/dir.png"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, dir / "no/such/dir.png" + " : file not stored.\n");
}

}  // namespace
