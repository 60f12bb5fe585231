// The integer reader of tesselo: what differs from the float reader (1 to 16 bits, no sample
// format, its order of checks), on hand-made files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rif.h"
#include "test_util.h"
#include "tiff_build.h"

using testutil::Exact;
using testutil::GreyImage;
using testutil::TempDir;
using testutil::TiffBuilder;

namespace {

std::string Store(const TempDir& dir, const TiffBuilder& t) {
  const std::string path = dir / "image.tif";
  testutil::WriteFile(path, t.Build());
  return path;
}

std::vector<std::uint32_t> Samples(const std::string& path, int* bits = nullptr) {
  GrayImage image;
  int w = 0, h = 0;
  ReadImageFile(path.c_str(), &w, &h, bits, &image, nullptr);
  return std::vector<std::uint32_t>(image.data(), image.data() + image.nx() * image.ny());
}

TEST(Rif, SamplesUnchanged) {
  struct Case {
    const char* name;
    TiffBuilder file;
    int bits;
    std::vector<std::uint32_t> samples;
  };
  const Case cases[] = {
      // 12 bits, width 3: five bytes a row, the last 4 bits dropped.
      {"12-bit", GreyImage(3, 2, 12, {4095, 0, 2048, 1, 2, 3}), 12, {4095, 0, 2048, 1, 2, 3}},
      {"16-bit MM", GreyImage(2, 1, 16, {0xFFFF, 0x1234}, true), 16, {0xFFFF, 0x1234}},
      // Signed samples are read as their unsigned patterns.
      {"16-bit signed", GreyImage(2, 1, 16, {0xFFFF, 0x8000}).Short(339, 2), 16, {0xFFFF, 0x8000}},
      // Differences 10, 5, 250 sum to 10, 15, 9 modulo 256.
      {"predictor 2", GreyImage(3, 1, 8, {10, 5, 250}).Short(317, 2), 8, {10, 15, 9}},
      {"predictor 2, 4 bits", GreyImage(3, 1, 4, {15, 2, 0}).Short(317, 2), 4, {15, 1, 1}},
      {"1-bit", GreyImage(9, 1, 1, {1, 0, 1, 1, 0, 0, 0, 0, 1}), 1, {1, 0, 1, 1, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int bits = 0;
    EXPECT_EQ(Samples(Store(dir, c.file), &bits), c.samples);
    EXPECT_EQ(bits, c.bits);
  }
}

TEST(Rif, Refusals) {
  struct Case {
    const char* name;
    TiffBuilder file;
    bool sizeReadable;  // a call for the size alone still succeeds
    const char* message;
  };
  const Case cases[] = {
      {"32-bit integer", GreyImage(1, 1, 32, {7}), true, "bad bits per sample."},
      {"24-bit", GreyImage(1, 1, 24, {7}), true, "bad bits per sample."},
      {"32-bit float", GreyImage(1, 1, 32, {0}).Short(339, 3), true, "bad bits per sample."},
      {"no photometric interpretation",
       TiffBuilder().Long(256, 1).Long(257, 1).Short(258, 8).Strip({7}), true,
       "bad photometric interpretation."},
      {"predictor 3", GreyImage(1, 1, 8, {7}).Short(317, 3), true,
       "unknown differencing predictor."},
      // Planar configuration is checked before rows per strip.
      {"planar 2 and rows per strip 0", GreyImage(1, 1, 8, {7}).Short(284, 2).Long(278, 0), true,
       "bad planar configuration."},
      {"no width", TiffBuilder().Long(257, 1).Short(258, 8).Short(262, 1).Strip({7}), false,
       "missing image size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = Store(dir, c.file);
    if (c.sizeReadable) {
      int w = 0, h = 0;
      ReadImageFile(path.c_str(), &w, &h, nullptr, nullptr, nullptr);
      EXPECT_EQ(w, 1);
      EXPECT_EQ(h, 1);
    }
    EXPECT_EXIT(Samples(path), testing::ExitedWithCode(1), Exact(path + " : " + c.message + "\n"));
  }
}

}  // namespace
