// The projection loader: which image descriptions map integer samples to pixel values, and how.
#include <gtest/gtest.h>

#include <bit>
#include <optional>

#include "rif_r.h"
#include "tiff_build.h"

using namespace testutil;

namespace {

// Depth that marks a floating-point image in the case table. No integer sample has 0 bits, so the
// value can't clash with a real depth.
constexpr int kFloat = 0;

// A one-row image of the given samples; bits 0 stores them as 32-bit floats.
Bytes Image(int bits, const std::vector<double>& samples,
            const std::optional<std::string>& description) {
  // The image is one row high, so the sample count is the width and a single strip holds
  // everything.
  const std::size_t width = samples.size();
  TiffBuilder t;
  if (bits == kFloat) {
    Bytes strip;
    for (double v : samples) Put4(strip, std::bit_cast<std::uint32_t>(static_cast<float>(v)));
    // Tags 256 and 257 give width and height, 258 the bits per sample, 262 that zero is black, and
    // 339 (value 3) that samples are IEEE floats.
    t.Long(256, static_cast<std::uint32_t>(width)).Long(257, 1).Short(258, 32).Short(262, 1);
    t.Short(339, 3).Strip(strip);
  } else {
    // The cast to 32-bit unsigned needs integer cases to hold whole, non-negative samples. Doubles
    // hold even 4294967295 exactly.
    t = GreyImage(width, 1, bits, std::vector<std::uint32_t>(samples.begin(), samples.end()));
  }
  // TIFF text ends in a NUL that counts towards its length, hence the explicit one. With nullopt
  // the tag is absent, which is a different case from a blank description.
  if (description) t.Text(270, *description + '\0');
  return t.Build();
}

// Both sizes start at -1, so a loader that leaves one unset fails the checks. These are EXPECT
// because ASSERT can't be used in a function that returns a value.
std::vector<float> Load(const std::string& path, int expectWidth) {
  int width = -1, height = -1;
  FloatImage rows;
  ReadImageFile_Raw(path.c_str(), &width, &height, &rows);
  EXPECT_EQ(width, expectWidth);
  EXPECT_EQ(height, 1);
  return std::vector<float>(rows.data(), rows.data() + rows.nx() * rows.ny());
}

// Each sample has one expected value at the same index. Where no map applies, that value is the
// sample itself as a float.
struct LoadCase {
  const char* what;
  int bits;
  std::optional<std::string> description;
  std::vector<double> samples;
  std::vector<float> values;
};

TEST(ReadImageFileRaw, PixelValueMap) {
  // Two or six words give a range in the last two: 100 at 8 bits under "0 2.55" is 0 + 100 * 2.55
  // / 255 = 1. Three, four or eight give offset and scale there: 3 under "10 2" is 10 + 3 * 2 =
  // 16.
  const LoadCase cases[] = {
      {"range", 8, "0 2.55", {0, 255, 100}, {0.0f, 2.55f, 1.0f}},
      {"range, six words", 16, "a b c d 0 1", {0, 65535}, {0.0f, 1.0f}},
      {"range, 12 bits", 12, "0 1", {0, 4095}, {0.0f, 1.0f}},
      {"range, 32 bits", 32, "0 1", {0, 4294967295.0, 2147483648.0}, {0.0f, 1.0f, 0.5f}},
      {"range, units after the number", 8, "0 2.55mm", {255}, {2.55f}},
      {"range, any blanks", 8, "\t0\n 2.55 ", {255}, {2.55f}},
      {"range, low not below high", 8, "1 1", {7}, {7.0f}},
      {"range, no numbers", 8, "lo hi", {7}, {7.0f}},
      {"range, hexadecimal is not decimal", 8, "0x10 0x20", {7}, {7.0f}},
      {"offset and scale", 16, "PV 0.5 0.001", {1000}, {1.5f}},
      {"offset and scale, negative scale", 16, "PV 0.5 -0.001", {1000}, {1000.0f}},
      {"offset and scale, zero scale", 16, "PV 0.5 0", {1000}, {1000.0f}},
      {"offset and scale, negative offset", 8, "PV -1 0.5", {4}, {1.0f}},
      {"offset and scale, four words", 8, "w w 10 2", {3}, {16.0f}},
      {"offset and scale, eight words", 8, "w w w w w w 10 2", {3}, {16.0f}},
      {"nine words count as eight", 8, "w w w w w w 10 2 9", {3}, {16.0f}},
      {"offset and scale, NaN is no number", 8, "PV nan 1", {3}, {3.0f}},
      {"offset and scale, infinity is no number", 8, "PV 1 inf", {3}, {3.0f}},
      // Numbers beyond a double, or a range narrower than one sample step, would give every
      // sample an infinity, a NaN or one value.
      {"offset beyond a double", 8, "PV 1e999 1", {3}, {3.0f}},
      {"scale beyond a double", 8, "PV 1 1e999", {3}, {3.0f}},
      {"range wider than a double", 8, "-1e308 1e308", {3}, {3.0f}},
      {"range narrower than one step", 32, "0 1e-320", {3}, {3.0f}},
      {"one word", 8, "5", {3}, {3.0f}},
      {"five words", 8, "a b c 0 1", {3}, {3.0f}},
      {"seven words", 8, "w w w w w 10 2", {3}, {3.0f}},
      {"blanks only", 8, "   ", {3}, {3.0f}},
      {"no description", 8, std::nullopt, {3}, {3.0f}},
      {"float image", kFloat, "0 2.55", {255, 1.5, -2}, {255.0f, 1.5f, -2.0f}},
      {"longest word", 8, "0 " + std::string(2046, '0') + "3", {0, 255}, {0.0f, 3.0f}},
      // The word is cut to 2047 zeros, its rest dropped: high reads 0, so there is no map.
      {"over-long word is cut", 8, "0 " + std::string(2047, '0') + "3", {255}, {255.0f}},
  };
  TempDir d;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(d / "p.tif", Image(c.bits, c.samples, c.description));
    const std::vector<float> got = Load(d / "p.tif", static_cast<int>(c.samples.size()));
    // Guards the indexing below; a mismatch ends the whole test, not just this case.
    ASSERT_EQ(got.size(), c.values.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.values[i]) << i;
  }
}

// The map comes from the description of a file libtiff wrote, in the other byte order and LZW.
TEST(ReadImageFileRaw, FileWrittenByLibtiff) {
  TempDir d;
  WriteFile(d / "src.tif", Image(16, {1000, 0}, std::string("PV 0.5 0.001")));
  ASSERT_EQ(Shell("tiffcp -B -c lzw " + (d / "src.tif") + " " + (d / "p.tif")), 0);
  // The second sample, 0, yields the bare offset 0.5.
  EXPECT_EQ(Load(d / "p.tif", 2), (std::vector<float>{1.5f, 0.5f}));
}

// EXPECT_EXIT runs the call in a child process, so the loader's exit doesn't end the test program.
TEST(ReadImageFileRawDeathTest, ReaderFailuresAreFatal) {
  TempDir d;
  WriteFile(d / "p.tif", std::string("hello"));
  int w, h;
  FloatImage rows;
  EXPECT_EXIT(ReadImageFile_Raw((d / "p.tif").c_str(), &w, &h, &rows), testing::ExitedWithCode(1),
              Exact(d / "p.tif" + " : bad magic number.\n"));
}

}  // namespace
